// The job file's JSON: what is written reads back as itself, and a job that would make a station
// program something else than what was released is refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release/JobFile.h"

namespace qz::release {
namespace {

// A valid job without an identity source. The refusal tests change one field of it at a time, so
// it must stay acceptable as it stands, or their reasons would no longer come from the changed
// field.
JobFile SampleJob() {
    JobFile job;
    job.Name = "Line 3 firmware";
    job.Version = "4.2-rc1";
    job.SystemFile = "QZ2 main.sys";
    job.SystemFileSize = 1048621;
    job.SystemFileSha256 = std::string(64, 'a');
    job.SeriesCode = 2;
    // Equal to the file's start address below; the range up to 0xFFFFF covers 0x2000 bytes.
    job.PlcAddress = 0xFE000;
    job.LowVerAddress = 0x100;
    job.HighVerAddress = 0x101;
    job.FileStartAddress = 0xFE000;
    job.FileEndAddress = 0xFFFFF;
    job.DownMode = 0;
    job.Fast = true;
    job.Verify = false;
    job.MadeUtc = "2026-12-21T13:09:53.120Z";
    job.MadeOnHost = "release-pc";
    return job;
}

TEST(JobFileTest, WrittenJobReadsBackAsItself) {
    const JobFile job = SampleJob();
    const std::string text = JobFileJson(job);
    std::string why;
    const auto back = ParseJobFile(text, &why);
    ASSERT_TRUE(back) << why;
    // Comparing the two texts covers each field that is written without naming it. The checks
    // below add fields that the text holds in another form: series code 2 is written as "QZ2",
    // mode 0 as "factory" and the address as hex text.
    EXPECT_EQ(JobFileJson(*back), text);
    EXPECT_EQ(back->SeriesCode, 2);
    EXPECT_EQ(back->PlcAddress, 0xFE000);
    EXPECT_EQ(back->DownMode, 0);
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["plc_address"], "0xFE000");
    EXPECT_EQ(j["series"], "QZ2");
    EXPECT_EQ(j["download_mode"], "factory");
    EXPECT_FALSE(j.contains("id_code"));
}

TEST(JobFileTest, JobsThatNameSomethingElseAreRefused) {
    struct Case {
        const char* Field;
        nlohmann::json Value;  // null: the field is removed
        const char* Reason;
    };
    // Each row spoils one field. Among the addresses, "FE000" lacks its 0x, 0x80000000 is one
    // above the largest signed 32-bit number, and "0x-1" has a sign behind the prefix. A number
    // given as text, or 1 in place of true, is refused rather than converted.
    const std::vector<Case> cases = {
        {"system_file", "../QZ2.sys", "file name in the job's folder"},
        {"system_file", "/srv/QZ2.sys", "file name in the job's folder"},
        {"system_file", "sub/QZ2.sys", "file name in the job's folder"},
        {"system_file", "..", "file name in the job's folder"},
        {"system_file", "", "file name in the job's folder"},
        {"system_file_sha256", std::string(64, 'A'), "SHA-256"},
        {"system_file_sha256", std::string(63, 'a'), "SHA-256"},
        {"system_file_size", -1, "size is negative"},
        {"system_file_size", "1048621", "system_file_size"},
        {"series", "QZ9", "unknown series"},
        {"plc_address", "FE000", "no address"},
        {"plc_address", "0x80000000", "no address"},
        {"file_end", "0x-1", "no address"},
        {"download_mode", "fast", "unknown download mode"},
        {"fast", 1, "fast"},
        {"format", "qzjob-2", "format"},
        {"name", "", "no name"},
        {"version", nullptr, "\"version\" is missing"},
        {"system_file_sha256", nullptr, "\"system_file_sha256\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + " = " + c.Value.dump());
        // Starts again from the valid job, so the changes of earlier rows do not add up.
        nlohmann::json j = nlohmann::json::parse(JobFileJson(SampleJob()));
        // A null value removes the key; it is not written as a JSON null.
        if (c.Value.is_null())
            j.erase(c.Field);
        else
            j[c.Field] = c.Value;
        std::string why;
        EXPECT_FALSE(ParseJobFile(j.dump(), &why));
        // The reason is checked as well as the refusal, since a job refused for some other fault
        // would hide that this check is gone.
        EXPECT_NE(why.find(c.Reason), std::string::npos) << why;
    }
    std::string why;
    // Valid JSON that is no object, then JSON that is cut off: both must come back as a refusal,
    // not as an exception.
    EXPECT_FALSE(ParseJobFile("[1, 2]", &why));
    EXPECT_FALSE(ParseJobFile("{\"format\": ", &why));
}

TEST(JobFileTest, IdentitySourceReadsBackAndIsCheckedAsMakeChecksIt) {
    JobFile counter = SampleJob();
    // Needed for any job with an identity source; the row below that sets verify to false is
    // refused.
    counter.Verify = true;
    identity::IdentitySource id;
    // Makes the 16 hex digits of an identity: 6 fixed ones, 8 from the counter and 2 from the
    // check. The shorter template among the cases below has only 4 + 8 = 12 and is refused.
    id.TemplateText = "CAFE00{counter:8:bcd}{check}";
    id.First = 1;
    // The largest number that 8 decimal digits hold; 100000000 needs a ninth and is refused below.
    id.Last = 99999999;
    id.Step = 1;
    id.Policy = identity::FailPolicy::Reuse;
    counter.Identity = id;
    JobFile list = SampleJob();
    list.Verify = true;
    identity::IdentitySource l;
    // The counter job leaves Kind at its default, which is written as "counter"; a list has to be
    // chosen.
    l.Kind = identity::SourceKind::List;
    l.ListFile = "batch7.txt";
    l.ListSha256 = std::string(64, 'b');
    list.Identity = l;
    for (const JobFile& job : {counter, list}) {
        const std::string text = JobFileJson(job);
        std::string why;
        const auto back = ParseJobFile(text, &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(JobFileJson(*back), text);
        ASSERT_TRUE(back->Identity);
    }
    const auto j = nlohmann::json::parse(JobFileJson(counter));
    EXPECT_EQ(j["identity_source"], "counter");
    EXPECT_EQ(j["identity_last"], 99999999);
    EXPECT_EQ(j["identity_policy"], "reuse");
    // A job without a source writes none of the fields.
    EXPECT_EQ(JobFileJson(SampleJob()).find("identity"), std::string::npos);

    struct Case {
        // Points at counter or list above, whichever has the field to be spoiled; both outlive the
        // cases.
        const JobFile* Job;
        const char* Field;
        nlohmann::json Value;
        const char* Reason;
    };
    // Besides single bad values, some rows break rules between fields: a source needs a series
    // with an identity page and a job that verifies. The policy is required for a list too, not
    // only for a counter.
    const std::vector<Case> cases = {
        {&counter, "identity_source", "serial", "unknown identity source"},
        {&counter, "identity_policy", "keep", "burn or reuse"},
        {&counter, "identity_template", "CAFE{counter:8:bcd}", "needs 16"},
        {&counter, "identity_last", 100000000, "does not fit"},
        {&counter, "identity_first", -1, "identity_first"},
        {&counter, "identity_step", 0, "step"},
        {&counter, "series", "QZ6/QZ8", "no identity page"},
        {&counter, "verify", false, "read back right"},
        {&list, "identity_list_file", "../batch7.txt", "file name in the job's folder"},
        {&list, "identity_list_sha256", "abc", "SHA-256"},
        {&list, "identity_policy", nullptr, "\"identity_policy\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + " = " + c.Value.dump());
        nlohmann::json changed = nlohmann::json::parse(JobFileJson(*c.Job));
        if (c.Value.is_null())
            changed.erase(c.Field);
        else
            changed[c.Field] = c.Value;
        std::string why;
        EXPECT_FALSE(ParseJobFile(changed.dump(), &why));
        EXPECT_NE(why.find(c.Reason), std::string::npos) << why;
    }
}

TEST(JobFileTest, NamesBesideTheJob) {
    // The ending is matched without regard to case, and it must be the last one: a signature's
    // name only contains it. A bare "qzjob" has no ending at all.
    EXPECT_TRUE(IsJobFileName("/srv/line3.QZJOB"));
    EXPECT_FALSE(IsJobFileName("/srv/line3.qzjob.minisig"));
    EXPECT_FALSE(IsJobFileName("qzjob"));
    JobFile job = SampleJob();
    // The system file is looked up in the job file's own folder, which is why the parser accepts
    // only a plain file name there.
    EXPECT_EQ(SystemFilePath("/srv/jobs/line3.qzjob", job), "/srv/jobs/QZ2 main.sys");
    // The suffix is added behind the full name rather than replacing .qzjob, so IsJobFileName does
    // not take a signature for a job.
    EXPECT_EQ(SignaturePath("/srv/jobs/line3.qzjob"), "/srv/jobs/line3.qzjob.minisig");
}

}  // namespace
}  // namespace qz::release
