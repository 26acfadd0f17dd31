// The connection doctor's line checks against the simulated controllers and the line's own
// faults: each verdict reached from its case, and nothing sent that could change a controller.
#include <gtest/gtest.h>

#include <memory>

#include "BootLinkRun.h"
#include "executor/ConnectionDoctor.h"
#include "handshake/HandshakeConstants.h"
#include "sim/HandshakeSim.h"
#include "sim/LineFaults.h"

namespace qz::test {
namespace {

enum class Far { Boot, Handshake, None };

struct DoctorCase {
    const char* Name;
    Series JobSeries;  // what the job chose
    Far Controller;    // what is on the line
    sim::LineFaultOptions Faults;
    bool Silent;  // the controller never answers
    DoctorCause Expected;
};

std::unique_ptr<sim::SimController> FarEnd(const DoctorCase& c) {
    std::unique_ptr<sim::SimController> controller;
    if (c.Controller == Far::Boot) {
        sim::BootSimOptions options;
        options.NoAnswer = c.Silent;
        controller = std::make_unique<sim::BootSim>(2, options);
    } else if (c.Controller == Far::Handshake) {
        controller = std::make_unique<sim::HandshakeSim>();
    }
    sim::LineFaultOptions faults = c.Faults;
    faults.NoController = controller == nullptr;
    return sim::WithLineFaults(std::move(controller), faults);
}

RunPlan PlanFor(Series series) {
    RunPlan plan = BootLinkRun::Plan(QZ24Job(2), false);
    plan.series = series;
    if (!IsBootMode(series)) plan.StartLine = {57600, 'E', 8, 1};
    return plan;
}

sim::LineFaultOptions Echo() {
    sim::LineFaultOptions o;
    o.Echo = true;
    return o;
}
sim::LineFaultOptions Noise(int baud) {
    sim::LineFaultOptions o;
    o.NoiseBaud = baud;
    return o;
}

class Doctor : public ::testing::TestWithParam<DoctorCase> {};

TEST_P(Doctor, ReachesTheVerdictOfItsLine) {
    const DoctorCase& c = GetParam();
    std::unique_ptr<sim::SimController> far = FarEnd(c);
    MemoryImage image(Bytes(16, 0xFF));
    ConnectionDoctor doctor(PlanFor(c.JobSeries), EnglishLinkTexts(), image);
    Conversation talk(doctor, *far, image);
    ASSERT_TRUE(talk.Run(1000));
    EXPECT_EQ(DoctorCauseCode(doctor.Cause()), std::string(DoctorCauseCode(c.Expected)))
        << talk.Effects().LogText() << talk.Effects().EndOfRun()->text;
    EXPECT_EQ(talk.Effects().EndOfRun()->outcome,
              c.Expected == DoctorCause::Answers ? Outcome::Finished : Outcome::Failed);
    // Only knocks go out: sync bytes, the connect code and the connect request.
    const Bytes request(handshake::kConnectRequest.begin(), handshake::kConnectRequest.end());
    for (const auto& w : talk.Writes()) {
        const bool knock = w.Frame == Bytes{0x00} || w.Frame == Bytes{0xB0} || w.Frame == request;
        EXPECT_TRUE(knock) << "frame of " << w.Frame.size() << " bytes, first 0x"
                           << Hex(w.Frame.front());
    }
    // The whole check takes two stages at most: about seven seconds.
    EXPECT_LE(talk.NowMs(), 2 * ConnectionDoctor::kStageTicks * 100 + 200);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Doctor,
    ::testing::Values(
        DoctorCase{"BootAnswers", Series::QZ2, Far::Boot, {}, false, DoctorCause::Answers},
        DoctorCase{
            "HandshakeAnswers", Series::QZ68, Far::Handshake, {}, false, DoctorCause::Answers},
        DoctorCase{
            "HandshakeOnBootJob", Series::QZ2, Far::Handshake, {}, false, DoctorCause::WrongSeries},
        DoctorCase{
            "BootOnHandshakeJob", Series::QZ68, Far::Boot, {}, false, DoctorCause::WrongSeries},
        DoctorCase{"EchoAlone", Series::QZ2, Far::None, Echo(), false, DoctorCause::Echo},
        DoctorCase{"EchoBeforeBoot", Series::QZ1, Far::Boot, Echo(), false, DoctorCause::Echo},
        DoctorCase{"EchoOnHandshakeJob", Series::QZ68, Far::None, Echo(), false, DoctorCause::Echo},
        DoctorCase{"NoiseAtAnotherRate", Series::QZ2, Far::None, Noise(19200), false,
                   DoctorCause::Noise},
        DoctorCase{"NoiseOnHandshakeJob", Series::QZ68, Far::None, Noise(2400), false,
                   DoctorCause::Noise},
        DoctorCase{"SilentController", Series::QZ4, Far::Boot, {}, true, DoctorCause::NoAnswer},
        DoctorCase{"NothingOnTheLine", Series::QZ68, Far::None, {}, false, DoctorCause::NoAnswer}),
    [](const ::testing::TestParamInfo<DoctorCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace qz::test
