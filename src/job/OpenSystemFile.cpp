#include "OpenSystemFile.h"

#include "ParameterChecks.h"
#include "SystemFile.h"
#include "config/Text.h"

namespace qz {

namespace {

// The index counts from 0, so series 3 gives 2; a code outside 1 to 4 gives -1, no selection. Only
// the job is read, so callers put the new values there first.
void FillFields(Session& session) {
    const Job& job = session.job;
    DialogState& dialog = session.dialog;
    dialog.PlcAddressText = Hex(static_cast<std::uint32_t>(job.PlcAddress));
    dialog.LowVerText = Hex(static_cast<std::uint32_t>(job.LowVerAddress));
    dialog.HighVerText = Hex(static_cast<std::uint32_t>(job.HighVerAddress));
    dialog.FileStartText = Hex(static_cast<std::uint32_t>(job.FileStartAddress));
    dialog.FileEndText = Hex(static_cast<std::uint32_t>(job.FileEndAddress));
    dialog.SeriesIndex = (job.SeriesCode >= 1 && job.SeriesCode <= 4) ? job.SeriesCode - 1 : -1;
}

// Both commands that need an accepted file are closed until another file is opened.
void Refused(Session& session) {
    session.job.ParamsFromFile = false;
    session.status.FileUsable = false;
    session.status.Accepted = false;
    session.NotifyStateChanged();
}

// The dialog stores the address texts as typed, so they are read back by the dialog's own rule
// (leading zeros, however many, are no part of the number); anything else gives 0.
std::int32_t StoredHex(const Settings& settings, std::string_view section, std::string_view key) {
    // -1 marks a refused text and cannot be a real value, since HexTextToLong takes nothing above
    // 7FFFFFFF. An empty text already comes back as 0.
    const std::int32_t value = HexTextToLong(settings.ReadSetting(section, key));
    return value == -1 ? 0 : value;
}

// Each value is replaced, by 0 if its text is unusable, so none is left over from the file opened
// before.
void TakeStoredParameters(Session& session) {
    const Settings& settings = session.settings;
    Job& job = session.job;
    job.PlcAddress = StoredHex(settings, "PLC", "PlcAddress");
    job.LowVerAddress = StoredHex(settings, "PLC", "LowVerAddress");
    job.HighVerAddress = StoredHex(settings, "PLC", "HighVerAddress");
    job.FileStartAddress = StoredHex(settings, "FILE", "FileStartAddress");
    job.FileEndAddress = StoredHex(settings, "FILE", "FileEndAddress");
    // A number that converts but names no series, such as 7, ends as 0 just like a text that does
    // not convert.
    const auto series = ParseDecimalByte(settings.ReadSetting("PLC", "PlcSerial"));
    job.SeriesCode = (series && *series >= 1 && *series <= 4) ? *series : 0;
}

}  // namespace

void EnsureDialogCreated(Session& session) {
    // Later openings stop here, so the port buttons and check boxes keep their state;
    // OpenSystemFile refreshes the address texts and the series itself.
    if (session.dialog.Created) return;
    session.dialog.Created = true;
    session.dialog.PortButtons = session.job.ComOptionFlags;
    session.dialog.FastLink = session.job.FastLink;
    session.dialog.Verify = session.job.Verify;
    FillFields(session);
}

void OpenSystemFile(Session& session, const std::string& chosenName, Prompter& prompter) {
    Job& job = session.job;
    DropReleasedJob(session);
    session.LastFileName = chosenName;
    job.DownloadFileName = chosenName;
    if (chosenName.empty()) {
        prompter.ShowMessage(session.frmMain.FileNameCannotEmpty);
        session.status.Accepted = false;
        session.status.FileUsable = false;
        session.NotifyStateChanged();
        return;
    }

    session.settings.WriteSetting("PATH", "InitPath", chosenName);

    const std::string banner = std::string(kFileBanner) + std::string(kCrLf);
    session.log.AddMessage(banner);
    session.log.AddMessage(session.frmMain.FileName + "\x08\x08" + chosenName + std::string(kCrLf));
    session.status.OpenedFileName = chosenName;
    session.NotifyStateChanged();
    session.log.AddMessage(banner);

    std::optional<SystemFileLayout> layout;
    {
        SystemFileReader file;
        if (file.Open(chosenName)) layout = file.Layout();
        if (!layout) {
            const std::string reason = file.ErrorText();
            const bool notRegular = file.NotRegular();
            file.Close();
            prompter.ShowMessage(notRegular ? session.frmMain.SysFileNotRegular + chosenName
                                            : session.frmMain.SysFileCannotOpen + chosenName +
                                                  "\n" + reason);
            Refused(session);
            return;
        }
    }
    // Without a block the job's values would come from the settings and be refused for their
    // alignment long before anybody looked at the file.
    if (layout->FileLength == 0) {
        prompter.ShowMessage(session.frmMain.SysFileEmpty + chosenName);
        Refused(session);
        return;
    }

    if (layout->Block) {
        const ParameterBlock& block = *layout->Block;
        job.SeriesCode = block.SeriesCode;
        if (block.SeriesCode == 0) {
            job.ParamsFromFile = false;
            session.status.FileUsable = false;
            session.status.Accepted = false;
            session.NotifyStateChanged();
            prompter.ShowMessage(session.frmMain.SysFileWrong);
            return;
        }
        // A negative address or offset is no value the file can mean; it is named as such,
        // not taken for text that is no hexadecimal number.
        const std::pair<const char*, std::int32_t> values[] = {
            {"PLC address", block.PlcAddress},
            {"low version", block.LowVerAddress},
            {"high version", block.HighVerAddress},
            {"file start", block.FileStartAddress},
            {"file end", block.FileEndAddress}};
        for (const auto& [name, value] : values) {
            if (value >= 0) continue;
            job.ParamsFromFile = false;
            session.status.FileUsable = false;
            session.status.Accepted = false;
            session.NotifyStateChanged();
            prompter.ShowMessage(session.frmMain.SysFileNegativeValue + name + " " +
                                 std::to_string(value) + " (" + chosenName + ")");
            return;
        }
        job.PlcAddress = block.PlcAddress;
        job.LowVerAddress = block.LowVerAddress;
        job.HighVerAddress = block.HighVerAddress;
        job.FileStartAddress = block.FileStartAddress;
        job.FileEndAddress = block.FileEndAddress;
        job.ParamsFromFile = true;
    } else {
        job.ParamsFromFile = false;
    }

    EnsureDialogCreated(session);
    if (job.ParamsFromFile) {
        session.dialog.FieldsEnabled = false;
    } else {
        if (session.settings.Present()) TakeStoredParameters(session);
        session.dialog.FieldsEnabled = true;
    }
    FillFields(session);

    session.status.FileUsable = true;
    session.status.Accepted = false;
    session.NotifyStateChanged();
}

}  // namespace qz
