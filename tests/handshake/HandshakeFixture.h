// A series-3 job against the simulated QZ6/QZ8 controller, and the log lines the tests compose
// from the loaded texts.
#pragma once

#include <string>
#include <vector>

#include "handshake/HandshakeLink.h"
#include "sim/HandshakeSim.h"
#include "support/Harness.h"

namespace qz::test {

inline constexpr std::int32_t kPlcAddress = 0x1000;
inline constexpr std::int32_t kFileStart = 0x100;
// 301 bytes: two full write frames and one of 45 bytes, an odd count.
inline constexpr std::int32_t kRangeLength = 301;
inline constexpr std::int32_t kFileEnd = kFileStart + kRangeLength - 1;
inline constexpr std::size_t kFileLength = 0x400;

// Image bytes whose neighbours always differ and which are never 0x00, so exchanged pairs and
// zero fill show.
inline std::vector<std::uint8_t> PatternImage(std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(0x80 | ((i * 37 + 11) & 0x7F));
    return bytes;
}

// The run plan of the series-3 job above, for a link driven without the executor.
inline RunPlan HandshakePlan() {
    RunPlan plan;
    plan.series = Series::QZ68;
    plan.PlcAddress = kPlcAddress;
    plan.FileStartAddress = kFileStart;
    plan.FileEndAddress = kFileEnd;
    plan.FileLowVer = 3;
    plan.FileHighVer = 7;
    plan.StartLine = {57600, 'E', 8, 1};
    return plan;
}

class HandshakeRun {
  public:
    explicit HandshakeRun(sim::HandshakeSim::Options options = {})
        : sim(std::move(options)), h(&sim) {
        image = PatternImage(kFileLength);
        h.SystemFile(image);
        Job& j = h.session.job;
        j.SeriesCode = 3;
        j.DownMode = 1;
        j.PlcAddress = kPlcAddress;
        j.FileStartAddress = kFileStart;
        j.FileEndAddress = kFileEnd;
        j.FileLowVer = 3;
        j.FileHighVer = 7;
    }

    // Starts the run and ticks it to its end.
    bool Run(int maxTicks = 2000) {
        if (h.control.Start() != StartResult::Started) return false;
        return h.RunUntilStopped(maxTicks);
    }

    // The image bytes of the download range.
    std::vector<std::uint8_t> Range() const {
        const Job& j = h.session.job;
        return {image.begin() + j.FileStartAddress, image.begin() + j.FileEndAddress + 1};
    }

    const FrmMainTexts& t() const { return h.session.frmMain; }
    // The link of the run; only after Start.
    const HandshakeLink& link() const {
        return dynamic_cast<const HandshakeLink&>(*h.control.engine());
    }
    HandshakeLink::State state() const { return link().state(); }

    sim::HandshakeSim sim;
    Harness h;
    std::vector<std::uint8_t> image;
};

inline const std::string kCrLfS(kCrLf);

// A re-send line, and the line that stops the run after the last re-send.
inline std::string ResendLine(const FrmMainTexts& t, const std::string& what) {
    return t.ReSend + what + t.Requist + kCrLfS;
}
inline std::string OverTimesLine(const FrmMainTexts& t, const std::string& what) {
    return t.ReSend + what + t.OverTimesStop + kCrLfS + kCrLfS;
}
// The last line of a successful run of the default job.
inline std::string SuccessLine(const FrmMainTexts& t) {
    return "End Address:0x" + Hex(kPlcAddress + kRangeLength) + kCrLfS + t.SendFinish + kCrLfS +
           kCrLfS;
}

}  // namespace qz::test
