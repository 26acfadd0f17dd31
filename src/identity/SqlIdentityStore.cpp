// One allocator over both engines: the statements are the same but for the few words of each
// dialect, every value bound as a parameter.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "IdentityStore.h"
#include "SqlConnection.h"

namespace qz::identity {

namespace {

const char* const kStateNames[] = {"free",      "reserved", "programmed", "verified",
                                   "committed", "burned",   "released"};

// The schema, one list of statements per version; a store at version k runs the lists after k.
struct Migration {
    int Version;
    std::vector<std::string> Statements;
};

std::vector<Migration> Migrations(bool postgres) {
    const std::string serial =
        postgres ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY AUTOINCREMENT";
    return {
        {1,
         {"CREATE TABLE identity_range (range_key TEXT PRIMARY KEY, value_count BIGINT NOT NULL,"
          " next_index BIGINT NOT NULL, created_utc TEXT NOT NULL)",
          "CREATE TABLE identity_value (identity TEXT PRIMARY KEY, range_key TEXT NOT NULL,"
          " idx BIGINT NOT NULL, state TEXT NOT NULL, run_id TEXT NOT NULL DEFAULT '',"
          " station TEXT NOT NULL DEFAULT '', device TEXT NOT NULL DEFAULT '',"
          " job_name TEXT NOT NULL DEFAULT '', job_version TEXT NOT NULL DEFAULT '',"
          " updated_utc TEXT NOT NULL, draws BIGINT NOT NULL DEFAULT 0)",
          "CREATE INDEX identity_value_by_range ON identity_value (range_key, state, idx)",
          "CREATE TABLE identity_event (" + serial +
              ", identity TEXT NOT NULL, state TEXT NOT NULL, run_id TEXT NOT NULL,"
              " station TEXT NOT NULL, device TEXT NOT NULL, time_utc TEXT NOT NULL)"}},
    };
}

class SqlIdentityStore : public IdentityAllocator {
  public:
    explicit SqlIdentityStore(std::unique_ptr<SqlConnection> db) : db_(std::move(db)) {}

    // Brings the schema to this program's version; empty on success.
    std::string Migrate() {
        const bool pg = db_->IsPostgres();
        if (!db_->Begin().Ok) return "cannot begin a transaction";
        // Stations that start together make the schema once.
        if (pg && !db_->Exec("SELECT pg_advisory_xact_lock(734900117)").Ok) return Rollback();
        if (!db_->Exec("CREATE TABLE IF NOT EXISTS identity_schema (version BIGINT NOT NULL)").Ok)
            return Rollback();
        const SqlResult v = db_->Exec("SELECT version FROM identity_schema");
        if (!v.Ok) return Rollback();
        int version = 0;
        if (!v.Rows.empty() && v.Rows[0][0]) version = std::atoi(v.Rows[0][0]->c_str());
        if (version > kIdentitySchemaVersion) {
            db_->Exec("ROLLBACK");
            return "the identity store was made by a newer program (schema " +
                   std::to_string(version) + ", this program knows " +
                   std::to_string(kIdentitySchemaVersion) + "); use that program";
        }
        for (const Migration& m : Migrations(pg)) {
            if (m.Version <= version) continue;
            for (const std::string& s : m.Statements)
                if (!db_->Exec(s).Ok) return Rollback();
        }
        const SqlResult set = v.Rows.empty()
                                  ? db_->Exec("INSERT INTO identity_schema (version) VALUES ($1)",
                                              {std::to_string(kIdentitySchemaVersion)})
                                  : db_->Exec("UPDATE identity_schema SET version = $1",
                                              {std::to_string(kIdentitySchemaVersion)});
        if (!set.Ok) return Rollback();
        if (!db_->Exec("COMMIT").Ok) return Rollback();
        return {};
    }

