// A look at a boot-mode controller that changes nothing, the flash read into a system file that
// downloads again, and the comparison of the flash with a file: against the simulated boot
// firmware, on both schedules.
#include <gtest/gtest.h>

#include <algorithm>

#include "BootLinkRun.h"
#include "bootmode/FlashReadLink.h"
#include "handshake/HandshakeConstants.h"
#include "handshake/HandshakeFrames.h"
#include "handshake/HandshakeVersionLink.h"
#include "job/FlashImageFile.h"
#include "sim/HandshakeSim.h"

namespace qz::test {
namespace {

struct ReadCase {
    std::uint8_t Series;
    bool Fast;
};

std::string CaseName(const ::testing::TestParamInfo<ReadCase>& info) {
    return "QZ" + Dec(info.param.Series) + (info.param.Fast ? "Fast" : "Classic");
}

ImageJob JobFor(std::uint8_t series) {
    return series == 1 ? QZ1Job() : QZ24Job(series);
}

ParameterBlock BlockOf(const ImageJob& job) {
    return {job.Series, job.PlcAddress, 0x10, 0x11, job.FileStart, job.FileEnd};
}

// A look at `controller`: the link, its image and the conversation.
struct Look {
    Look(sim::BootSim& controller, const ImageJob& job, bool fast, FlashReadRequest request)
        : image(MakeSystemImage(job)),
          link(BootLinkRun::Plan(job, fast), EnglishLinkTexts(), image, std::move(request)),
          talk(link, controller, image) {}
    Outcome Run() {
        EXPECT_TRUE(talk.Run());
        const std::optional<Effect> end = talk.Effects().EndOfRun();
        return end ? end->outcome : Outcome::Failed;
    }
    MemoryImage image;
    FlashReadLink link;
    Conversation talk;
};

class FlashRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(FlashRead, InspectReportsTheControllerAndChangesNothing) {
    const auto [series, fast] = GetParam();
    const ImageJob job = JobFor(series);
    sim::BootSimOptions options;
    if (series != 1) options.LockedBlocks = {3};
    sim::BootSim controller(series, options);
    controller.SetIdCode(kExpectedId);
    controller.SetVersion(3, 2);
    const Bytes flashBefore = controller.Flash();

    Look look(controller, job, fast, {});
    ASSERT_EQ(look.Run(), Outcome::Finished) << look.talk.Effects().LogText();

