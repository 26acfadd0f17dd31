// A boot-mode link and a simulated boot firmware with nothing between them, on the schedule its
// plan names; the run programs its own copy of the image.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootmode/BootModeTestSupport.h"
#include "support/Conversation.h"

namespace qz::test {

struct BootLinkRun {
    BootLinkRun(const ImageJob& job, RunPlan plan, sim::BootSimOptions options, Bytes file)
        : controller(job.Series, options),
          image(std::move(file)),
          link(std::move(plan), EnglishLinkTexts(), image),
          talk(link, controller, image) {}
    BootLinkRun(const ImageJob& job, bool fast, sim::BootSimOptions options = {})
        : BootLinkRun(job, Plan(job, fast), options, MakeSystemImage(job)) {}

    // The sample job of a series, and the English texts the runs log.
    static ImageJob JobOf(std::uint8_t series) { return series == 1 ? QZ1Job() : QZ24Job(series); }
    static const FrmMainTexts& Texts() {
        static const LinkTexts texts = EnglishLinkTexts();
        return texts.frmMain;
    }
    static RunPlan Plan(const ImageJob& job, bool fast) {
        RunPlan plan = BootPlan(job, DownloadMode::Normal);
        plan.FastLink = fast;
        return plan;
    }
    Outcome Run() {
        EXPECT_TRUE(talk.Run());
        const std::optional<Effect> end = talk.Effects().EndOfRun();
        EXPECT_TRUE(end);
        return end ? end->outcome : Outcome::Failed;
    }
    std::string EndText() const {
        const std::optional<Effect> end = talk.Effects().EndOfRun();
        return end ? end->text : std::string();
    }
    // The frames whose command byte is `command`.
    std::vector<Conversation::Sent> Frames(std::uint8_t command) const {
        std::vector<Conversation::Sent> out;
        for (const auto& w : talk.Writes())
            if (!w.Frame.empty() && w.Frame[0] == command) out.push_back(w);
        return out;
    }
    bool HoldsAreas(const ImageJob& job) const {
        const auto length = static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1);
        return (job.Series == 1 || HoldsArea(controller, image.bytes(), 0xF000, 0xF000, 0x1000)) &&
               HoldsArea(controller, image.bytes(), job.PlcAddress, job.FileStart, length);
    }

    sim::BootSim controller;
    MemoryImage image;
    BootModeLink link;
    Conversation talk;
};

}  // namespace qz::test
