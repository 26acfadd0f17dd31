// Read-only runs and the connection doctor through the real programs: qzdown in a program folder
// of its own against qzsim on a pseudo-terminal. The flash read into a file downloads again; a
// restore gives back the flash that a download replaced; the doctor's system checks against a
// device that is not there, one this user may not open and one another program holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "support/Harness.h"
#include "support/QzSim.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using tools::ChildProcess;
using tools::ChildResult;

// Outcome of one qzdown run. When the program can't be started, Run returns it with Process at its
// defaults and both texts empty, so a check through Exited is what tells such a run from a real
// one.
struct Result {
    ChildResult Process;
    std::string Out;
    std::string Err;
};

std::string Describe(const Result& r) {
    return "exit " + std::to_string(r.Process.ExitCode) + "\n--- stdout\n" + r.Out +
           "\n--- stderr\n" + r.Err;
}

// Each test gets a temporary folder of its own that holds the program copy, its settings, the
// saved state, the device link and the flash dump. Simulator runs within a test share the link and
// the dump path, so one must be stopped before the next starts.
class LookRun : public ::testing::Test {
  protected:
    // The state folder is set in the test's own environment, which the started programs inherit;
    // OnlyBackup and the journal check look under the same path. The settings file lies beside the
    // copied program and is built with the link's path, so runs need no --device.
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        folder_ = dir_.path() / "program";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(QZDOWN_PATH, folder_ / "qzdown");
        test::CopyLanguageFiles(folder_);
        link_ = dir_.path() / "ttyQZ";
        test::WriteText(folder_ / std::string(kSettingsFileName),
                        samples::DemoSettingsText(link_.string()));
    }
    std::filesystem::path WriteSample(const samples::SampleJob& sample) {
        const auto path = dir_.path() / sample.Name;
        samples::WriteFile(path, samples::BuildSystemFile(sample));
        return path;
    }
    // The fixed options go in front of the caller's. ASSERT_TRUE leaves only this helper on
    // failure: the test is marked failed but its body goes on.
    void StartSim(const std::string& series, std::vector<std::string> more = {}) {
        more.insert(more.begin(), {"--series", series, "--dump-flash", Dump().string(), "--id-code",
                                   samples::IdCodeText(samples::kDemoIdCode)});
        ASSERT_TRUE(
            test::StartQzSim(sim_, link_, more, dir_.path() / "sim.out", dir_.path() / "sim.err"));
    }
    // Stops first and reads afterwards. The next simulator is given the same dump path, so a test
    // that needs this flash later must keep the returned bytes.
    std::vector<std::uint8_t> StopSim() {
        (void)test::StopQzSim(sim_);
        return samples::ReadFile(Dump());
    }
    std::filesystem::path Dump() const { return dir_.path() / "flash.bin"; }
    // Every run reuses the same two output files, so their texts are copied into the Result before
    // another run can replace them.
    Result Run(std::vector<std::string> args, std::chrono::milliseconds timeout = 200s) {
        args.insert(args.begin(), (folder_ / "qzdown").string());
        ChildProcess tool;
        Result r;
        if (!tool.Start(args, dir_.path() / "qzdown.out", dir_.path() / "qzdown.err")) return r;
        r.Process = tool.Wait(timeout);
        r.Out = tools::ReadText(dir_.path() / "qzdown.out");
        r.Err = tools::ReadText(dir_.path() / "qzdown.err");
        return r;
    }
    // With the error code, a missing folder gives an empty loop instead of an exception. The count
    // check then fails and an empty path comes back; with several backups it fails too, and the
    // first one found is returned.
    std::filesystem::path OnlyBackup() const {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(dir_.path() / "state/qzdownsys/backups", ec))
            found.push_back(e.path());
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::filesystem::path() : found.front();
    }

    // Declared first and so destroyed last: the folder object outlives sim_, which works with
    // files in it.
    test::TempDir dir_;
    std::filesystem::path folder_;
    std::filesystem::path link_;
    ChildProcess sim_;
};

