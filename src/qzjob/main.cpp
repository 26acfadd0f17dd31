// qzjob: makes a production job from a system file, shows a job, verifies a job and its
// signature. Signing is minisign's: minisign -Sm JOB.qzjob.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStandardPaths>
#include <iostream>

#include "IdentityCommands.h"
#include "config/Series.h"
#include "identity/IdentityStore.h"
#include "release/MakeJob.h"
#include "release/StationPolicy.h"

namespace {

using namespace qz;
using namespace qz::release;

constexpr int kOk = 0;
constexpr int kFailed = 1;
// Covers a job that cannot be loaded as well as a wrong command line, so a script can tell both
// from a job that was read but not verified.
constexpr int kUsage = 2;

const char* const kDescription =
    "Makes, shows and verifies production jobs (*.qzjob) for qzdown and qzdownsys.\n"
    "\n"
    "  qzjob make FILE.sys --name NAME --version V [--settings INI] [--factory] [--fast]\n"
    "        [--verify] [--backup] [--series S --plc-address HEX --low-ver HEX --high-ver HEX\n"
    "        --start HEX --end HEX] [--identity-template T --identity-first N\n"
    "        --identity-last N [--identity-step N] | --identity-list FILE]\n"
    "        [--identity-policy burn|reuse] -o JOB.qzjob\n"
    "      takes the download parameters from the file's parameter block (or the options and\n"
    "      the settings file), runs the settings dialog's checks on them, and writes the job\n"
    "      next to the system file. Sign it with: minisign -Sm JOB.qzjob\n"
    "      --backup (QZ1, QZ2, QZ4): every station keeps the controller's old firmware before\n"
    "      the erase, as qzdown --backup does\n"
    "  qzjob show JOB.qzjob\n"
    "      prints the job, the state of its signature JOB.qzjob.minisig and of its system file\n"
    "      With an identity source (QZ1, QZ2, QZ4) every controller gets the next value of a\n"
    "      counter rendered by the template (e.g. CAFE00{counter:8:bcd}{check}) or of a list\n"
    "      file beside the system file, one identity of 16 hexadecimal digits a line.\n"
    "  qzjob identities JOB.qzjob [--identity-store FILE | --identity-database CONNINFO]\n"
    "        [--return-lease]\n"
    "      which value of the job's range went to which run, station and controller, and how\n"
    "      many are left; with --return-lease and --identity-database, the values of the\n"
    "      range this station leased and never drew go back to the database\n"
    "  qzjob verify JOB.qzjob\n"
    "      exit status 0 only when the system file is the one the job names and the job is\n"
    "      signed by a trusted key\n"
    "\n"
    "Trusted keys: /etc/qzdownsys/trusted-keys/*.pub and, unless /etc/qzdownsys/station.ini\n"
    "sets [Station] RequireSignedJobs=1, $XDG_CONFIG_HOME/qzdownsys/trusted-keys/*.pub.\n"
    "Identity store: the station's $XDG_STATE_HOME/qzdownsys/runs.sqlite, or a PostgreSQL\n"
    "database named by a libpq connection string (passwords from ~/.pgpass, never on the\n"
    "command line).\n"
    "Exit status: 0 done, 1 refused or not verified, 2 wrong command line or unreadable job.";

// Resolves the link of the running process, so a symbolic link to the program still leads to the
// folder of the real file. argv[0] is only the fallback, taken relative to the current directory.
std::filesystem::path ProgramFolder(const char* argv0) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) exe = std::filesystem::absolute(argv0, ec);
    return exe.parent_path();
}

// Returns the status as well as printing, so that a caller can report and leave in one statement.
int Usage(const std::string& error) {
    std::cerr << "qzjob: " << error << "\n(qzjob --help for the usage)" << std::endl;
    return kUsage;
}