    AllocResult Draw(const IdentityRange& range, const Drawer& drawer) override {
        Tx tx(*this);
        if (!tx.Begun() || !EnsureRange(range)) return tx.Error();
        // A value given back first, then (lists) one never handed out.
        const SqlResult given =
            Q("SELECT identity, idx FROM identity_value WHERE range_key = $1 AND state IN "
              "('released', 'free') ORDER BY CASE state WHEN 'released' THEN 0 ELSE 1 END, idx "
              "LIMIT 1" +
                  std::string(db_->IsPostgres() ? " FOR UPDATE SKIP LOCKED" : ""),
              {range.Key()});
        if (!given.Ok) return tx.Error();
        if (!given.Rows.empty()) {
            const auto value = ParseIdentity(*given.Rows[0][0]);
            const std::uint64_t index = std::stoull(*given.Rows[0][1]);
            if (!value || !Take(*value, drawer, "draws + 1", "reserved")) return tx.Error();
            return tx.Commit(Grant{*value, index, GrantOrigin::Drawn});
        }
        if (range.Kind() == SourceKind::List) return UsedUp(range, tx);
        const SqlResult cursor = Q("SELECT next_index FROM identity_range WHERE range_key = $1" +
                                       std::string(db_->IsPostgres() ? " FOR UPDATE" : ""),
                                   {range.Key()});
        if (!cursor.Ok || cursor.Rows.empty()) return tx.Error();
        std::uint64_t next = std::stoull(*cursor.Rows[0][0]);
        std::optional<Grant> grant;
        // A value that another range of the store holds already is passed over.
        for (; next < range.Count() && !grant; ++next) {
            const Identity value = range.At(next);
            const SqlResult put =
                Q("INSERT INTO identity_value (identity, range_key, idx, state, run_id, station,"
                  " device, job_name, job_version, updated_utc, draws) VALUES ($1, $2, $3,"
                  " 'reserved', $4, $5, $6, $7, $8, $9, 1) ON CONFLICT DO NOTHING",
                  {IdentityHex(value), range.Key(), std::to_string(next), drawer.RunId,
                   drawer.Station, drawer.Device, drawer.JobName, drawer.JobVersion, UtcNowText()});
            if (!put.Ok) return tx.Error();
            if (put.Changed == 1) grant = Grant{value, next, GrantOrigin::Drawn};
        }
        if (!Q("UPDATE identity_range SET next_index = $1 WHERE range_key = $2",
               {std::to_string(next), range.Key()})
                 .Ok)
            return tx.Error();
        if (!grant) {
            if (!tx.CommitOnly()) return tx.Error();
            return UsedUp(range, tx);
        }
        if (!Event(grant->Value, "reserved", drawer)) return tx.Error();
        return tx.Commit(*grant);
    }

    AllocResult Adopt(const IdentityRange& range, const Identity& value,
                      const Drawer& drawer) override {
        const auto index = range.IndexOf(value);
        if (!index) {
            AllocResult r;
            r.error = AllocError::NotInRange;
            r.message = "the identity " + IdentityHex(value) + " is no value of the job's range";
            return r;
        }
        Tx tx(*this);
        if (!tx.Begun() || !EnsureRange(range)) return tx.Error();
        const SqlResult held = Q("SELECT state FROM identity_value WHERE identity = $1" +
                                     std::string(db_->IsPostgres() ? " FOR UPDATE" : ""),
                                 {IdentityHex(value)});
        if (!held.Ok) return tx.Error();
        if (held.Rows.empty()) {
            const SqlResult put =
                Q("INSERT INTO identity_value (identity, range_key, idx, state, run_id, station,"
                  " device, job_name, job_version, updated_utc, draws) VALUES ($1, $2, $3,"
                  " 'reserved', $4, $5, $6, $7, $8, $9, 1)",
                  {IdentityHex(value), range.Key(), std::to_string(*index), drawer.RunId,
                   drawer.Station, drawer.Device, drawer.JobName, drawer.JobVersion, UtcNowText()});
            if (!put.Ok || !Event(value, "reserved", drawer)) return tx.Error();
            return tx.Commit(Grant{value, *index, GrantOrigin::Kept});
        }
        const auto state = ParseState(held.Rows[0][0].value_or(""));
        // A run that never ended wrote this value into this controller: take it over as it is.
        const bool unended = state == ValueState::Reserved || state == ValueState::Programmed ||
                             state == ValueState::Verified;
        const std::string next = unended ? StateName(*state) : "reserved";
        if (!Take(value, drawer, unended ? "draws" : "draws + 1", next)) return tx.Error();
        return tx.Commit(Grant{value, *index, unended ? GrantOrigin::Resumed : GrantOrigin::Kept});
    }

