// Released jobs through the real programs: a job made with qzjob, signed with minisign and run by
// qzdown against qzsim over a pseudo-terminal; and the refusals of a station, each before a port
// is opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SampleImage.h"
#include "config/Language.h"
#include "config/Settings.h"
#include "record/RunRecord.h"
#include "support/Harness.h"
#include "support/MinisignTool.h"
#include "support/QzSim.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using samples::SampleJob;
using tools::ChildProcess;
using tools::ChildResult;

FrmMainTexts EnglishTexts() {
    return FrmMainReadLanguageInitFile(Language(QZ_LANG_DIR, std::string(kEnglishLanguageFile)));
}

// The end of one child process with what it wrote to each stream. Both texts are read after the
// wait, and ExitedWith prints them when the exit status is not the expected one.
struct ProgramRun {
    ChildResult Process;
    std::string Out;
    std::string Err;
};

::testing::AssertionResult ExitedWith(const ProgramRun& r, int code) {
    if (r.Process.Exited && r.Process.ExitCode == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected exit " << code << ", got " << r.Process.ExitCode << "\nstdout:\n"
           << r.Out << "\nstderr:\n"
           << r.Err;
}

// With no newline, find gives npos and substr returns the whole text. The identity journal holds
// one JSON document per line, and the parser takes only one document, so the caller cuts the first
// line off before parsing.
std::string SplitFirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A program folder with qzdown, the language files and the demonstration settings (COM1 is the
// simulator's link), a station folder of its own, and a release engineer's key.
class ReleasedJobRun : public ::testing::Test {
  protected:
    // Builds all that a run needs inside the temporary folder. The three environment variables are
    // set in the test's own process for the child programs to inherit, so they must stand before
    // the first program is started.
    void SetUp() override {
        folder_ = dir_.path() / "program";
        std::filesystem::create_directories(folder_);
        std::filesystem::copy_file(QZDOWN_PATH, folder_ / "qzdown");
        test::CopyLanguageFiles(folder_);
        // Only a path so far: the link is to appear when StartSim hands this path to qzsim. The
        // settings written below already name it as the port, so a test that starts no simulator
        // has a port that cannot be opened.
        link_ = dir_.path() / "ttyQZ";
        settings_ = folder_ / std::string(kSettingsFileName);
        test::WriteText(settings_, samples::DemoSettingsText(link_.string()));
        station_ = dir_.path() / "station";
        std::filesystem::create_directories(station_ / "trusted-keys");
        ::setenv("QZDOWNSYS_STATION_DIR", station_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir_.path() / "state").c_str(), 1);
        release_ = dir_.path() / "release";
        std::filesystem::create_directories(release_);
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // without the engineer's key.
        ASSERT_TRUE(test::MakeKeyPair(release_, "engineer"));
    }
    // Takes the station folder away again, so that later tests in the same process do not inherit
    // this fixture's station.
    void TearDown() override { ::unsetenv("QZDOWNSYS_STATION_DIR"); }

    // Turns the station into one that demands signed jobs. Call it before qzdown starts; without
    // it the station folder holds no station.ini and counts as unlocked.
    void Lock() { test::WriteText(station_ / "station.ini", "[Station]\nRequireSignedJobs=1\n"); }
    // Puts the public half of a key pair among the station's trusted keys. The pair must already
    // have been made in release_, otherwise copy_file throws. Overwriting allows the same key to
    // be trusted twice.
    void Trust(const std::string& key) {
        std::filesystem::copy_file(release_ / (key + ".pub"),
                                   station_ / "trusted-keys" / (key + ".pub"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // The key id is the last word of the first line of a minisign public key file: "untrusted
    // comment: minisign public key 0123456789ABCDEF" gives "0123456789ABCDEF". Without a space,
    // rfind gives npos, npos + 1 wraps to 0, and the whole line is returned.
    std::string KeyId(const std::string& key) const {
        std::ifstream in(release_ / (key + ".pub"));
        std::string first;
        std::getline(in, first);
        return first.substr(first.rfind(' ') + 1);
    }

    // The sample of `series` in the job folder and a job for it, made by qzjob.
    std::filesystem::path MakeJob(std::uint8_t series, std::vector<std::string> options = {}) {
        // Replaces sample_ and sys_, which the tests read later for addresses, file contents and
        // paths. A second call therefore redirects those checks to the new sample, and it writes
        // its job to the same line.qzjob as the first.
        sample_ = samples::MinimalSample(series);
        // A boot-mode range from the identity page on, so that the identity goes back.
        if (series == 2) sample_.PlcAddress = sample_.FileStartAddress = 0xFE000;
        sys_ = dir_.path() / sample_.Name;
        samples::WriteFile(sys_, samples::BuildSystemFile(sample_));
        const auto job = dir_.path() / "line.qzjob";
        std::vector<std::string> argv = {
            QZJOB_PATH, "make",       sys_.string(),      "--name", "Line 3",    "--version",
            "4.2",      "--settings", settings_.string(), "-o",     job.string()};
        // The caller's options go behind the fixed ones, so a test states only what is special
        // about its job.
        argv.insert(argv.end(), options.begin(), options.end());
        const ProgramRun r = RunProgram(argv, "qzjob");
        // An EXPECT, since the ASSERT macros return without a value and cannot stand in a function
        // that returns a path. After a failure the test goes on with a path that may hold no job.
        EXPECT_TRUE(ExitedWith(r, 0));
        return job;
    }

    // Runs a program to its end with its streams sent to files called after `name`. A later run
    // under the same name uses the same files, which is why the texts are copied into the result
    // before returning.
    ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& name,
                          std::chrono::milliseconds timeout = 90s) {
        ChildProcess child;
        const auto out = dir_.path() / (name + ".out");
        const auto err = dir_.path() / (name + ".err");
        ProgramRun r;
        if (!child.Start(argv, out, err)) {
            ADD_FAILURE() << child.Error();
            return r;
        }
        // Wait comes before the files are read, as the output is complete only when the child has
        // ended.
        r.Process = child.Wait(timeout);
        r.Out = tools::ReadText(out);
        r.Err = tools::ReadText(err);
        return r;
    }
    // Runs the copy in the program folder and not QZDOWN_PATH itself, because the language files
    // and the settings with the simulator's link lie beside that copy.
    ProgramRun QzDown(std::vector<std::string> args) {
        args.insert(args.begin(), (folder_ / "qzdown").string());
        return RunProgram(args, "qzdown");
    }

    // Starts the simulator on the link named in the settings and asks for a flash dump, which
    // StopSim reads back. It has to run before qzdown, or the port is not there to open.
    void StartSim(std::vector<std::string> options) {
        options.insert(options.begin(), {"--dump-flash", (dir_.path() / "flash.bin").string()});
        ASSERT_TRUE(test::StartQzSim(sim_, link_, options, dir_.path() / "sim.out",
                                     dir_.path() / "sim.err"));
    }
    // The dump is read only after the simulator has been stopped and its exit status checked. The
    // result is indexed by controller address, so memory[0xFE004] is the byte at that address.
    std::vector<std::uint8_t> StopSim() {
        const ChildResult r = test::StopQzSim(sim_);
        EXPECT_TRUE(r.Exited && r.ExitCode == 0) << tools::ReadText(dir_.path() / "sim.err");
        return samples::ReadFile(dir_.path() / "flash.bin");
    }

    // Declared first so that it is destroyed last: members go in reverse order, and sim_ must be
    // gone before the folder that holds its link and its output files.
    test::TempDir dir_;
    std::filesystem::path folder_;
    std::filesystem::path link_;
    std::filesystem::path settings_;
    std::filesystem::path station_;
    std::filesystem::path release_;
    SampleJob sample_;
    std::filesystem::path sys_;
    ChildProcess sim_;
};

TEST_F(ReleasedJobRun, ASignedJobRunsOnALockedStationAndTheRecordNamesIt) {
    Lock();
    Trust("engineer");
    struct Case {
        std::uint8_t Series;
        std::vector<std::string> Sim;
    };
    // The QZ2 case gives the controller an id code and an eight-byte identity that must survive
    // the download; the QZ6 case has neither, and its programmed range is compared with the file
    // instead.
    const std::vector<Case> cases = {
        {2,
         {"--series", "QZ2", "--id-code", samples::IdCodeText(samples::kDemoIdCode), "--identity",
          "0102030405060708"}},
        {3, {"--series", "QZ6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("series " + std::to_string(c.Series));
        // The option goes into the job and is left off the qzdown command line, so the "fast"
        // field checked in the record can only have come from the job.
        const auto job = MakeJob(c.Series, {"--fast"});
        ASSERT_TRUE(test::SignFile(release_, "engineer", job, "Line 3 4.2 released by QA"));
        const auto released = samples::ReadFile(sys_);
        // One record file for each series, because the whole file is parsed as a single JSON
        // document below and a second line would make the parser throw.
        const auto records = dir_.path() / ("runs" + std::to_string(c.Series) + ".jsonl");
        StartSim(c.Sim);

        const ProgramRun r = QzDown({"--job", job.string(), "--record", records.string()});
        // Stopped ahead of the first ASSERT, which would leave the test at once on a failure. The
        // simulator has then ended either way, and the flash dump is written.
        const auto memory = StopSim();

        ASSERT_TRUE(ExitedWith(r, 0));
        EXPECT_NE(r.Out.find(EnglishTexts().SendFinish), std::string::npos) << r.Out;
        EXPECT_NE(r.Out.find("Job: Line 3 4.2, signed by key " + KeyId("engineer") +
                             " (Line 3 4.2 released by QA)"),
                  std::string::npos)
            << r.Out;
        // No word of the signature: the job is signed by a trusted key.
        EXPECT_EQ(r.Out.find("Warning: the job"), std::string::npos) << r.Out;
        // The released file is programmed as it is and never written.
        EXPECT_EQ(samples::ReadFile(sys_), released);
        if (c.Series == 2) {
            // The identity journal's line before the erase names the release too.
            const auto journal = nlohmann::json::parse(
                SplitFirstLine(tools::ReadText(dir_.path() / "state/qzdownsys/identities.jsonl")));
            EXPECT_EQ(journal["event"], "erase-started");
            EXPECT_EQ(journal["job_name"], "Line 3");
            EXPECT_EQ(journal["job_version"], "4.2");
            EXPECT_EQ(journal["job_key_id"], KeyId("engineer"));
            // If the hash cannot be computed, "?" takes its place; it matches no SHA-256 text, so
            // the comparison fails instead of passing on two empty values.
            EXPECT_EQ(journal["job_sha256"], FileSha256(job).value_or("?"));
            // The controller's identity goes back into its flash from the run's own copy.
            EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + 0xFE004, memory.begin() + 0xFE00C),
                      (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        }
        if (c.Series == 3) {
            // The two sides use different bases: the dump is indexed by PlcAddress, the released
            // file by FileStartAddress. Both slices are DownloadLength() bytes long, so the
            // comparison covers the downloaded range and nothing outside it.
            EXPECT_EQ(std::vector<std::uint8_t>(
                          memory.begin() + sample_.PlcAddress,
                          memory.begin() + sample_.PlcAddress + sample_.DownloadLength()),
                      std::vector<std::uint8_t>(
                          released.begin() + sample_.FileStartAddress,
                          released.begin() + sample_.FileStartAddress + sample_.DownloadLength()));
        }

        const auto line = nlohmann::json::parse(tools::ReadText(records));
        EXPECT_EQ(line["result"], "finished");
        EXPECT_EQ(line["job_name"], "Line 3");
        EXPECT_EQ(line["job_version"], "4.2");
        EXPECT_EQ(line["job_key_id"], KeyId("engineer"));
        EXPECT_EQ(line["job_signature"], "trusted");
        EXPECT_EQ(line["job_trusted_comment"], "Line 3 4.2 released by QA");
        EXPECT_EQ(line["job_sha256"], FileSha256(job).value_or("?"));
        EXPECT_EQ(line["fast"], true);
    }
}

TEST_F(ReleasedJobRun, AChangedByteOfTheSystemFileIsRefusedBeforeThePortOpens) {
    const auto job = MakeJob(3);
    auto bytes = samples::ReadFile(sys_);
    // Taken before the byte is changed, because the refusal has to quote both hashes: the one the
    // job was made with and the one found now.
    const std::string released = FileSha256(sys_).value_or("?");
    // Flips a single bit and leaves the length as it was, so a check of the size or of the file's
    // presence would not notice the change.
    bytes[0x40] ^= 0x01;
    samples::WriteFile(sys_, bytes);
    const std::string changed = FileSha256(sys_).value_or("?");
    // No simulator: a port that were opened would end the run with status 3.
    const ProgramRun r = QzDown({"--job", job.string()});

    ASSERT_TRUE(ExitedWith(r, 2));
    const FrmMainTexts t = EnglishTexts();
    EXPECT_NE(r.Err.find(t.JobImageMismatch + sys_.string()), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(t.JobHashExpected + released), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(t.JobHashFound + changed), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out.find(t.OpenCOMM), std::string::npos) << r.Out;

    // A missing file must be refused with the same status as a changed one, and the message must
    // still name the path.
    std::filesystem::remove(sys_);
    const ProgramRun missing = QzDown({"--job", job.string()});
    ASSERT_TRUE(ExitedWith(missing, 2));
    EXPECT_NE(missing.Err.find(sys_.string()), std::string::npos) << missing.Err;
}

TEST_F(ReleasedJobRun, ALockedStationRefusesEachUnreleasedRunWithItsOwnMessage) {
    Lock();
    // This key makes valid signatures but is not copied to trusted-keys, so the first case fails
    // on trust and not on a broken signature.
    ASSERT_TRUE(test::MakeKeyPair(release_, "stranger"));
    Trust("engineer");
    const auto job = MakeJob(3);
    const FrmMainTexts t = EnglishTexts();
    struct Case {
        const char* Name;
        const char* SignedBy;  // null: unsigned
        bool PlainFile;
        std::string Message;
    };
    const std::vector<Case> cases = {
        {"signed by a key that is not trusted", "stranger", false,
         t.JobKeyNotTrusted + KeyId("stranger")},
        {"unsigned", nullptr, false, t.JobUnsignedRefused + job.string()},
        {"a plain system file", nullptr, true, t.SysFileNeedsJob + sys_.string()},
    };
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // minisign puts its signature beside the file as .minisig, and the one from the previous
        // case would make the unsigned case look signed. On the first pass there is nothing to
        // remove, which remove reports by returning false, not by an error.
        std::filesystem::remove(job.string() + ".minisig");
        if (c.SignedBy) {
            ASSERT_TRUE(test::SignFile(release_, c.SignedBy, job, "elsewhere"));
        }
        const ProgramRun r =
            c.PlainFile ? QzDown({sys_.string()}) : QzDown({"--job", job.string()});
        ASSERT_TRUE(ExitedWith(r, 2));
        EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out.find(t.OpenCOMM), std::string::npos) << r.Out;
        seen.push_back(r.Err);
    }
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
}

// Whatever stands at /etc/qzdownsys locks the station against a user who points
// QZDOWNSYS_STATION_DIR at an unlocked folder of their own: a folder that user cannot look
// into, or a station.ini link that leads nowhere. Each case runs in a private mount namespace
// over a copy of /etc, as an ordinary user (nobody), so the machine's own /etc is never touched.
TEST_F(ReleasedJobRun, WhatStandsAtTheStationFolderLocksAgainstTheRedirect) {
    // The user is checked first, so unshare is only tried as root. The trial run shows whether
    // this machine allows a private mount namespace at all.
    if (::geteuid() != 0 ||
        ::system("/usr/bin/unshare -m --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
    // Called for the system file it leaves in sys_; the job itself is not used. Lock() is not
    // called either, so the redirected station is unlocked and a refusal can only come from
    // /etc/qzdownsys.
    MakeJob(2);
    const FrmMainTexts t = EnglishTexts();
    // The files must be readable by nobody.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all,
                                 std::filesystem::perm_options::replace);
    // $1 is the case's root folder and $2 the case name; after "shift 2" the rest is the command
    // to run. The bind mount must come before mkdir, so that the folder is made in the copy of
    // /etc. Mode 0700 shuts out uid 65534 because root owns the folder, and set -e stops the
    // script before qzdown if a step fails.
    const std::string script =
        "set -e; cp -a /etc \"$1/etc\"; mount --bind \"$1/etc\" /etc; mkdir /etc/qzdownsys; "
        "case $2 in closed) chmod 0700 /etc/qzdownsys ;; "
        "dangling) ln -s /nonexistent/station.ini /etc/qzdownsys/station.ini ;; esac; "
        "shift 2; exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"";
    for (const char* what : {"closed", "dangling"}) {
        SCOPED_TRACE(what);
        const auto root = dir_.path() / (std::string("root-") + what);
        std::filesystem::create_directories(root);
        // With "sh -c script", the first word after the script becomes $0. The extra "sh" fills
        // that place, so that the root folder arrives as $1 and the case name as $2.
        const ProgramRun r = RunProgram(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
             root.string(), what, (folder_ / "qzdown").string(), sys_.string()},
            "locked");
        ASSERT_TRUE(ExitedWith(r, 2));
        EXPECT_NE(r.Err.find(t.SysFileNeedsJob + sys_.string()), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out.find(t.OpenCOMM), std::string::npos) << r.Out;
    }
    // Without anything at /etc/qzdownsys the redirect holds, and the same file is taken.
    EXPECT_FALSE(std::filesystem::exists("/etc/qzdownsys"));
}

TEST_F(ReleasedJobRun, AnUnsignedJobRunsOnAnUnlockedStationWithOneWarning) {
    const auto job = MakeJob(3, {"--fast"});
    StartSim({"--series", "QZ6"});
    const ProgramRun r = QzDown({"--job", job.string()});
    StopSim();

    ASSERT_TRUE(ExitedWith(r, 0));
    const std::string warning = EnglishTexts().JobUnsignedWarning + job.string();
    const auto at = r.Out.find(warning);
    EXPECT_NE(at, std::string::npos) << r.Out;
    // Searches from one character past the start of the warning already found, so that it does not
    // count itself and only a further warning fails the check.
    EXPECT_EQ(r.Out.find("Warning", at + 1), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(EnglishTexts().SendFinish), std::string::npos) << r.Out;
}

TEST_F(ReleasedJobRun, AJobMadeWithBackupKeepsTheOldFirmwareBeforeEachDownload) {
    const auto job = MakeJob(2, {"--fast", "--backup"});
    const ProgramRun shown = RunProgram({QZJOB_PATH, "show", job.string()}, "qzjob");
    EXPECT_NE(shown.Out.find("backup:           yes"), std::string::npos) << shown.Out;
    StartSim({"--series", "QZ2"});
    // No --backup on the command line: the job asks for it.
    const ProgramRun r = QzDown({"--job", job.string()});
    StopSim();

    ASSERT_TRUE(ExitedWith(r, 0)) << r.Out << r.Err;
    const auto kept = r.Out.find(EnglishTexts().BackupKept);
    ASSERT_NE(kept, std::string::npos) << r.Out;
    // The search begins at the backup message, so a finish message printed before it does not
    // count: this checks the order and not only the presence of both.
    EXPECT_NE(r.Out.find(EnglishTexts().SendFinish, kept), std::string::npos) << r.Out;
    const auto backups = dir_.path() / "state/qzdownsys/backups";
    ASSERT_TRUE(std::filesystem::is_directory(backups)) << r.Out;
    EXPECT_FALSE(std::filesystem::is_empty(backups));

    // A handshake job has no flash to keep.
    const auto refused = dir_.path() / "handshake.qzjob";
    // Built by hand because MakeJob expects qzjob to succeed, while this make has to fail with
    // status 1 and leave no job file.
    sample_ = samples::MinimalSample(3);
    sys_ = dir_.path() / sample_.Name;
    samples::WriteFile(sys_, samples::BuildSystemFile(sample_));
    const ProgramRun wrong =
        RunProgram({QZJOB_PATH, "make", sys_.string(), "--name", "x", "--version", "1",
                    "--settings", settings_.string(), "--backup", "-o", refused.string()},
                   "qzjob");
    EXPECT_TRUE(ExitedWith(wrong, 1)) << wrong.Err;
    EXPECT_NE(wrong.Err.find("--backup"), std::string::npos) << wrong.Err;
    EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST_F(ReleasedJobRun, TheCommandLineCannotChangeAJobsParameters) {
    const auto job = MakeJob(3);
    // None of these runs has a simulator, so status 2 also shows that the refusal comes before the
    // port. The message is expected to name the option without its value: "--series", not
    // "--series QZ1".
    const std::vector<std::vector<std::string>> cases = {
        {"--factory"}, {"--fast"}, {"--verify"}, {"--series", "QZ1"}, {"--end", "1FF"}};
    for (const auto& extra : cases) {
        SCOPED_TRACE(extra.front());
        std::vector<std::string> args = {"--job", job.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProgramRun r = QzDown(args);
        EXPECT_TRUE(ExitedWith(r, 2));
        EXPECT_NE(r.Err.find("the job fixes the download parameters: " + extra.front()),
                  std::string::npos)
            << r.Err;
    }
    // A system file beside --job is refused too, even though it is the very file the job was made
    // for.
    EXPECT_TRUE(ExitedWith(QzDown({"--job", job.string(), sys_.string()}), 2));
}

TEST_F(ReleasedJobRun, QzJobShowsAndVerifiesAJob) {
    const auto job = MakeJob(2);
    const ProgramRun unsignedRun = RunProgram({QZJOB_PATH, "verify", job.string()}, "qzjob");
    EXPECT_TRUE(ExitedWith(unsignedRun, 1));
    EXPECT_NE(unsignedRun.Out.find("signature: none"), std::string::npos) << unsignedRun.Out;

    Trust("engineer");
    ASSERT_TRUE(test::SignFile(release_, "engineer", job, "QA ok"));
    const ProgramRun verified = RunProgram({QZJOB_PATH, "verify", job.string()}, "qzjob");
    EXPECT_TRUE(ExitedWith(verified, 0));
    EXPECT_NE(verified.Out.find("trusted comment: QA ok"), std::string::npos) << verified.Out;

    const ProgramRun shown = RunProgram({QZJOB_PATH, "show", job.string()}, "qzjob");
    // 1 - 1 is 0, the status for success.
    EXPECT_TRUE(ExitedWith(shown, 1 - 1));
    // The explicit std::string on the literals gives every element one type; a braced list that
    // mixes char pointers and strings cannot be deduced for the loop.
    for (const std::string& part :
         {std::string("job:              Line 3"), std::string("series:           QZ2"),
          "SHA-256:          " + FileSha256(sys_).value_or("?"),
          "signature:        valid, key " + KeyId("engineer"),
          std::string("system file now:  matches")})
        EXPECT_NE(shown.Out.find(part), std::string::npos) << part << "\n" << shown.Out;

    auto bytes = samples::ReadFile(sys_);
    // The signature covers the job file, which stays as it was. Verification now fails only
    // because the system file no longer matches the hash kept in the job.
    bytes.back() ^= 0x01;
    samples::WriteFile(sys_, bytes);
    const ProgramRun changed = RunProgram({QZJOB_PATH, "verify", job.string()}, "qzjob");
    EXPECT_TRUE(ExitedWith(changed, 1));
    EXPECT_NE(changed.Out.find("DIFFERS"), std::string::npos) << changed.Out;

    // A job the dialog would refuse is not written.
    const auto refused = dir_.path() / "refused.qzjob";
    // Leaves out --settings, which MakeJob passes, and must end with status 1 and without an
    // output file.
    const ProgramRun wrong = RunProgram({QZJOB_PATH, "make", sys_.string(), "--name", "x",
                                         "--version", "1", "-o", refused.string()},
                                        "qzjob");
    EXPECT_TRUE(ExitedWith(wrong, 1));
    EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST_F(ReleasedJobRun, QzJobMakesShowsAndListsAnIdentityCounter) {
    // The template yields 16 hex digits, the eight bytes of an identity: CAFE00, eight decimal
    // counter digits and a two-digit check. Counter 1 gives CAFE00 00000001 37 and counter 500
    // gives CAFE00 00000500 33. In both, the bytes add up to a multiple of 256: CA + FE + 01 + 37
    // = 0x200.
    const auto job = MakeJob(
        2, {"--factory", "--identity-template", "CAFE00{counter:8:bcd}{check}", "--identity-first",
            "1", "--identity-last", "500", "--identity-policy", "reuse"});
    const ProgramRun shown = RunProgram({QZJOB_PATH, "show", job.string()}, "qzjob");
    for (const std::string part :
         {"identity:         counter CAFE00{counter:8:bcd}{check}, 1 to 500 step 1",
          "identity values:  500, CAFE000000000137 to CAFE000000050033", "identity policy:  reuse"})
        EXPECT_NE(shown.Out.find(part), std::string::npos) << part << "\n" << shown.Out;
    // A new store, so all 500 values are still left and the next one is the first of the range.
    // Listing takes no value, which the empty "values" in the report below confirms.
    const auto store = dir_.path() / "runs.sqlite";
    const ProgramRun listed = RunProgram(
        {QZJOB_PATH, "identities", job.string(), "--identity-store", store.string()}, "qzjob");
    EXPECT_TRUE(ExitedWith(listed, 0)) << listed.Err;
    EXPECT_NE(listed.Out.find("values: 500, left: 500, burned: 0, next: CAFE000000000137"),
              std::string::npos)
        << listed.Out;
    // The same store through qzreport; a lease is given back only to the database it came from.
    const ProgramRun report = RunProgram(
        {QZREPORT_PATH, "--identities", "--store", store.string(), "--format", "json"}, "qzreport");
    EXPECT_TRUE(ExitedWith(report, 0)) << report.Err;
    EXPECT_NE(report.Out.find("\"values\": []"), std::string::npos) << report.Out;
    const ProgramRun noDatabase = RunProgram({QZJOB_PATH, "identities", job.string(),
                                              "--identity-store", store.string(), "--return-lease"},
                                             "qzjob");
    EXPECT_TRUE(ExitedWith(noDatabase, 2));
    EXPECT_NE(noDatabase.Err.find("--return-lease needs --identity-database"), std::string::npos)
        << noDatabase.Err;
    // The counter must fit its field, and only the boot-mode series take one.
    const ProgramRun tooLong = RunProgram(
        {QZJOB_PATH, "make", sys_.string(), "--name", "x", "--version", "1", "--settings",
         settings_.string(), "--identity-template", "CAFE00{counter:8:bcd}{check}",
         "--identity-first", "1", "--identity-last", "100000000", "-o", job.string()},
        "qzjob");
    EXPECT_TRUE(ExitedWith(tooLong, 1));
    EXPECT_NE(tooLong.Err.find("does not fit"), std::string::npos) << tooLong.Err;
    // A range without a template is refused as wrong usage, with status 2, whereas a template
    // whose values do not fit ends with status 1.
    const ProgramRun noTemplate =
        RunProgram({QZJOB_PATH, "make", sys_.string(), "--name", "x", "--version", "1",
                    "--identity-first", "1", "-o", job.string()},
                   "qzjob");
    EXPECT_TRUE(ExitedWith(noTemplate, 2));
    // Also moves sys_ to the QZ6 system file, which the next make reads. Without this call it
    // would take the QZ2 file, and that series accepts a counter.
    const auto qz6 = MakeJob(3);
    const ProgramRun forQz6 = RunProgram(
        {QZJOB_PATH, "make", sys_.string(), "--name", "x", "--version", "1", "--settings",
         settings_.string(), "--identity-template", "CAFE00{counter:8:bcd}{check}",
         "--identity-first", "1", "--identity-last", "9", "-o", qz6.string()},
        "qzjob");
    EXPECT_TRUE(ExitedWith(forQz6, 1));
    EXPECT_NE(forQz6.Err.find("no identity page"), std::string::npos) << forQz6.Err;
}

TEST_F(ReleasedJobRun, AFactoryJobGivesTheControllerItsValueAndRefusesAUsedUpRange) {
    // First and last are both 1, so the range holds a single value and one finished run uses it
    // up.
    const auto job =
        MakeJob(2, {"--factory", "--fast", "--identity-template", "CAFE00{counter:8:bcd}{check}",
                    "--identity-first", "1", "--identity-last", "1"});
    const auto released = samples::ReadFile(sys_);
    StartSim({"--series", "QZ2", "--id-code", "01010101010101"});
    const ProgramRun first = QzDown({"--job", job.string()});
    const auto memory = StopSim();
    ASSERT_TRUE(ExitedWith(first, 0));
    const FrmMainTexts t = EnglishTexts();
    EXPECT_NE(first.Out.find(t.IdentityCommitted + "CAFE000000000137"), std::string::npos)
        << first.Out;
    // The value reported as committed must stand in flash byte for byte: CAFE000000000137 is CA FE
    // 00 00 00 00 01 37, from 0xFE004 up to but not including 0xFE00C.
    EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + 0xFE004, memory.begin() + 0xFE00C),
              (std::vector<std::uint8_t>{0xCA, 0xFE, 0, 0, 0, 0, 0x01, 0x37}));
    // The identity goes to the controller only. The system file stays as released, so its hash
    // still matches the job and the second run is refused for the used-up range and not for a
    // changed file.
    EXPECT_EQ(samples::ReadFile(sys_), released);

    // The range is used up: refused before the port opens (no simulator listens).
    const ProgramRun second = QzDown({"--job", job.string()});
    ASSERT_TRUE(ExitedWith(second, 2));
    EXPECT_NE(second.Err.find(t.IdentityRefused), std::string::npos) << second.Err;
    EXPECT_NE(second.Err.find("every identity of the job's range is used"), std::string::npos)
        << second.Err;
    EXPECT_EQ(second.Out.find(t.OpenCOMM), std::string::npos) << second.Out;

    // No --identity-store here: the listing must find the value the run committed without being
    // told where it is kept.
    const ProgramRun listed = RunProgram({QZJOB_PATH, "identities", job.string()}, "qzjob");
    EXPECT_TRUE(ExitedWith(listed, 0));
    EXPECT_NE(listed.Out.find("CAFE000000000137 committed"), std::string::npos) << listed.Out;
    EXPECT_NE(listed.Out.find("values: 1, left: 0"), std::string::npos) << listed.Out;
}

}  // namespace
}  // namespace qz
