// qzreport: the supervisor's figures of a day or a period, from the station's own store or from
// the fleet database; the identities a store gave; and the sending of a station's waiting runs.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/KeyFile.h"
#include "config/Settings.h"
#include "identity/IdentityStore.h"
#include "report/IdentityReport.h"
#include "store/FleetUpload.h"
#include "store/RunReport.h"
#include "store/RunStore.h"
#include "store/StationStore.h"

namespace {

// Scripts can rely on these three codes, which the help text repeats. kExitUsage also covers a
// fleet or identity database that was not named and a fleet connection string that cannot be used.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintHelp() {
    // A raw string, printed with its line breaks as they stand. Option names, defaults and exit
    // codes are repeated here by hand, so a change to the parser in main has to be made here too.
    std::cout <<
        R"(Usage: qzreport [OPTION]...
Figures of the download runs of a day or a period: units, passed, failed, first-pass yield,
last-pass yield, units per hour and the failures by cause, for all runs or per station, job,
operator or hour; from this station's store or from the fleet database.

Period (local days; the default is today):
  --date YYYY-MM-DD     the day
  --days N              the N days that end with that day
  --from TIME --to TIME a period in UTC, "YYYY-MM-DDThh:mm:ss.mmmZ", --to not included

Figures:
  --by GROUP            all (the default), station, job, operator or hour
  --format FORMAT       table (the default), csv, json, or prometheus (the text format of
                        node_exporter's text-file collector, per station and per job)
  --output FILE         write the report into FILE (replaced whole, through a temporary file
                        beside it) instead of standard output

Where the runs are:
  --store FILE          this station's store (default: $XDG_STATE_HOME/qzdownsys/runs.sqlite)
  --fleet               the fleet database of the settings file's [Fleet] Database
  --database CONNINFO   the fleet database of this libpq connection string (no password in it:
                        libpq takes it from ~/.pgpass, PGPASSFILE or a service file)
  --settings FILE       the settings file (QZDownSys.ini) for --fleet and --upload

Identities:
  --identities          which identity went to which controller (its port), station and run,
                        its state (reserved, programmed, verified, committed, burned,
                        released, leased), and per range the values committed, burned,
                        released, leased and still in a run; from this station's store (--store), or from the
                        identity database of --database or of the settings file's
                        [Identity] Database (--fleet); --format table, csv or json

Store and forward:
  --upload              send this station's waiting runs to the fleet database now
  --waiting             print how many runs wait to be sent

  -h, --help            this help
  --version             the program's version

Exit status: 0 on success, 1 when a store or the database cannot be read, 2 for a wrong
command line.
)";
}

// The command line as parsed. An empty string means the option was not given; By, Format and Days
// start with their defaults, so main cannot tell a default from the same value typed out.
struct Options {
    std::string Date;
    int Days = 1;
    std::string From, To;
    std::string By = "all";
    std::string Format = "table";
    std::string Output;
    std::string Store;
    bool Fleet = false;
    std::string Database;
    std::string SettingsFile;
    bool Upload = false;
    bool Waiting = false;
    bool Identities = false;
};

// The report onto standard output, or into --output FILE (replaced whole); the exit status.
int Deliver(const Options& o, const std::string& text) {
    // Only a complete text gets here, so a report that fails earlier leaves an existing output
    // file as it was.
    if (o.Output.empty()) {
        std::cout << text;
    } else if (!qz::keyfile::WriteFileAtomic(o.Output, text)) {
        std::cerr << "qzreport: " << o.Output << " cannot be written" << std::endl;
        return kExitFailed;
    }
    return kExitOk;
}

// --identities: every value the chosen store holds, in the format asked for.
int ReportIdentities(const Options& o, const std::filesystem::path& storePath) {
    // Checked before a store is opened; prometheus is valid for the run figures but has no
    // identity form.
    if (o.Format != "table" && o.Format != "csv" && o.Format != "json") {
        std::cerr << "qzreport: --identities takes --format table, csv or json" << std::endl;
        return kExitUsage;
    }
    std::string why;
    std::unique_ptr<qz::identity::IdentityAllocator> store;
    if (o.Fleet) {
        std::string conninfo = o.Database;
        // --database wins over the settings file, which is read only when no connection string was
        // given.
        if (conninfo.empty() && !o.SettingsFile.empty())
            conninfo = qz::Settings::AtFile(o.SettingsFile).ReadSetting("Identity", "Database");
        if (conninfo.empty()) {
            std::cerr << "qzreport: no identity database: give --database, or --settings with "
                         "an [Identity] Database"
                      << std::endl;
            return kExitUsage;
        }
        store = qz::identity::OpenPgIdentityStore(conninfo, &why);
    } else if (!std::filesystem::exists(storePath)) {
        std::cerr << "qzreport: no run store at " << storePath.string() << std::endl;
        return kExitFailed;
    } else {
        store = qz::identity::OpenSqliteIdentityStore(storePath, &why);
    }
    // Covers both ways of opening: either one leaves its reason in why when it returns no store.
    if (!store) {
        std::cerr << "qzreport: " << why << std::endl;
        return kExitFailed;
    }
    const auto values = store->Values("");
    // The format was checked above, so the last branch can only mean table.
    const std::string text = o.Format == "csv"    ? qz::report::IdentitiesCsv(values)
                             : o.Format == "json" ? qz::report::IdentitiesJson(values)
                                                  : qz::report::IdentitiesTable(values);
    return Deliver(o, text);
}

