// What the link puts on the line, in order, with the line settings and the time each frame went
// out: the pairs of frames that follow each other at once or after a pause, the frames around the
// rate switch and the last erase, and the ticks after which a frame is sent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "BootModeTestSupport.h"

namespace qz::test {
namespace {

// One write of the tool as the far end saw it.
struct LineWrite {
    Bytes Frame;
    LineSettings Line;
    std::int64_t AtMs = 0;
};

// Passes everything through to the simulated controller and keeps every write of the tool.
class LineRecorder : public sim::SimController {
  public:
    explicit LineRecorder(sim::SimController& inner) : inner_(inner) {}
    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override {
        writes.push_back({data, line, nowMs});
        inner_.Receive(data, line, nowMs);
    }
    Bytes Transmit(std::int64_t nowMs) override { return inner_.Transmit(nowMs); }

    // Index of the first write equal to `frame`, at or after `from`.
    std::size_t Find(const Bytes& frame, std::size_t from = 0) const {
        for (std::size_t i = from; i < writes.size(); ++i) {
            if (writes[i].Frame == frame) return i;
        }
        return writes.size();
    }

    std::vector<LineWrite> writes;

  private:
    sim::SimController& inner_;
};

const LineSettings k9600{9600, 'N', 8, 1};
const LineSettings k38400{38400, 'N', 8, 1};
const LineSettings k57600{57600, 'N', 8, 1};
const Bytes kStatusRead{0x70};

Bytes BlankIdFrame(std::uint8_t series) {
    return bootmode::IdCheckFrame(series, bootmode::kBlankIdCode);
}

TEST(BootModeLine, RateSwitchThenCommand50AndTheFirstStatusRead200msLater) {
    BootRun r(2);
    LineRecorder line(r.sim);
    r.h.port.SetController(&line);
    r.UseJob(QZ24Job(2), 1);
    ASSERT_TRUE(r.Run());
    ASSERT_TRUE(r.h.control.LastRunSucceeded());

    const std::size_t rate = line.Find(Bytes{0xB2});
    ASSERT_LT(rate + 4, line.writes.size());
    EXPECT_EQ(line.writes[rate].Line, k9600);
    const LineWrite& clear = line.writes[rate + 1];
    const LineWrite& status = line.writes[rate + 2];
    EXPECT_EQ(clear.Frame, Bytes{0x50});
    EXPECT_EQ(clear.Line, k38400);
    EXPECT_EQ(status.Frame, kStatusRead);
    EXPECT_EQ(status.Line, k38400);
    EXPECT_EQ(status.AtMs - clear.AtMs, 200);
    // The echo was judged a tick after the rate command went out.
    EXPECT_EQ(clear.AtMs - line.writes[rate].AtMs, 100);

    // The blank code on the next tick, its status read at once behind it.
    const LineWrite& id = line.writes[rate + 3];
    EXPECT_EQ(id.Frame, BlankIdFrame(2));
    EXPECT_EQ(id.AtMs - status.AtMs, 100);
    EXPECT_EQ(line.writes[rate + 4].Frame, kStatusRead);
    EXPECT_EQ(line.writes[rate + 4].AtMs, id.AtMs);
}

// A QZ1 whose ID area is blank, from the accepted blank code to the first page: one erase per
// ready status, each followed by a status read after the pause, and a second status read behind
// the one of the last erase.
TEST(BootModeLine, QZ1EraseSequenceFromTheIdCheckToTheFirstPage) {
    BootRun r(1);
    LineRecorder line(r.sim);
    r.h.port.SetController(&line);
    r.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(r.Run());
    ASSERT_TRUE(r.h.control.LastRunSucceeded());

    const std::size_t id = line.Find(BlankIdFrame(1));
    ASSERT_LT(id, line.writes.size());
    struct Expected {
        Bytes Frame;
        std::int64_t MsAfterPrevious;
    };
    const std::vector<Expected> expected = {
        {BlankIdFrame(1), 0},
        {kStatusRead, 0},
        {kStatusRead, 100},  // blank code accepted: the status before the first erase
        {Bytes{0x20, 0x27, 0x00, 0xD0}, 100},
        {kStatusRead, 200},
        {Bytes{0x20, 0x2B, 0x00, 0xD0}, 100},
        {kStatusRead, 200},
        {Bytes{0x20, 0xBF, 0x00, 0xD0}, 100},
        {kStatusRead, 200},
        {Bytes{0x20, 0x3F, 0x01, 0xD0}, 100},
        {kStatusRead, 200},
        {kStatusRead, 0},    // behind the status read of the last erase
        {kStatusRead, 100},  // erase finished: the main area starts
    };
    ASSERT_LT(id + expected.size(), line.writes.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const LineWrite& w = line.writes[id + k];
        EXPECT_EQ(w.Frame, expected[k].Frame) << k;
        EXPECT_EQ(w.Line, k57600) << k;
        if (k > 0) {
            EXPECT_EQ(w.AtMs - line.writes[id + k - 1].AtMs, expected[k].MsAfterPrevious) << k;
        }
    }
    const LineWrite& page = line.writes[id + expected.size()];
    ASSERT_EQ(page.Frame.size(), 259u);
    EXPECT_EQ((Bytes{page.Frame[0], page.Frame[1], page.Frame[2]}), (Bytes{0x41, 0xC0, 0x00}));
    EXPECT_EQ(line.writes[id + expected.size() + 1].Frame, kStatusRead);
}

// The first status read at the new rate is never answered: it goes out again on the 41st tick
// after each transmission, and the sixth re-send is the last.
TEST(BootModeLine, UnansweredFrameIsSentAgainOnThe41stTick) {
    BootRun r(1, SettingsWithId(), sim::BootSimOptions{.SilentFromCommand = 0x70});
    LineRecorder line(r.sim);
    r.h.port.SetController(&line);
    r.UseJob(QZ1Job(), 1);
    r.Start();
    r.RunUntilState(BootModeLink::State::FirstStatus);
    ASSERT_EQ(line.writes.back().Frame, kStatusRead);

    for (int resend = 1; resend <= 6; ++resend) {
        const std::size_t before = line.writes.size();
        for (int tick = 1; tick <= 40; ++tick) r.h.TickOnce();
        EXPECT_EQ(line.writes.size(), before) << resend;
        r.h.TickOnce();
        ASSERT_EQ(line.writes.size(), before + 1) << resend;
        EXPECT_EQ(line.writes.back().Frame, kStatusRead);
        EXPECT_EQ(r.h.control.Running(), resend < 6) << resend;
    }
    EXPECT_TRUE(
        r.Log().ends_with(r.t().Waite + r.t().ReadStateReg + r.t().TimeoutStop + kNl + kNl));
}

// Sets every bit of the status and lock-bit replies that the link does not test: the ready,
// erase-failed and program-failed bits of status byte 0, the two ID bits of status byte 1 and the
// unlocked bit of a lock-bit reply carry the verdict alone.
class UntestedBitsSet : public sim::SimController {
  public:
    explicit UntestedBitsSet(sim::BootSim& inner) : inner_(inner) {}
    void Receive(const Bytes& data, const LineSettings& line, std::int64_t nowMs) override {
        inner_.Receive(data, line, nowMs);
        Bytes reply = inner_.Transmit(nowMs);
        if (data == Bytes{0x70} && reply.size() == 2) {
            reply[0] |= 0x4F;
            reply[1] |= 0xF3;
        } else if (data.size() == 3 && data[0] == 0x71 && reply.size() == 1) {
            reply[0] |= 0xBF;
        }
        out_.insert(out_.end(), reply.begin(), reply.end());
    }
    Bytes Transmit(std::int64_t) override {
        Bytes out;
        out.swap(out_);
        return out;
    }