    EXPECT_EQ(controller.Flash(), flashBefore);
    for (const auto& w : look.talk.Writes()) {
        // No erase, no program frame, no unlock command.
        EXPECT_NE(w.Frame[0], 0x20);
        EXPECT_NE(w.Frame[0], 0x41);
        EXPECT_NE(w.Frame[0], 0x75);
    }
    EXPECT_EQ(look.talk.IdentityWrites(), 0);
    ASSERT_TRUE(look.link.Identity());
    EXPECT_EQ(*look.link.Identity(), controller.IdentityBytes());
    EXPECT_EQ(look.link.PlcVerLow(), 2);
    EXPECT_EQ(look.link.PlcVerHigh(), 3);
    EXPECT_TRUE(look.link.VersionsFit());
    EXPECT_FALSE(look.link.BlankCodeAccepted());
    const std::string log = look.talk.Effects().LogText();
    EXPECT_NE(log.find("PLC hardware versions: V2 ～ V3, within the system file's range V2 ～ V5"),
              std::string::npos)
        << log;
    if (series == 1) {
        EXPECT_TRUE(look.link.Unlocked().empty());
    } else {
        ASSERT_EQ(look.link.Unlocked().size(),
                  static_cast<std::size_t>(bootmode::BlockCount(series)));
        EXPECT_FALSE(look.link.Unlocked()[2]);
        EXPECT_TRUE(look.link.Unlocked()[3]);
        EXPECT_TRUE(controller.Locked(3));
        EXPECT_NE(log.find("UUL"), std::string::npos) << log;
    }
}

// The flash of one controller, read into a system file and downloaded into another, ends up
// there byte for byte; the file then compares equal with the flash, and a changed byte shows as
// its page.
TEST_P(FlashRead, ReadFileDownloadsAgainAndCompares) {
    const auto [series, fast] = GetParam();
    const ImageJob job = JobFor(series);
    const RunPlan plan = BootLinkRun::Plan(job, fast);
    sim::BootSim source(series);
    source.SetIdCode(kExpectedId);

    const std::vector<std::int32_t> pages = PagesToRead(plan, false);
    Look read(source, job, fast, {pages});
    ASSERT_EQ(read.Run(), Outcome::Finished) << read.talk.Effects().LogText();
    ASSERT_EQ(read.link.Pages().size(), pages.size());
    const ParameterBlock block = BlockOf(job);
    const std::optional<Bytes> file = SystemFileFromFlash(read.link.Pages(), block, job.FileLength);
    ASSERT_TRUE(file);
    const SystemFileLayout layout = ReadLayout(*file);
    ASSERT_TRUE(layout.Block);
    EXPECT_EQ(layout.Block->SeriesCode, series);
    EXPECT_EQ(layout.ImageLength(), job.FileLength);

    // Another controller of the same identity gets the file.
    sim::BootSim target(series);
    target.SetIdCode(kExpectedId);
    target.SetVersion(3, 2);
    target.SetIdentity(source.IdentityBytes());
    BootLinkRun download(job, plan, {}, Bytes(file->begin(), file->end() - kParameterBlockSize));
    download.controller = target;
    ASSERT_EQ(download.Run(), Outcome::Finished) << download.talk.Effects().LogText();
    for (const std::int32_t page : pages) {
        ASSERT_TRUE(std::equal(source.Flash().begin() + page, source.Flash().begin() + page + 256,
                               download.controller.Flash().begin() + page))
            << "page 0x" << Hex(static_cast<std::uint32_t>(page));
    }

    std::vector<FlashArea> areas = {{job.PlcAddress, job.FileEnd - job.FileStart + 1}};
    if (series != 1) areas.push_back({0xF000, 0x1000});
    Look again(download.controller, job, fast, {pages});
    ASSERT_EQ(again.Run(), Outcome::Finished);
    const Bytes image(file->begin(), file->end() - kParameterBlockSize);
    EXPECT_TRUE(PagesDifferingFromImage(again.link.Pages(), block, areas, image).empty());

    const std::int32_t changed = pages[pages.size() / 2];
    const std::uint8_t flipped = download.controller.Flash()[changed + 7] ^ 0x01;
    download.controller.FillFlash(static_cast<std::uint32_t>(changed + 7), Bytes{flipped});
    Look third(download.controller, job, fast, {pages});
    ASSERT_EQ(third.Run(), Outcome::Finished);
    EXPECT_EQ(PagesDifferingFromImage(third.link.Pages(), block, areas, image),
              std::vector<std::int32_t>{changed});
}

INSTANTIATE_TEST_SUITE_P(AllSeries, FlashRead,
                         ::testing::Values(ReadCase{1, false}, ReadCase{1, true},
                                           ReadCase{2, false}, ReadCase{2, true},
                                           ReadCase{4, false}, ReadCase{4, true}),
                         CaseName);

TEST(FlashReadPages, WholeReadsEveryBlockAndAreasTheFixedAreaAndRange) {
    const RunPlan plan = BootLinkRun::Plan(QZ24Job(2), false);
    const std::vector<std::int32_t> areas = PagesToRead(plan, false);
    EXPECT_EQ(areas.size(), 16u + 32u);
    EXPECT_EQ(areas.front(), 0xF000);
    EXPECT_EQ(areas.back(), 0xFFF00);
    const std::vector<std::int32_t> whole = PagesToRead(plan, true);
    // 4 KiB at 0xF000 and 0xC0000 to 0xFFFFF.
    EXPECT_EQ(whole.size(), (0x1000u + 0x40000u) / 256u);
    const RunPlan qz1 = BootLinkRun::Plan(QZ1Job(), false);
    EXPECT_EQ(PagesToRead(qz1, true).size(), 0x14000u / 256u);
}

// A page that comes twice is one page, and a reply that is not one page is read again: the page
// taken is never made of another page's bytes.
TEST(FlashReadPages, RepeatedAndShortRepliesAreReadAgain) {
    for (const bool fast : {false, true}) {
        const ImageJob job = QZ1Job();
        sim::BootSimOptions options;
        options.DuplicateReply = sim::BootSimOptions::RepliesOf{0xFF, {3, 4}};
        sim::BootSim controller(1, options);
        controller.SetIdCode(kExpectedId);
        const std::vector<std::int32_t> pages = PagesToRead(BootLinkRun::Plan(job, fast), false);
        Look look(controller, job, fast, {pages});
        ASSERT_EQ(look.Run(), Outcome::Finished) << look.talk.Effects().LogText();
        for (const auto& [address, bytes] : look.link.Pages())
            ASSERT_TRUE(
                std::equal(bytes.begin(), bytes.end(), controller.Flash().begin() + address))
                << "page 0x" << Hex(static_cast<std::uint32_t>(address)) << (fast ? " fast" : "");
    }
}

}  // namespace
}  // namespace qz::test

namespace qz::test {
namespace {

// A QZ6/QZ8 gives its versions: connect request and read-version frame, nothing else; a reply
// with a wrong checksum is asked again.
TEST(HandshakeInspect, GivesTheVersionsAndSendsNothingElse) {
    for (const int badChecksums : {0, 2}) {
        sim::HandshakeSim::Options options;
        options.VersionHigh = 6;
        options.VersionLow = 2;
        options.BadVersionChecksum = badChecksums;
        sim::HandshakeSim controller(options);
        RunPlan plan = BootLinkRun::Plan(QZ1Job(), false);
        plan.series = Series::QZ68;
        plan.StartLine = {57600, 'E', 8, 1};
        plan.FileLowVer = 1;
        plan.FileHighVer = 9;
        MemoryImage image(Bytes(16, 0xFF));
        HandshakeVersionLink link(plan, EnglishLinkTexts(), image);
        Conversation talk(link, controller, image);
        ASSERT_TRUE(talk.Run(2000));
        ASSERT_EQ(talk.Effects().EndOfRun()->outcome, Outcome::Finished)
            << talk.Effects().LogText();
        EXPECT_EQ(link.PlcVerLow(), 2);
        EXPECT_EQ(link.PlcVerHigh(), 6);
        const Bytes request(handshake::kConnectRequest.begin(), handshake::kConnectRequest.end());
        for (const auto& w : talk.Writes())
            EXPECT_TRUE(w.Frame == request || w.Frame == handshake::ReadVersionFrame());
        EXPECT_NE(
            talk.Effects().LogText().find("V2 ～ V6, within the system file's range V1 ～ V9"),
            std::string::npos)
            << talk.Effects().LogText();
    }
}

}  // namespace
}  // namespace qz::test
