// minisign signatures of a job file, made by minisign itself and checked here: both algorithms,
// and every way a signature can be made not to fit its job.
#include <gtest/gtest.h>

#include <QByteArray>
#include <functional>
#include <sstream>

#include "release/StationPolicy.h"
#include "support/MinisignTool.h"
#include "support/TestFiles.h"

namespace qz::release {
namespace {

using Lines = std::vector<std::string>;

// std::getline drops the newline, and a newline at the very end yields no empty last element, so a
// signature file of four lines gives exactly four entries, indexed 0 to 3.
Lines SplitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Ends every line with a newline, the last one too, so text that ends in a newline comes back
// unchanged after SplitLines.
std::string JoinLines(const Lines& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Qt's default decoding skips characters outside the base64 alphabet instead of failing, so this
// reports no error for a bad line.
QByteArray Decode(const std::string& line) {
    return QByteArray::fromBase64(QByteArray::fromStdString(line));
}
std::string Encode(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

// A view without a copy: the text must outlive the span. The tests pass a member or a local that
// lives past the check.
std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The key pairs are made once and shared by the tests; the job file and its signature are reset
// for each test.
class SignatureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        ASSERT_TRUE(test::MakeKeyPair(dir_->path(), "release")) << "minisign -G failed";
        ASSERT_TRUE(test::MakeKeyPair(dir_->path(), "other")) << "minisign -G failed";
    }
    // The null pointer lets a repeated suite start over with a fresh folder.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The folder outlives each test, so a signature left by an earlier one has to go, or the
    // unsigned case would find it. The file and jobText_ hold the same text, because minisign
    // signs the file while CheckSignature is handed the bytes.
    void SetUp() override {
        job_ = dir_->path() / "line.qzjob";
        jobText_ = "{\n  \"format\": \"qzjob-1\",\n  \"name\": \"Line 3\"\n}\n";
        test::WriteText(job_, jobText_);
        std::filesystem::remove(SignaturePath(job_));
    }

    // An ASSERT cannot be used in a function that returns a value, so a key that does not parse is
    // recorded as a failure and gives an empty list.
    static std::vector<TrustedKey> Keys(const std::string& name) {
        const std::filesystem::path file = dir_->path() / (name + ".pub");
        std::string why;
        const auto key = ParsePublicKey(test::ReadText(file), &why);
        EXPECT_TRUE(key) << why;
        if (!key) return {};
        return {{*key, file}};
    }
    // The key id minisign wrote into the public key's comment.
    static std::string PrintedKeyId(const std::string& name) {
        // The id is the last word of the first line: "... public key 5F1E52371B93D84E" gives
        // "5F1E52371B93D84E".
        const std::string first = SplitLines(test::ReadText(dir_->path() / (name + ".pub")))[0];
        return first.substr(first.rfind(' ') + 1);
    }

    Lines SignatureLines() const { return SplitLines(test::ReadText(SignaturePath(job_))); }
    void WriteSignature(const Lines& lines) const {
        test::WriteText(SignaturePath(job_), JoinLines(lines));
    }

    static test::TempDir* dir_;
    std::filesystem::path job_;
    std::string jobText_;
};

test::TempDir* SignatureTest::dir_ = nullptr;

TEST_F(SignatureTest, BothAlgorithmsOfMinisignAreTrustedWithTheirComment) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed, the file itself" : "ED, its BLAKE2b-512 hash");
        ASSERT_TRUE(test::SignFile(dir_->path(), "release", job_, "Line 3 v4.2 by QA", legacy));
        // Proves that the tool really used the intended algorithm; otherwise both passes could
        // test the same one.
        EXPECT_EQ(Decode(SignatureLines()[1]).left(2).toStdString(), legacy ? "Ed" : "ED");
        const SignatureCheck check = CheckSignature(job_, Bytes(jobText_), Keys("release"));
        EXPECT_EQ(check.State, SignatureState::Trusted) << check.Problem;
        // Compared with the text minisign printed, so the byte order and format of the id are
        // checked against the tool itself.
        EXPECT_EQ(check.KeyId, PrintedKeyId("release"));
        EXPECT_EQ(check.TrustedComment, "Line 3 v4.2 by QA");
        EXPECT_EQ(check.KeyFile, dir_->path() / "release.pub");
    }
}

TEST_F(SignatureTest, NoSignatureFileIsUnsigned) {
    const SignatureCheck check = CheckSignature(job_, Bytes(jobText_), Keys("release"));
    EXPECT_EQ(check.State, SignatureState::Unsigned);
    EXPECT_TRUE(check.KeyId.empty());
}

TEST_F(SignatureTest, ASignatureByAKeyThatIsNotTrustedNamesItsKey) {
    ASSERT_TRUE(test::SignFile(dir_->path(), "other", job_, "made elsewhere"));
    const SignatureCheck check = CheckSignature(job_, Bytes(jobText_), Keys("release"));
    EXPECT_EQ(check.State, SignatureState::UnknownKey);
    EXPECT_EQ(check.KeyId, PrintedKeyId("other"));
    // Without the signer's key the comment cannot be verified, so it is not handed on.
    EXPECT_TRUE(check.TrustedComment.empty());
}