  private:
    sim::BootSim& inner_;
    Bytes out_;
};

TEST(BootModeLine, RepliesAreJudgedByTheirBitsAlone) {
    sim::BootSimOptions options{.LockedBlocks = {3}, .EraseBusyMs = 300, .ProgramBusyMs = 150};
    BootRun r(2, SettingsWithId(), options);
    r.sim.SetIdCode(kExpectedId);
    r.sim.SetVersion(3, 2);
    UntestedBitsSet line(r.sim);
    r.h.port.SetController(&line);
    r.UseJob(QZ24Job(2), 1);
    ASSERT_TRUE(r.Run());
    EXPECT_TRUE(r.h.control.LastRunSucceeded()) << r.Log();
    // The blank code was refused, the configured one accepted.
    EXPECT_EQ(r.WritesStartingWith(0xF5).size(), 2u);
    EXPECT_EQ(r.WritesStartingWith(0x75).size(), 1u);
    EXPECT_TRUE(HoldsArea(r.sim, ReadBytes(r.path), 0xFE000, 0xFE000, 0x2000));
}

// A far end that answers from a script: each write that equals a key takes the next reply of
// that key, and nothing else is answered.
class ScriptedLine : public sim::SimController {
  public:
    void Answer(const Bytes& frame, Bytes reply) { Replies(frame).push_back(std::move(reply)); }
    void Receive(const Bytes& data, const LineSettings&, std::int64_t) override {
        auto it = std::find_if(script_.begin(), script_.end(),
                               [&data](const auto& entry) { return entry.first == data; });
        if (it == script_.end() || it->second.empty()) return;
        out_.insert(out_.end(), it->second.front().begin(), it->second.front().end());
        it->second.pop_front();
    }
    Bytes Transmit(std::int64_t) override {
        Bytes out;
        out.swap(out_);
        return out;
    }

  private:
    std::deque<Bytes>& Replies(const Bytes& frame) {
        for (auto& [key, replies] : script_)
            if (key == frame) return replies;
        return script_.emplace_back(frame, std::deque<Bytes>{}).second;
    }

    std::vector<std::pair<Bytes, std::deque<Bytes>>> script_;
    Bytes out_;
};

// The rate echo with a stray byte behind it is no echo: the link waits for the time-out, sends
// the rate command again and switches only on a single echo.
TEST(BootModeLine, RateEchoOfTwoBytesWaitsForTheTimeOut) {
    BootRun r(1);
    ScriptedLine line;
    line.Answer(Bytes{0xB0}, Bytes{0xB0});
    line.Answer(Bytes{0xB3}, Bytes{0xB3, 0x00});
    line.Answer(Bytes{0xB3}, Bytes{0xB3});
    line.Answer(kStatusRead, Bytes{0x00, 0x00});  // busy: the run ends at the first status
    r.h.port.SetController(&line);
    r.UseJob(QZ1Job(), 1);
    ASSERT_TRUE(r.Run());

    EXPECT_EQ(r.Log(), r.t().ConnectPLCSucess + kNl + r.t().ReWaite + r.t().AdjustBT + " " + kNl +
                           r.t().StateRegErr + kNl + kNl);
    EXPECT_EQ(r.WritesStartingWith(0xB3).size(), 2u);
    const std::vector<LineSettings>& settings = r.h.port.SettingsHistory();
    EXPECT_EQ(std::count(settings.begin(), settings.end(), k57600), 1);
}

}  // namespace
}  // namespace qz::test