// Finds and checks the fleet database's connection. Each failure prints its own message before
// nullopt is returned, so callers add none and just exit with kExitUsage.
std::optional<qz::FleetConnection> FleetConnectionOf(const Options& o) {
    std::string conninfo = o.Database;
    if (conninfo.empty() && !o.SettingsFile.empty())
        conninfo = qz::ReadFleetSettings(qz::Settings::AtFile(o.SettingsFile)).Database;
    if (conninfo.empty()) {
        std::cerr << "qzreport: no fleet database: give --database, or --settings with a "
                     "[Fleet] Database"
                  << std::endl;
        return std::nullopt;
    }
    qz::FleetConnection c = qz::ParseFleetConnection(conninfo);
    // Only a warning: the run goes on without the password, which libpq can still find in the
    // places named here.
    if (c.PasswordLeftOut)
        std::cerr << "qzreport: the connection string holds a password, which is not used; give "
                     "it in ~/.pgpass, PGPASSFILE or a service file"
                  << std::endl;
    if (!c.Usable()) {
        // Error can be empty here, when the string parsed but gave nothing to connect to; the
        // message then says so.
        std::cerr << "qzreport: the connection string cannot be used: "
                  << (c.Error.empty() ? "it names nothing" : c.Error) << std::endl;
        return std::nullopt;
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it as an option. It ends the program when none is left. The next argument is taken
        // whatever it looks like: "--store --fleet" makes "--fleet" the store's name.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::cerr << "qzreport: " << a << " needs a value" << std::endl;
                std::exit(kExitUsage);
            }
            into = argv[++i];
        };
        std::string days;
        // Acts at once, so options after it are not looked at, while a wrong option before it has
        // already ended the run.
        if (a == "-h" || a == "--help") {
            PrintHelp();
            return kExitOk;
        } else if (a == "--version") {
            std::cout << "qzreport " << QZ_TOOL_VERSION << std::endl;
            return kExitOk;
        } else if (a == "--date") {
            value(o.Date);
        } else if (a == "--days") {
            value(days);
            // atoi gives 0 for text that does not start with a number, which the range check then
            // refuses; 1 to 3660 is accepted.
            o.Days = std::atoi(days.c_str());
            if (o.Days < 1 || o.Days > 3660) {
                std::cerr << "qzreport: --days takes a number of days, 1 or more" << std::endl;
                return kExitUsage;
            }
        } else if (a == "--from") {
            value(o.From);
        } else if (a == "--to") {
            value(o.To);
        } else if (a == "--by") {
            value(o.By);
        } else if (a == "--format") {
            value(o.Format);
        } else if (a == "--output") {
            value(o.Output);
        } else if (a == "--store") {
            value(o.Store);
        } else if (a == "--fleet") {
            o.Fleet = true;
        } else if (a == "--database") {
            value(o.Database);
            // Naming a database is enough to choose it; --fleet need not be given as well.
            o.Fleet = true;
        } else if (a == "--settings") {
            value(o.SettingsFile);
        } else if (a == "--upload") {
            o.Upload = true;
        } else if (a == "--waiting") {
            o.Waiting = true;
        } else if (a == "--identities") {
            o.Identities = true;
        } else {
            std::cerr << "qzreport: unknown option " << a << " (see --help)" << std::endl;
            return kExitUsage;
        }
    }
    // Worked out for every mode, though the fleet reports do not read it.
    const std::filesystem::path storePath =
        o.Store.empty() ? qz::DefaultRunStorePath() : std::filesystem::path(o.Store);

    if (o.Identities) {
        // Options for run figures are refused here, not silently ignored. "--by all" passes
        // because it equals the default.
        if (o.Upload || o.Waiting || o.By != "all" || !o.Date.empty() || !o.From.empty()) {
            std::cerr << "qzreport: --identities takes only --store, --fleet, --database, "
                         "--settings, --format and --output"
                      << std::endl;
            return kExitUsage;
        }
        return ReportIdentities(o, storePath);
    }

    // Both modes work on the station's own store and come before the checks of --by, --format and
    // the period, which do not matter to them.
    if (o.Upload || o.Waiting) {
        std::string error;
        const auto store = qz::RunStore::Open(storePath, error);
        if (!store) {
            std::cerr << "qzreport: " << error << std::endl;
            return kExitFailed;
        }
        // The count alone needs no fleet database, so it returns before a connection is looked up.
        // With --upload also given, sending goes ahead and its result line shows the waiting
        // count.
        if (o.Waiting && !o.Upload) {
            std::cout << store->UnsentCount() << std::endl;
            return kExitOk;
        }
        const auto connection = FleetConnectionOf(o);
        if (!connection) return kExitUsage;
        const qz::UploadPass pass = qz::SendWaitingRuns(*store, *connection, {});
        // Printed even when the pass ended in an error, since some runs may have been sent before
        // it.
        std::cout << "sent " << pass.Sent << ", waiting " << pass.Waiting << std::endl;
        if (!pass.Error.empty()) {
            std::cerr << "qzreport: the fleet database (" << connection->Display
                      << "): " << pass.Error << std::endl;
            return kExitFailed;
        }
        return kExitOk;
    }

    // Grouping, format and period are all checked before a store or database is opened, so a wrong
    // command line costs no connection.
    const auto grouping = qz::ParseReportGrouping(o.By);
    if (!grouping) {
        std::cerr << "qzreport: --by takes all, station, job, operator or hour" << std::endl;
        return kExitUsage;
    }
    if (o.Format != "table" && o.Format != "csv" && o.Format != "json" &&
        o.Format != "prometheus") {
        std::cerr << "qzreport: --format takes table, csv, json or prometheus" << std::endl;
        return kExitUsage;
    }
    std::string from = o.From, to = o.To;
    // True when just one of the two is given. Past this test both are empty or both are set, so
    // looking at from alone is enough below.
    if (from.empty() != to.empty()) {
        std::cerr << "qzreport: --from and --to go together" << std::endl;
        return kExitUsage;
    }
    if (from.empty()) {
        // The day is the last of the period: --days 7 covers it and the six days before. When
        // --from and --to are given, --date and --days have no effect.
        const auto period = qz::LocalDaysPeriod(o.Date.empty() ? qz::LocalToday() : o.Date, o.Days);
        if (!period) {
            std::cerr << "qzreport: --date takes a day as YYYY-MM-DD" << std::endl;
            return kExitUsage;
        }
        std::tie(from, to) = *period;
    } else if (!qz::ParseUtcTime(from) || !qz::ParseUtcTime(to)) {
        std::cerr << "qzreport: --from and --to take times as YYYY-MM-DDThh:mm:ss.mmmZ"
                  << std::endl;
        return kExitUsage;
    }

    std::vector<qz::RunRow> rows;
    std::string error;
    if (o.Fleet) {
        const auto connection = FleetConnectionOf(o);
        if (!connection) return kExitUsage;
        const auto db =
            qz::FleetDatabase::Connect(*connection, std::chrono::milliseconds(10000), error);
        // A failed connection and a failed query both report through error, so the one test below
        // serves both. It depends on Connect filling error whenever it returns no database.
        if (db) rows = db->RunsBetween(from, to, error);
        if (!error.empty()) {
            // Display stands for the database in messages; the connection string itself is not
            // printed.
            std::cerr << "qzreport: the fleet database (" << connection->Display << "): " << error
                      << std::endl;
            return kExitFailed;
        }
    } else {
        if (!std::filesystem::exists(storePath)) {
            std::cerr << "qzreport: no run store at " << storePath.string() << std::endl;
            return kExitFailed;
        }
        const auto store = qz::RunStore::Open(storePath, error);
        if (!store) {
            std::cerr << "qzreport: " << error << std::endl;
            return kExitFailed;
        }
        rows = store->RunsBetween(from, to);
    }
    // From here on it makes no difference whether the rows came from the station or the fleet.
    const auto groups = qz::ComputeReport(rows, *grouping);
    std::string text;
    if (o.Format == "csv") {
        text = qz::ReportCsv(groups);
    } else if (o.Format == "json") {
        text = qz::ReportJson(groups);
    } else if (o.Format == "prometheus") {
        // Built from the rows, not the groups, so --by does not change this format.
        text = qz::ReportPrometheus(rows);
    } else {
        // Only the table names its period in a line of its own; in CSV or JSON such a line would
        // break the format.
        text = "runs from " + from + " to " + to + "\n" + qz::ReportTable(groups);
    }
    return Deliver(o, text);
}