TEST_F(SignatureTest, EveryChangeToTheJobOrItsSignatureIsCaught) {
    struct Case {
        const char* Name;
        std::function<void(std::string& job, Lines& sig)> Change;
        SignatureState State;
        const char* Problem;  // part of the reason; empty for none
    };
    const auto inSignature = [](Lines& sig, const std::function<void(QByteArray&)>& change) {
        QByteArray bytes = Decode(sig[1]);
        change(bytes);
        sig[1] = Encode(bytes);
    };
    // job[14] is the quote that opens "qzjob-1", which becomes '#'. Setting b[1] to 'd' turns "ED"
    // into "Ed", so a signature over the hash is checked against the file itself; this needs
    // SignFile to pre-hash when its last argument is left out.
    const std::vector<Case> cases = {
        {"a byte of the job", [](std::string& job, Lines&) { job[14] ^= 0x01; },
         SignatureState::Invalid, "not what was signed"},
        {"a byte of the signature",
         [&](std::string&, Lines& sig) { inSignature(sig, [](QByteArray& b) { b[40] ^= 0x10; }); },
         SignatureState::Invalid, "not what was signed"},
        {"the trusted comment",
         [](std::string&, Lines& sig) { sig[2] = "trusted comment: Line 3 v4.3 by QA"; },
         SignatureState::Invalid, "trusted comment"},
        {"a byte of the global signature",
         [](std::string&, Lines& sig) {
             QByteArray b = Decode(sig[3]);
             b[5] ^= 0x01;
             sig[3] = Encode(b);
         },
         SignatureState::Invalid, "trusted comment"},
        {"the pre-hashed algorithm taken for the plain one",
         [&](std::string&, Lines& sig) { inSignature(sig, [](QByteArray& b) { b[1] = 'd'; }); },
         SignatureState::Invalid, "not what was signed"},
        {"an unknown algorithm",
         [&](std::string&, Lines& sig) { inSignature(sig, [](QByteArray& b) { b[1] = 'X'; }); },
         SignatureState::Invalid, "unknown signature algorithm"},
        {"an unknown key id",
         [&](std::string&, Lines& sig) { inSignature(sig, [](QByteArray& b) { b[2] ^= 0x01; }); },
         SignatureState::UnknownKey, ""},
        {"a line missing", [](std::string&, Lines& sig) { sig.pop_back(); },
         SignatureState::Invalid, "not a minisign signature"},
        {"no base64", [](std::string&, Lines& sig) { sig[1] = "not*base64"; },
         SignatureState::Invalid, "not a minisign signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Signed anew for each case, since the case before left its altered signature on disk.
        ASSERT_TRUE(test::SignFile(dir_->path(), "release", job_, "Line 3 v4.2 by QA"));
        std::string job = jobText_;
        Lines sig = SignatureLines();
        c.Change(job, sig);
        WriteSignature(sig);
        // The altered job exists only in memory and the file on disk stays as signed, so the first
        // case passes only if the check uses the bytes it is given.
        const SignatureCheck check = CheckSignature(job_, Bytes(job), Keys("release"));
        EXPECT_EQ(check.State, c.State);
        // An empty Problem is found at position 0 of any text, so the unknown key id is decided by
        // its State.
        EXPECT_NE(check.Problem.find(c.Problem), std::string::npos) << check.Problem;
        EXPECT_TRUE(check.TrustedComment.empty()) << "a comment shown from a broken signature";
    }
}

TEST(PublicKeyTest, FilesThatAreNoEd25519KeyAreRefused) {
    std::string why;
    // The key of minisign's own format, with and without its comment line.
    const std::string line = "RWRO2JMbN1IeXz7enDW7EvA4O9HeZjxuMbBVBD4g5qV/uYVn8TofwM/z";
    const auto key = ParsePublicKey("untrusted comment: minisign public key\n" + line + "\n", &why);
    ASSERT_TRUE(key) << why;
    // The id is printed from its last byte to its first: in the next example the final 0x03 comes
    // out in front, as "3".
    EXPECT_EQ(KeyIdText(key->Id), "5F1E52371B93D84E");
    // minisign prints an id with a zero top byte without its leading zero.
    EXPECT_EQ(KeyIdText({0xB0, 0xDF, 0x2E, 0xF1, 0xBE, 0xD4, 0x04, 0x03}), "304D4BEF12EDFB0");
    EXPECT_TRUE(ParsePublicKey(line, &why));
    // In turn: nothing at all, a comment without a key, a key cut short at 40 characters, altered
    // algorithm letters, and two key lines where one is expected.
    for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"),
                                   line.substr(0, 40), "RX" + line.substr(2), line + "\n" + line}) {
        EXPECT_FALSE(ParsePublicKey(bad, &why)) << bad;
    }
}

}  // namespace
}  // namespace qz::release