bool Exited(const Result& r, int code) {
    return r.Process.Exited && r.Process.ExitCode == code;
}

// Inspect changes nothing; the flash read into a file downloads again to the same flash, and the
// controller then compares equal with that file.
TEST_F(LookRun, ReadFlashDownloadsAgainAndCompares) {
    // The range holds the identity page, which a normal download puts back.
    samples::SampleJob sample = samples::MinimalSample(2);
    sample.PlcAddress = sample.FileStartAddress = 0xFE000;
    const auto file = WriteSample(sample);
    StartSim("QZ2");
    // Taken before the inspection, so the comparison after it shows that the run left the file
    // alone.
    const std::vector<std::uint8_t> fileBefore = samples::ReadFile(file);
    const Result inspect = Run({file.string(), "--inspect", "--fast"});
    ASSERT_TRUE(Exited(inspect, 0)) << Describe(inspect);
    EXPECT_NE(inspect.Out.find("PLC identity: 1122334455667788"), std::string::npos);
    EXPECT_EQ(samples::ReadFile(file), fileBefore) << "the inspection wrote into the file";

    const auto read = dir_.path() / "read.sys";
    const Result r = Run({file.string(), "--read-flash", read.string(), "--fast"});
    ASSERT_TRUE(Exited(r, 0)) << Describe(r);
    // The first flash has to be in memory before the second simulator starts, since both dump to
    // one file.
    const std::vector<std::uint8_t> original = StopSim();

    // A fresh controller of the same kind gets the read file.
    std::filesystem::remove(link_);
    StartSim("QZ2");
    const Result again = Run({read.string(), "--fast"});
    ASSERT_TRUE(Exited(again, 0)) << Describe(again);
    // Runs against the simulator that has just taken the download, without a restart, so exit code
    // 0 speaks for the flash as that download left it.
    const Result compare = Run({read.string(), "--compare", "--fast"});
    EXPECT_TRUE(Exited(compare, 0)) << Describe(compare);
    const std::vector<std::uint8_t> copy = StopSim();
    // Flash addresses serve directly as offsets into the dumps: same(0xF000, 0x1000) compares
    // bytes 0xF000 to 0xFFFF. This form of std::equal doesn't check the second range, so both
    // dumps must reach from + length.
    const auto same = [&](std::int64_t from, std::int64_t length) {
        return std::equal(original.begin() + from, original.begin() + from + length,
                          copy.begin() + from);
    };
    EXPECT_TRUE(same(0xF000, 0x1000));
    EXPECT_TRUE(same(sample.PlcAddress, sample.DownloadLength()));
}

// A download with --backup keeps the old firmware; --restore of it gives back the flash as it
// was, identity included, and leaves the backup as it is.
TEST_F(LookRun, RestoreGivesBackTheFlashBeforeTheDownload) {
    const samples::SampleJob sample = samples::MinimalSample(1);
    const auto file = WriteSample(sample);
    StartSim("QZ1", {"--identity", "C0FFEE0102A0B0C0"});
    (void)Run({file.string(), "--inspect", "--fast"});
    // This dump is both the reference for the final comparison and the flash loaded into the
    // second simulator. That start names no identity, yet the backup's name is expected to begin
    // with the one given to the first.
    const std::vector<std::uint8_t> before = StopSim();
    std::filesystem::remove(link_);
    StartSim("QZ1", {"--load-flash", Dump().string()});

    const Result download = Run({file.string(), "--backup", "--fast"});
    ASSERT_TRUE(Exited(download, 0)) << Describe(download);
    const std::filesystem::path backup = OnlyBackup();
    // 17 characters are the 16 hex digits of the identity and the dash after them.
    EXPECT_EQ(backup.filename().string().substr(0, 17), "C0FFEE0102A0B0C0-");
    const std::string journal = tools::ReadText(dir_.path() / "state/qzdownsys/identities.jsonl");
    EXPECT_NE(journal.find("\"backup_sha256\":\""), std::string::npos) << journal;
    const std::vector<std::uint8_t> backupBytes = samples::ReadFile(backup);

    const Result restore = Run({"--restore", backup.string(), "--fast"});
    ASSERT_TRUE(Exited(restore, 0)) << Describe(restore);
    EXPECT_EQ(samples::ReadFile(backup), backupBytes) << "the restore wrote into the backup";
    const std::vector<std::uint8_t> after = StopSim();
    // Every block of the QZ1: 0x00000 to 0x13FFF.
    ASSERT_GE(after.size(), 0x14000u);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x14000, after.begin()));
}

