#include "RunPlanning.h"

#include "config/Text.h"
#include "job/IdCheck.h"

namespace qz {

std::optional<IdCode> ReadFactoryCode(const Settings& settings, std::string& invalidKey) {
    IdCode code{};
    for (std::size_t i = 0; i < code.size(); ++i) {
        const std::string key = "ID" + Dec(static_cast<long long>(i + 1));
        const std::optional<std::uint8_t> value = ParseHexByte(settings.ReadSetting("ID", key));
        if (!value) {
            invalidKey = key;
            return std::nullopt;
        }
        code[i] = *value;
    }
    invalidKey.clear();
    return code;
}

std::optional<RunPlan> ResolveRunPlan(const Session& session, const std::string& device) {
    const Job& j = session.job;
    if (j.SeriesCode < 1 || j.SeriesCode > 4) return std::nullopt;
    RunPlan plan;
    plan.series = static_cast<Series>(j.SeriesCode);
    // Every mode but 1 presents the factory code.
    plan.mode = j.DownMode == 1 ? DownloadMode::Normal : DownloadMode::Factory;
    plan.PlcAddress = j.PlcAddress;
    plan.FileStartAddress = j.FileStartAddress;
    plan.FileEndAddress = j.FileEndAddress;
    plan.FileLowVer = j.FileLowVer;
    plan.FileHighVer = j.FileHighVer;
    plan.DownloadFileName = j.DownloadFileName;
    plan.ComPort = j.ComPort;
    plan.Device = device;
    plan.FastLink = j.FastLink;
    plan.Verify = j.Verify;
    plan.StartLine =
        IsBootMode(plan.series) ? LineSettings{9600, 'N', 8, 1} : LineSettings{57600, 'E', 8, 1};
    if (IsBootMode(plan.series)) {
        plan.ExpectedIdCode = ReadExpectedIdCode(session.settings);
        plan.FactoryCode = ReadFactoryCode(session.settings, plan.FactoryKeyInvalid);
    }
    return plan;
}

LinkTexts LinkTextsOf(const Session& session) {
    return {session.frmMain, session.comFrm.ExpectedIdCodeMissing};
}

}  // namespace qz
