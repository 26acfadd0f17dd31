// Two executors with their own ports, files and links, ticked in turn as one event loop would:
// neither run sees anything of the other.
#include <gtest/gtest.h>

#include "bootmode/BootModeTestSupport.h"
#include "handshake/HandshakeFixture.h"

namespace qz::test {
namespace {

TEST(SideBySide, TwoRunsInOneLoopEachFinishWithTheirOwnImage) {
    BootRun boot(2);
    boot.UseJob(QZ24Job(2), 1);
    HandshakeRun handshake;

    boot.Start();
    ASSERT_EQ(handshake.h.control.Start(), StartResult::Started);
    for (int i = 0; i < 20000 && (boot.h.control.Running() || handshake.h.control.Running()); ++i) {
        if (boot.h.control.Running()) boot.h.TickOnce();
        if (handshake.h.control.Running()) handshake.h.TickOnce();
    }
    EXPECT_EQ(boot.h.control.LastOutcome(), Outcome::Finished) << boot.Log();
    EXPECT_EQ(handshake.h.control.LastOutcome(), Outcome::Finished) << handshake.h.LogFrom();

    const ImageJob job = QZ24Job(2);
    EXPECT_TRUE(HoldsArea(boot.sim, boot.image, job.PlcAddress, job.FileStart,
                          static_cast<std::uint32_t>(job.FileEnd - job.FileStart + 1)));
    EXPECT_EQ(handshake.sim.MemoryAt(kPlcAddress, kRangeLength), handshake.Range());
    // Each log holds only its own run.
    EXPECT_EQ(boot.Log().find(handshake.t().ClearPLCsysProgramme + "："), std::string::npos);
    EXPECT_EQ(handshake.h.LogFrom().find("Erased block"), std::string::npos);
}

}  // namespace
}  // namespace qz::test