// The cases go from no device to a held one, a free one and a forbidden one. The last needs root,
// and GTEST_SKIP leaves the test at that point, so it must stay behind the others.
TEST_F(LookRun, DoctorNamesTheDeviceFaults) {
    const auto file = WriteSample(samples::MinimalSample(2));
    const Result missing = Run({file.string(), "--doctor", "--device", "/dev/ttyQZ-none"});
    EXPECT_TRUE(Exited(missing, 1)) << Describe(missing);
    EXPECT_NE(missing.Out.find("Cause: device_missing"), std::string::npos) << missing.Out;

    StartSim("QZ2");
    // Resolves the link to the device itself. It needs the simulator running, because canonical
    // throws for a path that doesn't exist.
    const std::string device = std::filesystem::canonical(link_).string();
    // Another program holds the device.
    ChildProcess holder;
    // The first exec opens the device as descriptor 3, and the second replaces the shell with
    // sleep, which keeps that descriptor. The signal sent later therefore reaches the very process
    // that holds the device.
    ASSERT_TRUE(holder.Start({"/bin/sh", "-c", "exec 3<>" + device + "; exec sleep 30"},
                             dir_.path() / "holder.out", dir_.path() / "holder.err"));
    // Gives the shell time to open the device before the doctor looks at it.
    std::this_thread::sleep_for(300ms);
    const Result held = Run({file.string(), "--doctor"});
    // The holder is ended and waited for before the next run, which expects the same device to
    // answer.
    holder.Signal(SIGTERM);
    (void)holder.Wait(5s);
    EXPECT_TRUE(Exited(held, 1)) << Describe(held);
    EXPECT_NE(held.Out.find("Cause: device_busy"), std::string::npos) << held.Out;

    const Result works = Run({file.string(), "--doctor"});
    EXPECT_TRUE(Exited(works, 0)) << Describe(works);
    EXPECT_NE(works.Out.find("Cause: answers"), std::string::npos) << works.Out;

    // An unprivileged user: the pseudo-terminal is the simulator's user's alone.
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/runuser"))
        GTEST_SKIP() << "needs root and runuser to run as an unprivileged user";
    // The recursive loop doesn't visit the top folder, so that is opened to other users here.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    // Lets the other user reach and run the program and read its files. Only read and execute are
    // added: permissions follows symbolic links, so a write bit could reach the device through
    // ttyQZ and spoil the permission_denied case.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path()))
        std::filesystem::permissions(
            e.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
            std::filesystem::perm_options::add);
    ChildProcess nobody;
    // Started directly, since Run always puts qzdown itself first and here runuser has to come
    // before it.
    ASSERT_TRUE(nobody.Start({"/usr/sbin/runuser", "-u", "nobody", "--",
                              (folder_ / "qzdown").string(), file.string(), "--doctor"},
                             dir_.path() / "nobody.out", dir_.path() / "nobody.err"));
    const ChildResult r = nobody.Wait(60s);
    const std::string out = tools::ReadText(dir_.path() / "nobody.out");
    EXPECT_TRUE(r.Exited && r.ExitCode == 1) << out << tools::ReadText(dir_.path() / "nobody.err");
    EXPECT_NE(out.find("Cause: permission_denied"), std::string::npos) << out;
    EXPECT_NE(out.find("udev rule"), std::string::npos) << out;
}

}  // namespace
}  // namespace qz
