/*
 * Judges the dialog's texts together with the system file and answers with the first rule broken,
 * or with an empty result when none is. CheckDialog runs from cheap to costly: blank fields,
 * number conversion, page bounds, then offsets against the image, the ID page and the version
 * bytes read from the file. Converted values go straight into the job, so a refusal can leave it
 * partly updated. A refusal is a pointer to a member of the text set, from which the message, the
 * key's name and the dialog field to blame are each derived later.
 */
#include "ParameterChecks.h"

#include <utility>

#include "config/HexNumber.h"

namespace qz {

namespace {

// Only spaces count as blank, and an empty text does too; a tab goes on to the number conversion.
bool IsBlank(std::string_view text) {
    return text.find_first_not_of(' ') == std::string_view::npos;
}

// The key selects a text without reading it, so the language is chosen only when Message gets its
// text set.
CheckResult Refuse(std::string ComFrmTexts::*key) {
    CheckResult result;
    result.Key = key;
    return result;
}

CheckResult RefuseWith(std::string ComFrmTexts::*key, std::string detail) {
    CheckResult result;
    result.Key = key;
    result.Detail = std::move(detail);
    return result;
}

// The reason is left out for a file that is not regular, since that text already says what is
// wrong; otherwise it follows the path on a line of its own.
CheckResult CannotRead(const SystemFileReader& file, const std::string& path,
                       const std::string& reason) {
    if (file.NotRegular()) return RefuseWith(&ComFrmTexts::SysFileNotRegular, path);
    return RefuseWith(&ComFrmTexts::SysFileCannotOpen, path + "\n" + reason);
}

// The least range the checks accept is one page: start xx00, end xxFF, start below end.
constexpr std::uint64_t kLeastImage = 0x100;

// Parses one field into its job value; false when it is not a hexadecimal number.
bool ParseInto(const std::string& text, std::int32_t& value) {
    // Stored before it is tested, so a refused text leaves -1 in the job field.
    value = HexTextToLong(text);
    return value != -1;
}

}  // namespace

// An empty text is 0, so callers for whom a blank is an error test for it first. The limit keeps
// the result inside a signed 32-bit value and leaves -1 free as the mark of failure: "0000000100"
// gives 256, "80000000" gives -1.
std::int32_t HexTextToLong(std::string_view text) {
    if (text.empty()) return 0;
    // Leading zeros keep the value small, so only the value itself limits the length.
    const HexNumber number = ParseHexNumber(text, 0x7FFFFFFF);
    return number ? static_cast<std::int32_t>(number.Value) : -1;
}

// The caption and message lists expand to one comparison per text, because a member pointer cannot
// be a switch label. A text added to a list gets its name here without further work; a null key
// matches none and gives an empty name.
std::string_view ComFrmKeyName(std::string ComFrmTexts::*key) {
#define QZ_KEY_NAME(field, name) \
    if (key == &ComFrmTexts::field) return name;
    QZ_COMFRM_CAPTIONS(QZ_KEY_NAME)
    QZ_COMFRM_MESSAGES(QZ_KEY_NAME)
    QZ_COMFRM_MAIN_MESSAGES(QZ_KEY_NAME)
#undef QZ_KEY_NAME
    return {};
}

// Refusals that concern the file or the ID code rather than one input, such as SysFileTooShort or
// ExpectedIdCodeMissing, have no row and give None. A new refusal about a field needs a row here,
// or no field is named for it.
DialogField RefusedField(std::string ComFrmTexts::*key) {
    using T = ComFrmTexts;
    struct Entry {
        std::string T::*Key;
        DialogField Field;
    };
    static const Entry kFields[] = {
        {&T::AddressCannotNull, DialogField::PlcAddress},
        {&T::PLCDownLoadAddressErr, DialogField::PlcAddress},
        {&T::DownLoadFormate, DialogField::PlcAddress},
        {&T::FileLenthSmall, DialogField::PlcAddress},
        {&T::LowVerCannotNull, DialogField::LowVer},
        {&T::LowerVerAddressErr, DialogField::LowVer},
        {&T::LowVerAddressOverFileLenth, DialogField::LowVer},
        {&T::LowVerMustLowerHighVer, DialogField::LowVer},
        {&T::HighVerCannotNull, DialogField::HighVer},
        {&T::HighVerAddressErr, DialogField::HighVer},
        {&T::HighVerAddressOverFileLenth, DialogField::HighVer},
        {&T::StartAddressCannotNull, DialogField::FileStart},
        {&T::FileStartAddressErr, DialogField::FileStart},
        {&T::FileStartAddressForamte, DialogField::FileStart},
        {&T::StartAddressOverFileLenth, DialogField::FileStart},
        {&T::EndAddressCannotNull, DialogField::FileEnd},
        {&T::FileEndAddressErr, DialogField::FileEnd},
        {&T::FileEndAddressForamte, DialogField::FileEnd},
        {&T::EndMustBigStart, DialogField::FileEnd},
        {&T::EndAddressOverFileLenth, DialogField::FileEnd},
        {&T::DownLoadBytesOverFileLenth, DialogField::FileEnd},
        {&T::PleaseSertSeries, DialogField::Series},
        {&T::SetDownLoadParameter, DialogField::Port},
    };
    for (const Entry& entry : kFields) {
        if (key != nullptr && entry.Key == key) return entry.Field;
    }
    return DialogField::None;
}

std::string_view CheckResult::KeyName() const {
    return Key ? ComFrmKeyName(Key) : "";
}

// Detail follows the text with nothing in between, so any separator has to be part of one of the
// two.
std::string CheckResult::Message(const ComFrmTexts& texts) const {
    if (!Key) return {};
    return texts.*Key + Detail;
}

// The series, the file name and ParamsFromFile are taken from the job, not from the fields, so
// they must be set before the call. With several errors present, the order of the tests decides
// which one is reported.
CheckResult CheckDialog(const DialogState& fields, Job& job,
                        const std::optional<IdCode>& expectedId, std::string_view settingsProblem) {
    // All five blank tests come before the first conversion: HexTextToLong would take an empty
    // text as 0, and a blank field thus leaves the job untouched.
    if (IsBlank(fields.PlcAddressText)) return Refuse(&ComFrmTexts::AddressCannotNull);
    if (IsBlank(fields.LowVerText)) return Refuse(&ComFrmTexts::LowVerCannotNull);
    if (IsBlank(fields.HighVerText)) return Refuse(&ComFrmTexts::HighVerCannotNull);
    if (IsBlank(fields.FileStartText)) return Refuse(&ComFrmTexts::StartAddressCannotNull);
    if (IsBlank(fields.FileEndText)) return Refuse(&ComFrmTexts::EndAddressCannotNull);

    if (!ParseInto(fields.PlcAddressText, job.PlcAddress)) {
        return Refuse(&ComFrmTexts::PLCDownLoadAddressErr);
    }
    if (!ParseInto(fields.LowVerText, job.LowVerAddress)) {
        return Refuse(&ComFrmTexts::LowerVerAddressErr);
    }
    if (!ParseInto(fields.HighVerText, job.HighVerAddress)) {
        return Refuse(&ComFrmTexts::HighVerAddressErr);
    }
    if (!ParseInto(fields.FileStartText, job.FileStartAddress)) {
        return Refuse(&ComFrmTexts::FileStartAddressErr);
    }
    if (!ParseInto(fields.FileEndText, job.FileEndAddress)) {
        return Refuse(&ComFrmTexts::FileEndAddressErr);
    }

    // A file that cannot hold even one page is refused as such, not for whatever values the
    // fields hold; a file that cannot be opened is reported where the file is read below.
    SystemFileReader file;
    // The reader stays open for the later steps. If opening or reading the layout fails here,
    // nothing is said yet, and the value checks come first.
    if (file.Open(job.DownloadFileName)) {
        const auto layout = file.Layout();
        if (layout && layout->ImageLength() < kLeastImage) {
            return RefuseWith(&ComFrmTexts::SysFileTooShort, job.DownloadFileName);
        }
    }

    // Flash is programmed in 256-byte pages: the range must start and end on page bounds.
    if ((job.PlcAddress & 0xFF) != 0) return Refuse(&ComFrmTexts::DownLoadFormate);
    if ((job.FileStartAddress & 0xFF) != 0) return Refuse(&ComFrmTexts::FileStartAddressForamte);
    // The end offset is inclusive, so it must end in FF: start 100 and end 2FF are two whole
    // pages.
    if ((job.FileEndAddress & 0xFF) != 0xFF) return Refuse(&ComFrmTexts::FileEndAddressForamte);
    if (job.FileStartAddress >= job.FileEndAddress) return Refuse(&ComFrmTexts::EndMustBigStart);
    // The flash address just past the last byte programmed, computed in 64 bits because two values
    // near 7FFFFFFF would overflow 32. With PLC address F000 and file range 0 to FFF it is 10000.
    const std::int64_t reach =
        static_cast<std::int64_t>(job.PlcAddress) +
        (static_cast<std::int64_t>(job.FileEndAddress) - job.FileStartAddress + 1);
    // After the page tests the sum is a multiple of 100 hex, so 10000 is refused and 10100 is the
    // least that passes.
    if (reach < 0x100FF) return Refuse(&ComFrmTexts::FileLenthSmall);

    // Tried again only if the first opening failed; this time the failure is reported.
    if (!file.IsOpen() && !file.Open(job.DownloadFileName)) {
        return CannotRead(file, job.DownloadFileName, file.ErrorText());
    }
    const auto layout = file.Layout();
    if (!layout) return CannotRead(file, job.DownloadFileName, file.ErrorText());
    // Every offset used must name a byte of the image: the block is not firmware, and one past
    // the last byte is no byte at all.
    const auto image = static_cast<std::int64_t>(layout->ImageLength());
    // An end past the image would catch this case as well; testing the start first puts the blame
    // on the right field. For an image of 1000 hex bytes the last valid offset is FFF.
    if (job.FileStartAddress >= image) return Refuse(&ComFrmTexts::StartAddressOverFileLenth);
    if (job.FileEndAddress >= image) {
        // Values from a block sit in read-only fields, so that case has a text of its own.
        return Refuse(job.ParamsFromFile ? &ComFrmTexts::DownLoadBytesOverFileLenth
                                         : &ComFrmTexts::EndAddressOverFileLenth);
    }
    // The version offsets need not lie on a page bound or inside the download range, only inside
    // the image.
    if (job.LowVerAddress >= image) return Refuse(&ComFrmTexts::LowVerAddressOverFileLenth);
    if (job.HighVerAddress >= image) return Refuse(&ComFrmTexts::HighVerAddressOverFileLenth);

    const bool bootMode = job.SeriesCode == 1 || job.SeriesCode == 2 || job.SeriesCode == 4;
    // Tested before the ID page, because CheckIDInDownLoadFile answers false for a missing code
    // just as for a wrong one.
    if (bootMode && !expectedId) {
        // The code may well be there, in a file that cannot be read.
        if (!settingsProblem.empty()) {
            return RefuseWith(&ComFrmTexts::SettingsUnreadable, std::string(settingsProblem));
        }
        return Refuse(&ComFrmTexts::ExpectedIdCodeMissing);
    }
    // The ID page is found through the job's mapping. For series 1 with PLC address 8000 and file
    // start 100, flash page FF00 lies at file offset FF00 - 8000 + 100 = 8000.
    if (!CheckIDInDownLoadFile(file, job, expectedId)) {
        // A false answer has two causes: an error text means the page could not be read, none
        // means the range or the code did not fit.
        if (!file.ErrorText().empty()) {
            return CannotRead(file, job.DownloadFileName, file.ErrorText());
        }
        return Refuse(&ComFrmTexts::DownLoadParameterError);
    }

    std::uint8_t low = 0;
    std::uint8_t high = 0;
    const auto gotLow = file.ReadAt(static_cast<std::uint64_t>(job.LowVerAddress), {&low, 1});
    const auto gotHigh = file.ReadAt(static_cast<std::uint64_t>(job.HighVerAddress), {&high, 1});
    // Comparing with a count of 1 refuses a failed read and one that delivers no byte. The latter
    // may carry no error text, hence the fixed reason below.
    if (gotLow != std::size_t{1} || gotHigh != std::size_t{1}) {
        return CannotRead(file, job.DownloadFileName,
                          file.ErrorText().empty() ? "unexpected end of file" : file.ErrorText());
    }
    // Set only when both bytes have arrived, so the job never gets one new version beside one old
    // one.
    job.FileLowVer = low;
    job.FileHighVer = high;
    file.Close();

    // Equal versions pass: 3 and 3 is accepted, 5 and 3 is refused.
    if (job.FileLowVer > job.FileHighVer) return Refuse(&ComFrmTexts::LowVerMustLowerHighVer);
    if (job.SeriesCode < 1 || job.SeriesCode > 4) return Refuse(&ComFrmTexts::PleaseSertSeries);
    bool anyPort = false;
    // One port switched on is enough, and several are allowed. As the last test, it is reported
    // only when the file and the addresses have passed.
    for (const bool on : fields.PortButtons) anyPort = anyPort || on;
    if (!anyPort) return Refuse(&ComFrmTexts::SetDownLoadParameter);
    return {};
}

}  // namespace qz
