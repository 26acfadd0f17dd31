// A station and its jobs: the lock and the keys it trusts, a job made by the dialog's checks,
// what a locked and an unlocked station open, and the system file checked before a run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "SampleImage.h"
#include "job/SettingsDialog.h"
#include "job/StartUp.h"
#include "release/MakeJob.h"
#include "release/StationRun.h"
#include "station/RunRecording.h"
#include "station/Station.h"
#include "support/Harness.h"
#include "support/MinisignTool.h"

namespace qz::release {
namespace {

// Keeps each message in the order it came instead of putting up a dialog, so a test can check both
// the wording and how many there were. The start-up and the opening of a file write to the same
// list. A test that finds exactly one message, the refusal, has therefore also shown that the
// start-up was silent.
class Recorder : public Prompter {
  public:
    void ShowMessage(const std::string& text) override { shown.push_back(text); }
    std::vector<std::string> shown;
};

// A program folder with the delivered language files and the demonstration settings, the
// minimal QZ2 sample beside a station folder of its own.
class StationRunTest : public ::testing::Test {
  protected:
    // Runs before each test and leaves an unlocked station: the trusted keys folder exists but is
    // empty, and there is no station.ini. The two environment variables stay set after the test,
    // so each SetUp overwrites them (the last argument 1) with paths in its own temporary folder.
    void SetUp() override {
        test::CopyLanguageFiles(dir_.path());
        test::WriteText(dir_.path() / std::string(kSettingsFileName),
                        samples::DemoSettingsText(""));
        stationFolder_ = dir_.path() / "station";
        std::filesystem::create_directories(stationFolder_ / kTrustedKeysFolder);
        ::setenv(kStationFolderVariable, stationFolder_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        sample_ = samples::MinimalSample(2);
        sys_ = dir_.path() / sample_.Name;
        bytes_ = samples::BuildSystemFile(sample_);
        samples::WriteFile(sys_, bytes_);
        // Just the path is set here; no job file exists until a test writes one. It lies in the
        // same folder as sys_ because MakeJob refuses a job that is not next to its system file.
        job_ = dir_.path() / "line.qzjob";
    }

    ProgramPaths Paths() const { return ProgramPaths::Portable(dir_.path()); }

    MakeResult Make(MakeRequest request) const {
        if (request.SystemFile.empty()) request.SystemFile = sys_;
        if (request.Output.empty()) request.Output = job_;
        if (request.Name.empty()) request.Name = "Line 3";
        if (request.Version.empty()) request.Version = "4.2";
        return MakeJob(request, Paths());
    }
    // Returns void because the ASSERT macros need that. A failed one leaves this helper but not
    // the test that called it.
    void MakeAndWrite() const {
        const MakeResult made = Make(MakeRequest{});
        ASSERT_TRUE(made.Job) << made.Error;
        ASSERT_EQ(WriteJobFile(job_, *made.Job), "");
    }
    // Replaces the whole station.ini, so any other sections a test wrote before are gone
    // afterwards.
    void Lock() const {
        test::WriteText(stationFolder_ / kStationFileName, "[Station]\nRequireSignedJobs=1\n");
    }
    // Needs a key pair of this name made in dir_ beforehand, since it copies the public half from
    // there. A second call for the same name and folder throws, because copy_file does not
    // overwrite by default.
    void TrustKey(const std::string& name, const std::filesystem::path& folder) const {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(dir_.path() / (name + ".pub"), folder / (name + ".pub"));
    }

    // A session after the start-up, with the texts of the English language file.
    std::unique_ptr<Session> StartedSession(Recorder& prompter) const {
        // The station's policy is read inside this call, so a test must write station.ini before
        // it asks for a session. The station's settings go in ahead of StartUp, and
        // TheStationFilesKeysWinOverTheUsersSettings expects to find their FastLink=1 in
        // session->job as soon as this returns.
        auto session = std::make_unique<Session>(Paths());
        session->settings.SetReadOnly(true);
        UseStationSettings(*session, LoadStationPolicy(DefaultStationPaths()));
        StartUp(*session, prompter);
        return session;
    }

    test::TempDir dir_;
    std::filesystem::path stationFolder_;
    // The values sys_ was built from, which the tests compare with what MakeJob read back out of
    // the file.
    samples::SampleJob sample_;
    std::filesystem::path sys_;
    // The content SetUp wrote to sys_, kept as the reference for digests. It does not follow later
    // writes to that file, so a test can put changed bytes on disk and still hash or restore the
    // released ones.
    std::vector<std::uint8_t> bytes_;
    std::filesystem::path job_;
};

TEST_F(StationRunTest, TheLockAndTheKeysAStationTrusts) {
    ASSERT_TRUE(test::MakeKeyPair(dir_.path(), "root"));
    ASSERT_TRUE(test::MakeKeyPair(dir_.path(), "user"));
    TrustKey("root", stationFolder_ / kTrustedKeysFolder);
    // The user's own key folder, found through XDG_CONFIG_HOME. Together with root in the station
    // folder this makes two good keys.
    TrustKey("user", dir_.path() / "config" / "qzdownsys" / kTrustedKeysFolder);
    // A .pub file that holds no key must be reported by name without spoiling the good keys beside
    // it.
    test::WriteText(stationFolder_ / kTrustedKeysFolder / "notes.pub", "no key\n");

    // Keys is the number of usable keys: 2 is root and user together, 1 is what a locked station
    // keeps. The locked case still reports notes.pub from the station folder, so that folder was
    // read and the key left out is the user's.
    struct Case {
        const char* Name;
        const char* StationIni;  // null: no file
        bool Locked;
        std::size_t Keys;
    };
    // The locked case is written in lower case, with spaces round the equals sign and CRLF line
    // ends, and must still lock. The last case shows that the key counts in the [Station] section
    // and not in [Down].
    const Case cases[] = {
        {"no station.ini", nullptr, false, 2},
        {"unlocked", "[Station]\nRequireSignedJobs=0\n", false, 2},
        {"locked", "[station]\r\nrequiresignedjobs = 1\r\n", true, 1},
        {"another section", "[Down]\nRequireSignedJobs=1\n", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears the file of the case before; without this the null case would not be a station
        // without station.ini.
        std::filesystem::remove_all(stationFolder_ / kStationFileName);
        if (c.StationIni) test::WriteText(stationFolder_ / kStationFileName, c.StationIni);
        const StationPolicy station = LoadStationPolicy(DefaultStationPaths());
        EXPECT_EQ(station.RequireSignedJobs, c.Locked);
        EXPECT_EQ(station.Keys.size(), c.Keys);
        ASSERT_EQ(station.KeyProblems.size(), 1u);
        EXPECT_NE(station.KeyProblems[0].find("notes.pub"), std::string::npos);
    }
    // A station.ini that cannot be read locks the station.
    std::filesystem::remove_all(stationFolder_ / kStationFileName);
    // A folder of that name exists but cannot be read as a file. The first case above had nothing
    // there and stayed unlocked, so the loader has to tell "absent" from "unreadable".
    std::filesystem::create_directory(stationFolder_ / kStationFileName);
    EXPECT_TRUE(LoadStationPolicy(DefaultStationPaths()).RequireSignedJobs);
}

// The redirect is for machines without any station folder: whatever stands at /etc/qzdownsys
// (a folder that cannot be looked into, a file, a link that leads nowhere) keeps the station's
// own path, which then locks. A fake root stands in for "/".
TEST_F(StationRunTest, TheRedirectOnlyServesAMachineWithoutAnyStationFolder) {
    const std::filesystem::path root = dir_.path() / "root";
    const std::filesystem::path own = root / "etc" / "qzdownsys";
    std::filesystem::create_directories(root / "etc");
    const char* redirect = stationFolder_.c_str();
    // Nothing stands at own yet, so the redirect is taken. An empty or null redirect counts as
    // none and gives the station's own path.
    EXPECT_EQ(StationFolderUnder(root, redirect), stationFolder_);
    EXPECT_EQ(StationFolderUnder(root, ""), own);
    EXPECT_EQ(StationFolderUnder(root, nullptr), own);

    // The link's target does not exist. A plain exists() follows links and would report nothing
    // here, so the lookup must notice the link itself for this to pass.
    std::filesystem::create_symlink(root / "nowhere", own);
    EXPECT_EQ(StationFolderUnder(root, redirect), own);
    std::filesystem::remove(own);
    test::WriteText(own, "not a folder");
    EXPECT_EQ(StationFolderUnder(root, redirect), own);
    std::filesystem::remove(own);
    // An empty folder is enough to keep the own path; it needs no station.ini inside.
    std::filesystem::create_directory(own);
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    EXPECT_EQ(StationFolderUnder(root, redirect), own);

    // In the station's own folder, a station.ini that dangles locks, as one that cannot be read.
    std::filesystem::create_symlink(own / "gone.ini", own / kStationFileName);
    EXPECT_TRUE(LoadStationPolicy(StationPathsIn(own, dir_.path() / "config")).RequireSignedJobs);
    // The folder root/empty was never made. A station.ini that is simply not there leaves the
    // station unlocked, in contrast to the dangling link just above.
    EXPECT_FALSE(LoadStationPolicy(StationPathsIn(root / "empty", dir_.path() / "config"))
                     .RequireSignedJobs);
}

// Each value ends in one of three ways: a known yes locks, a known no or an empty value unlocks,
// and any other text locks and is kept for the log. A slip of the pen in station.ini thus ends on
// the strict side.
TEST_F(StationRunTest, RequireSignedJobsTakesTheUsualWordsAndLocksOnAnyOther) {
    struct Case {
        const char* Value;
        bool Locked;
        bool Unknown;
    };
    // Letter case does not matter, but the word must match as a whole: "01" is not read as the
    // number 1, and "y" is not taken as short for yes. Both lock as unknown words, while the empty
    // value unlocks and is not reported.
    for (const Case& c : std::vector<Case>{{"1", true, false},
                                           {"TRUE", true, false},
                                           {"Yes", true, false},
                                           {"on", true, false},
                                           {"0", false, false},
                                           {"false", false, false},
                                           {"NO", false, false},
                                           {"Off", false, false},
                                           {"", false, false},
                                           {"01", true, true},
                                           {"locked", true, true},
                                           {"y", true, true}}) {
        SCOPED_TRACE(c.Value);
        test::WriteText(stationFolder_ / kStationFileName,
                        std::string("[Station]\nRequireSignedJobs=") + c.Value + "\n");
        const StationPolicy station = LoadStationPolicy(DefaultStationPaths());
        EXPECT_EQ(station.RequireSignedJobs, c.Locked);
        // The unknown value is kept exactly as written; for a known word the field must be empty,
        // so that nothing is reported.
        EXPECT_EQ(station.UnknownLockValue, c.Unknown ? c.Value : "");
    }
    // The value it does not know is named in the log when a file is opened.
    test::WriteText(stationFolder_ / kStationFileName, "[Station]\nRequireSignedJobs=01\n");
    Recorder prompter;
    const auto session = StartedSession(prompter);
    std::string log;
    // Connected after the start-up, so the log text gathered here comes from the opening alone.
    session->log.SetOnMessage([&](std::string_view m) { log += m; });
    OpenForStation(*session, sys_.string(), LoadStationPolicy(DefaultStationPaths()), prompter);
    EXPECT_NE(log.find(session->frmMain.StationLockValueUnknown + "'01'"), std::string::npos)
        << log;
    // The bare system file is refused for want of a job, which shows that the unknown value "01"
    // really locks and is not merely mentioned in the log.
    ASSERT_EQ(prompter.shown.size(), 1u);
    EXPECT_EQ(prompter.shown[0], session->frmMain.SysFileNeedsJob + sys_.string());
}

// A job's name, version and comment cannot forge log lines, and a job of another series than
// its system file's parameter block is refused.
TEST_F(StationRunTest, AJobsTextsStayOnTheirLineAndItsSeriesMustBeTheFilesSeries) {
    MakeResult made = Make(MakeRequest{});
    ASSERT_TRUE(made.Job) << made.Error;
    // The texts are changed in the finished job, past whatever MakeJob would check, as a job file
    // edited by hand could carry them.
    made.Job->Name = "Line 3\r\nSystem program download complete.";
    made.Job->Version = "4.2\n";
    ASSERT_EQ(WriteJobFile(job_, *made.Job), "");
    {
        Recorder prompter;
        const auto session = StartedSession(prompter);
        std::string log;
        session->log.SetOnMessage([&](std::string_view m) { log += m; });
        OpenForStation(*session, job_.string(), LoadStationPolicy(DefaultStationPaths()), prompter);
        ASSERT_TRUE(session->released) << (prompter.shown.empty() ? "" : prompter.shown[0]);
        // Name and version appear on one line with a space between them. Each CR and LF inside
        // them is spelled out as the characters \x0D and \x0A, and the closing \r\n is the log's
        // own line end. Without the escaping, the second half of the name would stand in the log
        // as a line of its own, claiming a finished download.
        EXPECT_NE(log.find("Line 3\\x0D\\x0ASystem program download complete. 4.2\\x0A\r\n"),
                  std::string::npos)
            << log;
    }
    // Size and digest in the job still fit the file, so the series is the one thing that disagrees
    // with the parameter block.
    made.Job->SeriesCode = 3;
    ASSERT_EQ(WriteJobFile(job_, *made.Job), "");
    Recorder prompter;
    const auto session = StartedSession(prompter);
    OpenForStation(*session, job_.string(), LoadStationPolicy(DefaultStationPaths()), prompter);
    ASSERT_EQ(prompter.shown.size(), 1u);
    // rfind with position 0 finds the text only at the very start, so this checks the beginning of
    // the message and leaves room for details after it.
    EXPECT_EQ(prompter.shown[0].rfind(session->frmMain.JobSeriesMismatch, 0), 0u)
        << prompter.shown[0];
    EXPECT_FALSE(session->released);
    EXPECT_FALSE(session->status.FileUsable);
}

// The station file may carry sections of the ordinary settings, and its keys are laid over the
// user's one by one. COM/Port is not named in it and so keeps the user's value.
TEST_F(StationRunTest, TheStationFilesKeysWinOverTheUsersSettings) {
    Lock();
    test::WriteText(stationFolder_ / kStationFileName,
                    "[Station]\nRequireSignedJobs=1\n[ID]\nExpectedIdCode=00112233445566\n"
                    "[Down]\nFastLink=1\n");
    Recorder prompter;
    const auto session = StartedSession(prompter);
    EXPECT_EQ(session->settings.ReadSetting("ID", "ExpectedIdCode"), "00112233445566");
    EXPECT_EQ(session->settings.ReadSetting("COM", "Port"), "1");  // the user's
    // The setting is not merely readable: the start-up has carried it into the job the session
    // works with.
    EXPECT_TRUE(session->job.FastLink);
}

TEST_F(StationRunTest, AMadeJobHoldsTheBlocksValuesAndTheFilesDigest) {
    // No series and no addresses are given, so the ones checked below can come only from the
    // file's parameter block.
    MakeRequest fastVerify;
    fastVerify.Fast = true;
    fastVerify.Verify = true;
    const MakeResult made = Make(fastVerify);
    ASSERT_TRUE(made.Job) << made.Error;
    const JobFile& job = *made.Job;
    // The bare file name without a folder. A job finds its system file beside itself, so both can
    // be moved together.
    EXPECT_EQ(job.SystemFile, sample_.Name);
    EXPECT_EQ(job.SystemFileSize, static_cast<std::int64_t>(bytes_.size()));
    EXPECT_EQ(job.SystemFileSha256, Sha256Hex(bytes_));
    EXPECT_EQ(job.SeriesCode, sample_.SeriesCode);
    EXPECT_EQ(job.PlcAddress, sample_.PlcAddress);
    EXPECT_EQ(job.LowVerAddress, sample_.LowVerAddress);
    EXPECT_EQ(job.HighVerAddress, sample_.HighVerAddress);
    EXPECT_EQ(job.FileStartAddress, sample_.FileStartAddress);
    EXPECT_EQ(job.FileEndAddress, sample_.FileEndAddress);
    // The mode of a job that did not ask for Factory; with Factory set it is 0, as
    // AnotherFileGivesTheStationItsOwnChoicesBack shows.
    EXPECT_EQ(job.DownMode, 1);
    EXPECT_TRUE(job.Fast);
    EXPECT_TRUE(job.Verify);
    // Options a parameter block makes read-only are said, not taken.
    MakeRequest withPlc;
    withPlc.PlcAddress = "1000";
    const MakeResult withOptions = Make(withPlc);
    ASSERT_TRUE(withOptions.Job);
    // The block's address stays although "1000" was asked for. The job is still made, and the
    // single note names the option that had no effect.
    EXPECT_EQ(withOptions.Job->PlcAddress, sample_.PlcAddress);
    ASSERT_EQ(withOptions.Notes.size(), 1u);
    EXPECT_NE(withOptions.Notes[0].find("--plc-address"), std::string::npos);
}

// Covers the whole way of an identity source: MakeJob checks it and writes it into the job, and
// LoadIdentityRange opens it again at the station, where a list may have changed or gone missing
// in the meantime.
TEST_F(StationRunTest, AnIdentitySourceGoesIntoTheJobForBootModeSeriesOnly) {
    identity::IdentitySource counter;
    counter.TemplateText = "CAFE00{counter:8:bcd}{check}";
    counter.First = 1;
    counter.Last = 5000;
    MakeRequest withCounter;
    withCounter.Factory = true;
    withCounter.Identity = counter;
    MakeResult made = Make(withCounter);
    ASSERT_TRUE(made.Job) << made.Error;
    ASSERT_TRUE(made.Job->Identity);
    EXPECT_EQ(made.Job->Identity->Last, 5000u);
    ASSERT_EQ(WriteJobFile(job_, *made.Job), "");
    std::string why;
    // First and Last both belong to the range: 1 to 5000 gives 5000 values.
    EXPECT_EQ(LoadIdentityRange(job_, *made.Job, &why)->Count(), 5000u);
    // The template leaves eight decimal digits for the counter, which end at 99999999. This number
    // is one more and needs nine, so the range is refused when the job is made and not in the
    // middle of a batch.
    counter.Last = 100000000;
    withCounter.Identity = counter;
    EXPECT_NE(Make(withCounter).Error.find("does not fit"), std::string::npos);

    // A list: its name and SHA-256 go into the job, and a changed list is refused at the station.
    const std::string listText = "0011223344556677\n8899AABBCCDDEEFF\n";
    test::WriteText(dir_.path() / "batch7.txt", listText);
    identity::IdentitySource list;
    list.Kind = identity::SourceKind::List;
    list.ListFile = (dir_.path() / "batch7.txt").string();
    MakeRequest withList;
    withList.Identity = list;
    made = Make(withList);
    ASSERT_TRUE(made.Job) << made.Error;
    // The request named the list by its full path, but the job keeps only the file name.
    // LoadIdentityRange is given job_ to find the list in the job's folder.
    EXPECT_EQ(made.Job->Identity->ListFile, "batch7.txt");
    EXPECT_EQ(made.Job->Identity->ListSha256, identity::Sha256Hex(listText));
    ASSERT_TRUE(LoadIdentityRange(job_, *made.Job, &why)) << why;
    // The two released lines stay as they were and the added one has the same form. The list is
    // refused all the same, because the digest covers the whole file.
    test::WriteText(dir_.path() / "batch7.txt", listText + "0011223344556678\n");
    EXPECT_FALSE(LoadIdentityRange(job_, *made.Job, &why));
    EXPECT_NE(why.find("deliver the list that was released"), std::string::npos) << why;
    std::filesystem::remove(dir_.path() / "batch7.txt");
    EXPECT_FALSE(LoadIdentityRange(job_, *made.Job, &why));
    EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
    // A list elsewhere, and a list that is no list, are refused.
    std::filesystem::create_directory(dir_.path() / "lists");
    test::WriteText(dir_.path() / "lists" / "batch8.txt", listText);
    // The same good content in a subfolder, so only the place can be the reason for the refusal.
    list.ListFile = (dir_.path() / "lists" / "batch8.txt").string();
    withList.Identity = list;
    EXPECT_NE(Make(withList).Error.find("next to the system file"), std::string::npos);
    // Four digits where the lines of the accepted list have sixteen. The error must say which line
    // is wrong.
    test::WriteText(dir_.path() / "bad.txt", "0011\n");
    list.ListFile = (dir_.path() / "bad.txt").string();
    withList.Identity = list;
    EXPECT_NE(Make(withList).Error.find("line 1"), std::string::npos);

    // A QZ6/QZ8 job has no identity page to write.
    samples::SampleJob qz6 = samples::MinimalSample(3);
    samples::WriteFile(dir_.path() / qz6.Name, samples::BuildSystemFile(qz6));
    MakeRequest forQz6;
    forQz6.SystemFile = dir_.path() / qz6.Name;
    forQz6.Identity = counter;
    // Last is still 100000000 from the case above. With 10 the counter fits its template again, so
    // the refusal can only be about the series.
    counter.Last = 10;
    forQz6.Identity = counter;
    EXPECT_NE(Make(forQz6).Error.find("QZ6/QZ8 controller has no identity page"), std::string::npos)
        << Make(forQz6).Error;
}

// Makes one request that passes, then spoils one field at a time and expects the very text the
// dialog would show from the English language file.
TEST_F(StationRunTest, AJobTheDialogWouldRefuseIsRefusedWithItsMessage) {
    samples::SampleJob plain = sample_;
    // Without a parameter block the series and addresses must come from the request. With a block
    // they would be noted and left aside, and the wrong values below would never be checked.
    plain.WithBlock = false;
    plain.Name = "plain.sys";
    samples::WriteFile(dir_.path() / plain.Name, samples::BuildSystemFile(plain));
    const ComFrmTexts t =
        ComFrmReadLanguageInitFile(Language(dir_.path(), std::string(kEnglishLanguageFile)));
    const auto hex = [](std::int32_t v) { return Hex(static_cast<std::uint32_t>(v)); };
    MakeRequest good;
    good.SystemFile = dir_.path() / plain.Name;
    good.SeriesIndex = 1;
    good.PlcAddress = hex(plain.PlcAddress);
    good.LowVer = hex(plain.LowVerAddress);
    good.HighVer = hex(plain.HighVerAddress);
    good.Start = hex(plain.FileStartAddress);
    good.End = hex(plain.FileEndAddress);
    // The baseline has to succeed first; otherwise a refusal below could have another cause than
    // the one change made.
    ASSERT_TRUE(Make(good).Job) << Make(good).Error;

    struct Case {
        const char* Name;
        std::function<void(MakeRequest&)> Change;
        std::string Message;
    };
    // FFFFE stops one short of FFFFF, and FE001 lies one past FE000. "0xFE000" fails for its
    // prefix, as the fields take bare hexadecimal digits. The last case leaves the addresses alone
    // and changes only the series they are judged by.
    const std::vector<Case> cases = {
        {"end not on a page end", [](MakeRequest& r) { r.End = "FFFFE"; }, t.FileEndAddressForamte},
        {"PLC address not on a page", [](MakeRequest& r) { r.PlcAddress = "FE001"; },
         t.DownLoadFormate},
        {"no hexadecimal", [](MakeRequest& r) { r.Start = "0xFE000"; }, t.FileStartAddressErr},
        {"other series: its ID page is elsewhere", [](MakeRequest& r) { r.SeriesIndex = 0; },
         t.DownLoadParameterError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case changes its own copy, so good stays valid for the next one and for the check
        // after the loop.
        MakeRequest request = good;
        c.Change(request);
        const MakeResult made = Make(request);
        EXPECT_FALSE(made.Job);
        EXPECT_EQ(made.Error, c.Message);
    }
    // Without the installation's ID code a QZ2 job is refused as the dialog refuses it.
    test::WriteText(dir_.path() / std::string(kSettingsFileName), "[Language]\nLanguage=english\n");
    // The settings file now holds nothing but the language, so the same request that passed above
    // fails for the missing ID code.
    EXPECT_EQ(Make(good).Error, t.ExpectedIdCodeMissing);
    // A job must lie next to its system file.
    std::filesystem::create_directory(dir_.path() / "out");
    // The folder exists and the system file is the usual one, so only the place of the output is
    // wrong. The ID code is still missing from the settings, yet the message expected is the one
    // about the place.
    MakeRequest elsewhere;
    elsewhere.Output = dir_.path() / "out" / "line.qzjob";
    EXPECT_NE(Make(elsewhere).Error.find("next to"), std::string::npos);
}

// Runs the same job and system file through both kinds of station. What a locked station refuses,
// an unlocked one opens, with a warning in the log if the job is unsigned or signed by a key it
// does not trust. A plain system file opens there without any warning.
TEST_F(StationRunTest, WhatALockedAndAnUnlockedStationOpen) {
    ASSERT_TRUE(test::MakeKeyPair(dir_.path(), "release"));
    ASSERT_TRUE(test::MakeKeyPair(dir_.path(), "stranger"));
    TrustKey("release", stationFolder_ / kTrustedKeysFolder);
    MakeAndWrite();
    // Read here directly because the table of cases needs the texts before the first session
    // exists.
    const FrmMainTexts t =
        FrmMainReadLanguageInitFile(Language(dir_.path(), std::string(kEnglishLanguageFile)));

    struct Case {
        const char* Name;
        bool Locked;
        const char* SignedBy;  // null: unsigned
        bool PlainFile;
        std::string Refusal;  // empty: opened
        std::string Warning;  // a line of the log
    };
    const std::vector<Case> cases = {
        {"locked, trusted", true, "release", false, "", ""},
        {"locked, unsigned", true, nullptr, false, t.JobUnsignedRefused + job_.string(), ""},
        {"locked, stranger", true, "stranger", false, t.JobKeyNotTrusted, ""},
        {"locked, plain file", true, nullptr, true, t.SysFileNeedsJob + sys_.string(), ""},
        {"unlocked, unsigned", false, nullptr, false, "", t.JobUnsignedWarning + job_.string()},
        {"unlocked, stranger", false, "stranger", false, "", t.JobKeyNotTrustedWarning},
        {"unlocked, plain file", false, nullptr, true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Lock and signature of the case before must both go, or an unlocked case would run locked
        // and an unsigned one would find an old signature. The signature is a file of its own, so
        // the job file can stay.
        std::filesystem::remove(stationFolder_ / kStationFileName);
        if (c.Locked) Lock();
        std::filesystem::remove(SignaturePath(job_));
        if (c.SignedBy) {
            ASSERT_TRUE(test::SignFile(dir_.path(), c.SignedBy, job_, "QA ok"));
        }

        Recorder prompter;
        const auto session = StartedSession(prompter);
        std::string log;
        session->log.SetOnMessage([&](std::string_view m) { log += m; });
        const StationPolicy station = LoadStationPolicy(DefaultStationPaths());
        OpenForStation(*session, c.PlainFile ? sys_.string() : job_.string(), station, prompter);
        if (!c.Refusal.empty()) {
            ASSERT_EQ(prompter.shown.size(), 1u);
            // Only the beginning is compared, since a refusal may go on with details such as the
            // key.
            EXPECT_EQ(prompter.shown[0].substr(0, c.Refusal.size()), c.Refusal);
            EXPECT_FALSE(session->status.FileUsable);
            EXPECT_FALSE(session->released);
            continue;
        }
        EXPECT_TRUE(prompter.shown.empty()) << prompter.shown.front();
        EXPECT_TRUE(session->status.FileUsable);
        // A release is attached to any job that opens, signed or not; a plain system file is
        // usable but has none.
        EXPECT_EQ(session->released.has_value(), !c.PlainFile);
        if (!c.Warning.empty()) {
            const auto at = log.find(c.Warning);
            EXPECT_NE(at, std::string::npos) << log;
            // The search goes on one character after the warning just found, so it cannot match
            // that one again and fails only on a further warning.
            EXPECT_EQ(log.find("Warning", at + 1), std::string::npos) << "one warning line";
        } else {
            EXPECT_EQ(log.find("Warning"), std::string::npos) << log;
        }
        // Wrapped in a string because comparing two const char* would compare addresses, not
        // letters.
        if (c.SignedBy && std::string(c.SignedBy) == "release") {
            EXPECT_TRUE(session->released->SignatureTrusted);
            EXPECT_EQ(session->released->TrustedComment, "QA ok");
            EXPECT_NE(log.find(t.JobSignedBy + session->released->SignerKeyId + " (QA ok)"),
                      std::string::npos)
                << log;
        }
    }
}

// A job brings its own mode and boxes into the session. These must not stick when another file is
// opened, or a factory job would change how the next file is loaded.
TEST_F(StationRunTest, AnotherFileGivesTheStationItsOwnChoicesBack) {
    MakeRequest factory;
    factory.Factory = true;
    factory.Fast = true;
    const MakeResult first = Make(factory);
    ASSERT_TRUE(first.Job) << first.Error;
    ASSERT_EQ(WriteJobFile(job_, *first.Job), "");
    const auto second = dir_.path() / "normal.qzjob";
    const MakeResult normal = Make(MakeRequest{});
    ASSERT_TRUE(normal.Job) << normal.Error;
    ASSERT_EQ(WriteJobFile(second, *normal.Job), "");

    Recorder prompter;
    auto session = StartedSession(prompter);
    // The station's own choices before any file is opened; the checks further down expect to get
    // back to exactly these.
    ASSERT_EQ(session->job.DownMode, 1);
    ASSERT_FALSE(session->job.FastLink);
    const StationPolicy station = LoadStationPolicy(DefaultStationPaths());
    OpenForStation(*session, job_.string(), station, prompter);
    EXPECT_EQ(session->job.DownMode, 0);
    EXPECT_TRUE(session->dialog.FastLink);
    EXPECT_EQ(session->LastFileName, job_.string());
    // One job after the other, then a plain file: the station's mode and boxes each time.
    OpenForStation(*session, second.string(), station, prompter);
    EXPECT_EQ(session->job.DownMode, 1);
    EXPECT_FALSE(session->dialog.FastLink);
    // The factory job is opened once more so that the plain file after it has something to undo.
    // Going on from the normal job would prove nothing, as its mode equals the station's.
    OpenForStation(*session, job_.string(), station, prompter);
    OpenForStation(*session, sys_.string(), station, prompter);
    EXPECT_TRUE(prompter.shown.empty()) << prompter.shown.front();
    EXPECT_FALSE(session->released);
    EXPECT_EQ(session->job.DownMode, 1);
    EXPECT_FALSE(session->dialog.FastLink);
    // After a plain file the choices are the user's again, so the boxes must not stay locked.
    EXPECT_TRUE(session->dialog.SwitchesEnabled);
}

TEST_F(StationRunTest, TheSystemFileIsCheckedAtEveryStart) {
    MakeAndWrite();
    Recorder prompter;
    auto session = StartedSession(prompter);
    OpenForStation(*session, job_.string(), LoadStationPolicy(DefaultStationPaths()), prompter);
    ASSERT_TRUE(session->released);
    SelectPort(*session, 0);
    ASSERT_TRUE(PressOK(*session, prompter)) << prompter.shown.front();
    // An empty result means the file on disk has the released digest; otherwise the result is the
    // text to show.
    EXPECT_FALSE(CheckReleasedImage(*session));

    const FrmMainTexts& t = session->frmMain;
    const std::string released = Sha256Hex(bytes_);
    std::vector<std::uint8_t> changed = bytes_;
    // Flips a single bit, so the file keeps its size and only the digest can give it away.
    changed[0x123] ^= 0x80;
    samples::WriteFile(sys_, changed);
    const auto mismatch = CheckReleasedImage(*session);
    ASSERT_TRUE(mismatch);
    // The message names the file and then both digests, the released one and the one found, so the
    // two can be compared by eye.
    EXPECT_EQ(*mismatch, t.JobImageMismatch + sys_.string() + "\n" + t.JobHashExpected + released +
                             "\n" + t.JobHashFound + Sha256Hex(changed));

    // The bytes a run read at its start are judged alike.
    EXPECT_FALSE(CheckReleasedImage(*session, bytes_));
    // The changed bytes are on disk during both calls, yet bytes_ passes and changed fails: this
    // form judges the bytes it is handed and not the file.
    EXPECT_EQ(CheckReleasedImage(*session, changed), mismatch);
    // A snapshot that could not be read refuses the run, even with the file whole on disk: the
    // check never reads the file a second time.
    samples::WriteFile(sys_, bytes_);
    const auto unread = qz::CheckRunSnapshot(*session, nullptr);
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->rfind(t.JobImageMissing + sys_.string(), 0), 0u) << *unread;
    samples::WriteFile(sys_, changed);

    std::filesystem::remove(sys_);
    const auto missing = CheckReleasedImage(*session);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->substr(0, t.JobImageMissing.size() + sys_.string().size()),
              t.JobImageMissing + sys_.string());
    // With no file there is no digest to report as found, but the expected one is still given, so
    // the right file can be looked for.
    EXPECT_NE(missing->find(t.JobHashExpected + released), std::string::npos);

    RunRecord record;
    // The record is filled from the release held in the session, so it works although the system
    // file has just been removed.
    qz::NameReleaseInRecord(*session, record);
    EXPECT_EQ(record.JobName, "Line 3");
    EXPECT_EQ(record.JobVersion, "4.2");
    // The digest of the job file itself, not of the system file it names.
    EXPECT_EQ(record.JobSha256, Sha256Hex(test::ReadBytes(job_)));
    // The job was never signed, so there is no key to name.
    EXPECT_TRUE(record.JobKeyId.empty());
}

}  // namespace
}  // namespace qz::release