// The cast shows a negative value as its 32-bit pattern: -1 becomes 0xFFFFFFFF. That is ten
// characters and a terminator, so 16 bytes are enough.
std::string Hex(std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

// Words the signature's state for show and verify alike. The return behind the switch is reached
// only by a value outside the listed states.
std::string SignatureLine(const SignatureCheck& sig) {
    switch (sig.State) {
        case SignatureState::Trusted:
            return "valid, key " + sig.KeyId + " (" + sig.KeyFile.string() + ")";
        case SignatureState::Unsigned:
            return "none (no .minisig beside the job)";
        case SignatureState::UnknownKey:
            return "signed by key " + sig.KeyId + ", which this station does not trust";
        case SignatureState::Invalid:
            return "INVALID: " + sig.Problem;
    }
    return {};
}

// Loads the job; prints it with `print`. The exit status of verify.
int ShowOrVerify(const std::string& path, bool print) {
    const StationPolicy station = LoadStationPolicy(DefaultStationPaths());
    std::string why;
    const auto loaded = LoadJob(path, station.Keys, &why);
    if (!loaded) {
        std::cerr << "qzjob: " << why << std::endl;
        return kUsage;
    }
    const JobFile& j = loaded->Job;
    const auto systemFile = SystemFilePath(loaded->Path, j);
    const FileDigest digest = DigestFile(systemFile);
    const bool fileMatches =
        digest.Readable && digest.Sha256 == j.SystemFileSha256 && digest.Size == j.SystemFileSize;
    const SignatureCheck& sig = loaded->Signature;
    std::string fileState = "matches";
    if (!digest.Readable)
        fileState = "MISSING: " + digest.Problem;
    else if (!fileMatches)
        fileState = "DIFFERS: " + std::to_string(digest.Size) + " bytes, SHA-256 " + digest.Sha256;
    if (print) {
        std::cout << "job:              " << j.Name << "\n"
                  << "version:          " << j.Version << "\n"
                  << "system file:      " << j.SystemFile << "\n"
                  << "size:             " << j.SystemFileSize << " bytes\n"
                  << "SHA-256:          " << j.SystemFileSha256 << "\n"
                  << "series:           " << SeriesText(j.SeriesCode) << "\n"
                  << "PLC address:      " << Hex(j.PlcAddress) << "\n"
                  << "version bytes:    " << Hex(j.LowVerAddress) << ", " << Hex(j.HighVerAddress)
                  << "\n"
                  << "file range:       " << Hex(j.FileStartAddress) << " to "
                  << Hex(j.FileEndAddress) << "\n"
                  << "download mode:    " << (j.DownMode == 0 ? "factory" : "normal") << "\n"
                  << "fast:             " << (j.Fast ? "yes" : "no") << "\n"
                  << "verify:           " << (j.Verify ? "yes" : "no") << "\n"
                  << "backup:           " << (j.Backup ? "yes" : "no") << "\n"
                  << "made:             " << j.MadeUtc << " on " << j.MadeOnHost << "\n"
                  << "job file SHA-256: " << loaded->JobSha256 << "\n"
                  << "signature:        " << SignatureLine(sig) << "\n";
        if (sig.State == SignatureState::Trusted)
            std::cout << "trusted comment:  " << sig.TrustedComment << "\n";
        std::cout << IdentityShowLines(*loaded);
        std::cout << "system file now:  " << fileState << "\n"
                  << "station:          "
                  << (station.RequireSignedJobs ? "runs signed jobs from trusted keys only"
                                                : "runs unsigned jobs too, with a warning")
                  << std::endl;
    } else {
        std::cout << "system file " << systemFile.string() << ": " << fileState << "\n"
                  << "signature: " << SignatureLine(sig) << "\n";
        if (sig.State == SignatureState::Trusted)
            std::cout << "trusted comment: " << sig.TrustedComment << "\n";
        std::cout << std::flush;
    }
    for (const std::string& problem : station.KeyProblems)
        std::cerr << "qzjob: not a key: " << problem << std::endl;
    return fileMatches && sig.State == SignatureState::Trusted ? kOk : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("qzjob");
    QCoreApplication::setApplicationVersion(QZ_TOOL_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument("command", "make, show, verify or identities");
    parser.addPositionalArgument("file", "make: the system file; show, verify: the job file");
    const QCommandLineOption output({"o", "output"}, "make: the job file to write.", "JOB.qzjob");
    const QCommandLineOption name("name", "make: the job's name.", "NAME");
    const QCommandLineOption settings("settings", "make: the settings file (ExpectedIdCode).",
                                      "INI");
    const QCommandLineOption factory("factory", "make: a factory download.");
    const QCommandLineOption fast("fast", "make: the fast schedule.");
    const QCommandLineOption verify("verify", "make: QZ1, QZ2, QZ4: read back after download.");
    const QCommandLineOption backup("backup",
                                    "make: QZ1, QZ2, QZ4: keep the old firmware before the erase.");
    const QCommandLineOption series("series", "make: the series, QZ1|QZ2|QZ4|QZ6|QZ8.", "S");
    const QCommandLineOption plc("plc-address", "make: the PLC address.", "HEX");
    const QCommandLineOption lowVer("low-ver", "make: the lowest version's offset.", "HEX");
    const QCommandLineOption highVer("high-ver", "make: the highest version's offset.", "HEX");
    const QCommandLineOption start("start", "make: the first byte of the file range.", "HEX");
    const QCommandLineOption end("end", "make: the last byte of the file range.", "HEX");
    const QCommandLineOption idTemplate("identity-template",
                                        "make: the template of the identity counter.", "T");
    const QCommandLineOption idFirst("identity-first", "make: the counter's first value.", "N");
    const QCommandLineOption idLast("identity-last", "make: the counter's last value.", "N");
    const QCommandLineOption idStep("identity-step", "make: the counter's step (1).", "N");
    const QCommandLineOption idList("identity-list", "make: the list of identities.", "FILE");
    const QCommandLineOption idPolicy(
        "identity-policy", "make: a failed run's written value: burn (spent) or reuse.", "P");
    const QCommandLineOption idStore("identity-store", "identities: the SQLite store.", "FILE");
    const QCommandLineOption idDatabase("identity-database",
                                        "identities: a PostgreSQL connection string.", "CONNINFO");
    const QCommandLineOption returnLease(
        "return-lease",
        "identities: give this station's unused leased values back to the database.");
    const std::vector<QCommandLineOption> makeOptions = {
        output,  name,  settings, factory,    fast,    verify, backup, series, plc,     lowVer,
        highVer, start, end,      idTemplate, idFirst, idLast, idStep, idList, idPolicy};
    for (const auto& o : makeOptions) parser.addOption(o);
    parser.addOption(idStore);
    parser.addOption(idDatabase);
    parser.addOption(returnLease);
    // --version is the program's own; the job's version is taken as "--version V" after the
    // command, before Qt's parser sees it.
    QStringList args = app.arguments();
    std::optional<QString> versionValue;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--version" && i + 1 < args.size() && i > 1) {
            versionValue = args[i + 1];
            args.remove(i, 2);
            break;
        }
        if (args[i].startsWith("--version=")) {
            versionValue = args[i].mid(10);
            args.remove(i);
            break;
        }
    }
    if (!parser.parse(args)) return Usage(parser.errorText().toStdString());
    if (parser.isSet("help")) {
        std::cout << parser.helpText().toStdString();
        return kOk;
    }
    if (parser.isSet("version")) {
        std::cout << "qzjob " << QZ_TOOL_VERSION << std::endl;
        return kOk;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2) return Usage("a command and one file are needed");
    const QString command = positional[0];
    const std::string file = positional[1].toStdString();

    if (command == "show" || command == "verify" || command == "identities") {
        for (const auto& o : makeOptions)
            if (parser.isSet(o)) return Usage(command.toStdString() + " takes no such options");
        if (versionValue) return Usage(command.toStdString() + " takes no such options");
        if (command != "identities") {
            if (parser.isSet(idStore) || parser.isSet(idDatabase) || parser.isSet(returnLease))
                return Usage(command.toStdString() + " takes no such options");
            return ShowOrVerify(file, command == "show");
        }
        if (parser.isSet(idStore) && parser.isSet(idDatabase))
            return Usage("--identity-store and --identity-database exclude each other");
        std::string why;
        const auto loaded = LoadJob(file, LoadStationPolicy(DefaultStationPaths()).Keys, &why);
        if (!loaded) {
            std::cerr << "qzjob: " << why << std::endl;
            return kUsage;
        }
        StoreChoice store;
        store.Sqlite = parser.isSet(idStore) ? parser.value(idStore).toStdString()
                                             : identity::DefaultIdentityStorePath().string();
        store.Postgres = parser.value(idDatabase).toStdString();
        if (parser.isSet(returnLease)) {
            if (store.Postgres.empty())
                return Usage("--return-lease needs --identity-database (the database leased from)");
            return ReturnLeasedIdentities(*loaded, store);
        }
        return ListIdentities(*loaded, store);
    }
    if (parser.isSet(idStore) || parser.isSet(idDatabase) || parser.isSet(returnLease))
        return Usage("make takes no store options");
    if (command != "make") return Usage("unknown command " + command.toStdString());

    MakeRequest request;
    request.SystemFile = file;
    if (!parser.isSet(output)) return Usage("make needs -o JOB.qzjob");
    request.Output = parser.value(output).toStdString();
    if (!IsJobFileName(request.Output.string()))
        return Usage("the job file's name must end in .qzjob");
    request.Name = parser.value(name).toStdString();
    request.Version = versionValue ? versionValue->toStdString() : std::string();
    if (parser.isSet(series)) {
        request.SeriesIndex = SeriesIndexOf(parser.value(series).toStdString());
        if (!request.SeriesIndex) return Usage("--series takes QZ1, QZ2, QZ4, QZ6 or QZ8");
    }
    auto text = [&](const QCommandLineOption& o) -> std::optional<std::string> {
        if (!parser.isSet(o)) return std::nullopt;
        return parser.value(o).toStdString();
    };
    request.PlcAddress = text(plc);
    request.LowVer = text(lowVer);
    request.HighVer = text(highVer);
    request.Start = text(start);
    request.End = text(end);
    request.Factory = parser.isSet(factory);
    request.Fast = parser.isSet(fast);
    request.Verify = parser.isSet(verify);
    request.Backup = parser.isSet(backup);
    IdentityOptions idOptions;
    idOptions.Template = text(idTemplate);
    idOptions.First = text(idFirst);
    idOptions.Last = text(idLast);
    idOptions.Step = text(idStep);
    idOptions.List = text(idList);
    idOptions.Policy = text(idPolicy);
    std::string usageError;
    request.Identity = IdentityFromOptions(idOptions, &usageError);
    if (!usageError.empty()) return Usage(usageError);

    const std::filesystem::path programFolder = ProgramFolder(argv[0]);
    PathSources sources{
        programFolder,
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(),
        InstalledDataFolders(programFolder),
        {}};
    if (parser.isSet(settings)) {
        std::error_code ec;
        sources.NamedSettingsFile =
            std::filesystem::absolute(parser.value(settings).toStdString(), ec);
        if (!std::filesystem::is_regular_file(sources.NamedSettingsFile, ec)) {
            std::cerr << "qzjob: the settings file " << sources.NamedSettingsFile.string()
                      << " does not exist" << std::endl;
            return kFailed;
        }
    }
    const MakeResult made = MakeJob(request, ResolveProgramPaths(sources));
    for (const std::string& note : made.Notes) std::cerr << "qzjob: " << note << std::endl;
    if (!made.Job) {
        std::cerr << made.Error << std::endl;
        return kFailed;
    }
    if (const std::string error = WriteJobFile(request.Output, *made.Job); !error.empty()) {
        std::cerr << "qzjob: " << error << std::endl;
        return kFailed;
    }
    if (std::filesystem::exists(SignaturePath(request.Output)))
        std::cerr << "qzjob: " << SignaturePath(request.Output).string()
                  << " is the signature of the job that was there before; sign the new one"
                  << std::endl;
    std::cout << "wrote " << request.Output.string() << " (" << made.Job->SystemFile << ", "
              << made.Job->SystemFileSha256 << ")\nsign it with: minisign -Sm "
              << request.Output.string() << std::endl;
    return kOk;
}