    std::string Advance(const Identity& value, const std::string& runId, ValueState to) override {
        if (to != ValueState::Programmed && to != ValueState::Verified &&
            to != ValueState::Committed)
            return "a value moves forward only to programmed, verified or committed";
        std::vector<std::string> from;
        for (const ValueState s : {ValueState::Reserved, ValueState::Programmed,
                                   ValueState::Verified, ValueState::Committed})
            if (s <= to) from.push_back(StateName(s));
        while (from.size() < 4) from.push_back(from.back());
        return Move(value, runId, StateName(to), from);
    }

    std::string Fail(const Identity& value, const std::string& runId, bool written,
                     FailPolicy policy) override {
        const std::string to = written && policy == FailPolicy::Burn ? "burned" : "released";
        return Move(value, runId, to, {"reserved", "programmed", "verified", "verified"});
    }

    std::optional<ValueRecord> Find(const Identity& value) override {
        auto rows = Records("WHERE identity = $1", {IdentityHex(value)});
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    RangeStatus Status(const IdentityRange& range) override {
        RangeStatus s;
        s.Count = range.Count();
        const SqlResult taken =
            Q("SELECT COUNT(*) FROM identity_value WHERE range_key = $1 AND state NOT IN "
              "('released', 'free')",
              {range.Key()});
        const std::uint64_t used =
            taken.Ok && !taken.Rows.empty() ? std::stoull(taken.Rows[0][0].value_or("0")) : 0;
        s.Left = used < s.Count ? s.Count - used : 0;
        const SqlResult given =
            Q("SELECT identity FROM identity_value WHERE range_key = $1 AND state IN "
              "('released', 'free') ORDER BY CASE state WHEN 'released' THEN 0 ELSE 1 END, idx "
              "LIMIT 1",
              {range.Key()});
        if (given.Ok && !given.Rows.empty()) {
            s.Next = ParseIdentity(given.Rows[0][0].value_or(""));
            return s;
        }
        const SqlResult cursor =
            Q("SELECT next_index FROM identity_range WHERE range_key = $1", {range.Key()});
        const bool stored = cursor.Ok && !cursor.Rows.empty();
        // A list in the store has no value left beyond its free ones.
        if (stored && range.Kind() == SourceKind::List) return s;
        const std::uint64_t next = stored ? std::stoull(cursor.Rows[0][0].value_or("0")) : 0;
        if (next < range.Count()) s.Next = range.At(next);
        return s;
    }

    std::vector<ValueRecord> Values(const std::string& rangeKey) override {
        return Records("WHERE ($1 = '' OR range_key = $1) AND state <> 'free'", {rangeKey});
    }

  private:
    // A transaction that is rolled back unless committed, and the result of its failure.
    class Tx {
      public:
        explicit Tx(SqlIdentityStore& s) : s_(s) { begun_ = s_.db_->Begin().Ok; }
        ~Tx() {
            if (open()) s_.db_->Exec("ROLLBACK");
        }
        bool Begun() const { return begun_; }
        bool CommitOnly() {
            done_ = true;
            return s_.db_->Exec("COMMIT").Ok;
        }
        AllocResult Commit(const Grant& g) {
            if (!CommitOnly()) return Error();
            AllocResult r;
            r.grant = g;
            return r;
        }
        AllocResult Error() {
            if (open()) s_.db_->Exec("ROLLBACK");
            done_ = true;
            AllocResult r;
            const bool lost = s_.db_->Lost();
            r.error = lost ? AllocError::Unreachable : AllocError::Refused;
            r.message = (lost ? "the identity database cannot be reached: "
                              : "the identity database refused: ") +
                        s_.lastError_ +
                        (lost ? "; start it or check the network, then start the run again" : "");
            return r;
        }

      private:
        bool open() const { return begun_ && !done_; }
        SqlIdentityStore& s_;
        bool begun_ = false;
        bool done_ = false;
    };

    SqlResult Q(const std::string& sql, const std::vector<std::string>& params) {
        SqlResult r = db_->Exec(sql, params);
        if (!r.Ok) lastError_ = r.Error;
        return r;
    }

    std::string Rollback() {
        const std::string why = lastError_;
        db_->Exec("ROLLBACK");
        return why;
    }

    // The range in the store; a list's values go in as free the first time.
    bool EnsureRange(const IdentityRange& range) {
        const SqlResult made =
            Q("INSERT INTO identity_range (range_key, value_count, next_index, created_utc) VALUES "
              "($1, $2, 0, $3) ON CONFLICT DO NOTHING",
              {range.Key(), std::to_string(range.Count()), UtcNowText()});
        if (!made.Ok) return false;
        if (made.Changed == 0 || range.Kind() != SourceKind::List) return true;
        std::string array = "[";
        for (std::uint64_t i = 0; i < range.Count(); ++i)
            array += (i ? ",\"" : "\"") + IdentityHex(range.At(i)) + "\"";
        array += "]";
        const std::string rows =
            db_->IsPostgres()
                ? "SELECT t.v, $2, t.i - 1, 'free', $3 FROM json_array_elements_text($1::json) "
                  "WITH ORDINALITY AS t(v, i)"
                : "SELECT value, $2, key, 'free', $3 FROM json_each($1) WHERE true";
        return Q("INSERT INTO identity_value (identity, range_key, idx, state, updated_utc) " +
                     rows + " ON CONFLICT DO NOTHING",
                 {array, range.Key(), UtcNowText()})
            .Ok;
    }

    bool Take(const Identity& value, const Drawer& d, const std::string& draws,
              const std::string& state) {
        return Q("UPDATE identity_value SET state = $2, run_id = $3, station = $4, device = $5,"
                 " job_name = $6, job_version = $7, updated_utc = $8, draws = " +
                     draws + " WHERE identity = $1",
                 {IdentityHex(value), state, d.RunId, d.Station, d.Device, d.JobName, d.JobVersion,
                  UtcNowText()})
                   .Ok &&
               Event(value, state, d);
    }

    bool Event(const Identity& value, const std::string& state, const Drawer& d) {
        return Q("INSERT INTO identity_event (identity, state, run_id, station, device, time_utc)"
                 " VALUES ($1, $2, $3, $4, $5, $6)",
                 {IdentityHex(value), state, d.RunId, d.Station, d.Device, UtcNowText()})
            .Ok;
    }

    std::string Move(const Identity& value, const std::string& runId, const std::string& to,
                     const std::vector<std::string>& from) {
        Tx tx(*this);
        if (!tx.Begun()) return tx.Error().message;
        const SqlResult moved =
            Q("UPDATE identity_value SET state = $1, updated_utc = $2 WHERE identity = $3 AND "
              "run_id = $4 AND state IN ($5, $6, $7, $8)",
              {to, UtcNowText(), IdentityHex(value), runId, from[0], from[1], from[2], from[3]});
        if (!moved.Ok) return tx.Error().message;
        if (moved.Changed != 1)
            return "the identity " + IdentityHex(value) + " is not held by the run " + runId +
                   " in a state it can move to " + to + " from";
        const SqlResult who = Q("SELECT station, device FROM identity_value WHERE identity = $1",
                                {IdentityHex(value)});
        Drawer d;
        d.RunId = runId;
        if (who.Ok && !who.Rows.empty()) {
            d.Station = who.Rows[0][0].value_or("");
            d.Device = who.Rows[0][1].value_or("");
        }
        if (!Event(value, to, d)) return tx.Error().message;
        if (!tx.CommitOnly()) return tx.Error().message;
        return {};
    }

    AllocResult UsedUp(const IdentityRange& range, Tx& tx) {
        tx.CommitOnly();
        AllocResult r;
        r.error = AllocError::UsedUp;
        r.message = "every identity of the job's range is used (" + std::to_string(range.Count()) +
                    " values); release a job with a new range or list";
        return r;
    }

    std::vector<ValueRecord> Records(const std::string& where,
                                     const std::vector<std::string>& params) {
        const SqlResult rows =
            Q("SELECT identity, range_key, idx, state, run_id, station, device, job_name,"
              " job_version, updated_utc, draws FROM identity_value " +
                  where + " ORDER BY range_key, idx",
              params);
        std::vector<ValueRecord> out;
        for (const SqlRow& row : rows.Rows) {
            ValueRecord v;
            v.IdentityHex = row[0].value_or("");
            v.RangeKey = row[1].value_or("");
            v.Index = std::stoull(row[2].value_or("0"));
            v.State = ParseState(row[3].value_or("")).value_or(ValueState::Free);
            v.By = {row[4].value_or(""), row[5].value_or(""), row[6].value_or(""),
                    row[7].value_or(""), row[8].value_or("")};
            v.UpdatedUtc = row[9].value_or("");
            v.Draws = std::atoi(row[10].value_or("0").c_str());
            out.push_back(std::move(v));
        }
        return out;
    }

    std::unique_ptr<SqlConnection> db_;
    std::string lastError_;
};

std::unique_ptr<IdentityAllocator> Finish(std::unique_ptr<SqlConnection> db, std::string what,
                                          std::string* whyNot) {
    auto store = std::make_unique<SqlIdentityStore>(std::move(db));
    if (const std::string why = store->Migrate(); !why.empty()) {
        if (whyNot != nullptr) *whyNot = what + ": " + why;
        return nullptr;
    }
    return store;
}

}  // namespace

std::string StateName(ValueState state) {
    return kStateNames[static_cast<int>(state)];
}

std::optional<ValueState> ParseState(std::string_view text) {
    for (int i = 0; i < 7; ++i)
        if (text == kStateNames[i]) return static_cast<ValueState>(i);
    return std::nullopt;
}

std::string UtcNowText() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return text;
}

std::filesystem::path DefaultIdentityStorePath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::filesystem::path base;
    if (state != nullptr && *state == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "/") / ".local/state";
    }
    return base / "qzdownsys" / "identities.sqlite";
}

std::unique_ptr<IdentityAllocator> OpenSqliteIdentityStore(const std::filesystem::path& path,
                                                           std::string* whyNot) {
    std::error_code ec;
    const auto folder = path.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    std::string why;
    auto db = OpenSqlite(path.string(), &why);
    if (!db) {
        if (whyNot != nullptr) *whyNot = "the station's identity store " + why;
        return nullptr;
    }
    return Finish(std::move(db), "the station's identity store " + path.string(), whyNot);
}

std::unique_ptr<IdentityAllocator> OpenPgIdentityStore(const std::string& conninfo,
                                                       std::string* whyNot) {
    // A password in the settings or on a command line is one in clear: libpq keeps its own.
    if (ConninfoHoldsPassword(conninfo)) {
        if (whyNot != nullptr)
            *whyNot =
                "the identity database's connection string holds a password; remove it and "
                "keep the password in ~/.pgpass (or PGPASSFILE, a service file)";
        return nullptr;
    }
    std::string why;
    auto db = OpenPostgres(conninfo, &why);
    if (!db) {
        if (whyNot != nullptr)
            *whyNot = "the identity database cannot be reached: " + why +
                      "; start it or check the network, then start the run again";
        return nullptr;
    }
    return Finish(std::move(db), "the identity database", whyNot);
}

}  // namespace qz::identity
