// One allocator over both engines: the statements are the same but for the few words of each
// dialect, every value bound as a parameter.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "IdentityStore.h"
#include "store/IdentitySchema.h"
#include "store/RunRow.h"
#include "store/RunStore.h"
#include "store/SqlConnection.h"

namespace qz::identity {

namespace {

using sql::SqlConnection;
using sql::SqlResult;
using sql::SqlRow;

// An earlier station store of its own (identities.sqlite), once taken over into runs.sqlite, is
// marked with this schema version: a program of that time refuses it instead of handing out its
// values a second time.
constexpr int kTakenOverSchema = 1000;

// Stands in the numeric order of ValueState: StateName indexes it by the enum's value and
// ParseState turns the index back into one. A new state needs its word at the same place here, and
// the 8 in ParseState raised. The rows hold these same words and the SQL below spells several of
// them out.
const char* const kStateNames[] = {"free",      "reserved", "programmed", "verified",
                                   "committed", "burned",   "released",   "leased"};

// The fleet's schema, one list of statements per version; a store at version k runs the lists
// after k. (A station's identity tables are a step of its runs.sqlite schema.)
struct Migration {
    int Version;
    std::vector<std::string> Statements;
};

// Migrate runs the lists in the order they stand here, so versions must ascend. A new list also
// needs kIdentitySchemaVersion raised, since that constant, not the last list run, is what gets
// stored.
std::vector<Migration> Migrations() {
    return {{1, sql::IdentityTables(true)}};
}

std::string GrantOriginName(GrantOrigin origin) {
    switch (origin) {
        case GrantOrigin::Drawn:
            return "drawn";
        case GrantOrigin::Kept:
            return "kept";
        case GrantOrigin::Resumed:
            return "resumed";
    }
    return "drawn";
}

// Works over one connection. A change opens a Tx, sends its statements through Q and ends in
// Granted, CommitOnly or Error; a return before that rolls back. The connection and lastError_ are
// shared by the methods without a lock, so calls on one store must not overlap.
class SqlIdentityStore : public IdentityAllocator {
  public:
    // Leaves runs_ empty, which is how Granted knows that this store keeps no run_start rows.
    explicit SqlIdentityStore(std::unique_ptr<SqlConnection> db)
        : owned_(std::move(db)), db_(owned_.get()) {}
    // The station's store: the identity tables of its runs.sqlite, whose schema the run store
    // keeps.
    explicit SqlIdentityStore(std::unique_ptr<RunStore> runs)
        : runs_(std::move(runs)), db_(&runs_->Connection()) {}

    // Brings the fleet's schema to this program's version; empty on success.
    std::string Migrate() {
        const bool pg = db_->IsPostgres();
        if (!pg) return {};
        if (!db_->Begin().Ok) return "cannot begin a transaction";
        // Stations that start together make the schema once.
        if (pg && !db_->Exec("SELECT pg_advisory_xact_lock(734900117)").Ok) return Rollback();
        // Made before it is read, so that a new database answers with no row, which counts as
        // version 0.
        if (!db_->Exec("CREATE TABLE IF NOT EXISTS identity_schema (version BIGINT NOT NULL)").Ok)
            return Rollback();
        const SqlResult v = db_->Exec("SELECT version FROM identity_schema");
        if (!v.Ok) return Rollback();
        int version = 0;
        if (!v.Rows.empty() && v.Rows[0][0]) version = std::atoi(v.Rows[0][0]->c_str());
        // Tested before a list runs, so a newer schema is left untouched. The ROLLBACK also lets
        // go of the advisory lock.
        if (version > kIdentitySchemaVersion) {
            db_->Exec("ROLLBACK");
            return "the identity store was made by a newer program (schema " +
                   std::to_string(version) + ", this program knows " +
                   std::to_string(kIdentitySchemaVersion) + "); use that program";
        }
        for (const Migration& m : Migrations()) {
            // A store at version 0 runs list 1; one already at version 1 skips it and no table
            // statement is sent.
            if (m.Version <= version) continue;
            for (const std::string& s : m.Statements)
                if (!db_->Exec(s).Ok) return Rollback();
        }
        // The table keeps a single row: inserted the first time, updated after that. `v` was read
        // under the advisory lock, so two stations starting together cannot both find it empty and
        // insert twice.
        const SqlResult set = v.Rows.empty()
                                  ? db_->Exec("INSERT INTO identity_schema (version) VALUES ($1)",
                                              {std::to_string(kIdentitySchemaVersion)})
                                  : db_->Exec("UPDATE identity_schema SET version = $1",
                                              {std::to_string(kIdentitySchemaVersion)});
        if (!set.Ok) return Rollback();
        // PostgreSQL makes tables inside the transaction, so they and the version number appear
        // together. The commit also frees the advisory lock for a station waiting on it.
        if (!db_->Exec("COMMIT").Ok) return Rollback();
        return {};
    }

    // Looks for a released value first, then a free one, lowest index first, and then (not for
    // lists) moves the range's counter on. With indices 2 and 5 released and next_index 9, three
    // draws give 2, 5 and 9. The value, its event and the counter are committed together, so a
    // rollback leaves none of them changed.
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
        // In PostgreSQL the row found is locked until the commit, so Take may update it by
        // identity alone. SKIP LOCKED sends a parallel draw on to another row instead of making it
        // wait for this one.
        if (!given.Rows.empty()) {
            const auto value = ParseIdentity(*given.Rows[0][0]);
            const std::uint64_t index = std::stoull(*given.Rows[0][1]);
            if (!value || !Take(*value, drawer, "draws + 1", "reserved")) return tx.Error();
            return Granted(tx, Grant{*value, index, GrantOrigin::Drawn}, drawer);
        }
        // EnsureRange put a list's values in as free rows, so a list has no counter to move on
        // when the query above finds none.
        if (range.Kind() == SourceKind::List) return UsedUp(range, tx);
        // The lock on the counter row makes PostgreSQL draws of new values from one range go one
        // after another: the second waits here and then reads the counter the first one left.
        const SqlResult cursor = Q("SELECT next_index FROM identity_range WHERE range_key = $1" +
                                       std::string(db_->IsPostgres() ? " FOR UPDATE" : ""),
                                   {range.Key()});
        if (!cursor.Ok || cursor.Rows.empty()) return tx.Error();
        std::uint64_t next = std::stoull(*cursor.Rows[0][0]);
        // The loop's ++next still runs after a grant, so `next` ends one past the value given.
        // With next_index 4 and the value at 4 stored already, index 5 is granted and 6 is written
        // back.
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
            // With ON CONFLICT DO NOTHING a value already stored changes no row and raises no
            // error. An error would abort the whole PostgreSQL transaction, and the loop could not
            // go on to the next index.
            if (put.Changed == 1) grant = Grant{value, next, GrantOrigin::Drawn};
        }
        if (!Q("UPDATE identity_range SET next_index = $1 WHERE range_key = $2",
               {std::to_string(next), range.Key()})
                 .Ok)
            return tx.Error();
        // The counter's move to the end is committed although nothing is granted; otherwise the
        // next draw would walk over the same taken values again.
        if (!grant) {
            if (!tx.CommitOnly()) return tx.Error();
            return UsedUp(range, tx);
        }
        // A value given back gets its event from Take; a newly inserted one does not pass through
        // Take and needs its own.
        if (!Event(grant->Value, "reserved", drawer)) return tx.Error();
        return Granted(tx, *grant, drawer);
    }

    // Takes up a given value instead of choosing one. The range's counter is not moved: a later
    // Draw meets the stored row and passes over it, so after adopting index 3 with next_index 3
    // the next new value is index 4.
    AllocResult Adopt(const IdentityRange& range, const Identity& value,
                      const Drawer& drawer) override {
        const auto index = range.IndexOf(value);
        // Tested before the transaction begins, so an identity from outside the range leaves
        // nothing in the store, not even the range's row.
        if (!index) {
            AllocResult r;
            r.error = AllocError::NotInRange;
            r.message = "the identity " + IdentityHex(value) + " is no value of the job's range";
            return r;
        }
        Tx tx(*this);
        if (!tx.Begun() || !EnsureRange(range)) return tx.Error();
        // Looked up by identity alone, without the range. In PostgreSQL the row stays locked until
        // the commit, so the state read here still holds when Take writes.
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
            return Granted(tx, Grant{value, *index, GrantOrigin::Kept}, drawer);
        }
        const auto state = ParseState(held.Rows[0][0].value_or(""));
        // A run that never ended wrote this value into this controller: take it over as it is.
        const bool unended = state == ValueState::Reserved || state == ValueState::Programmed ||
                             state == ValueState::Verified;
        // A programmed value with draws 2 stays programmed with draws 2 and is Resumed; a
        // committed one with draws 2 becomes reserved with draws 3 and is Kept. Either way Take
        // writes the new run's id, after which Move refuses the earlier run.
        const std::string next = unended ? StateName(*state) : "reserved";
        if (!Take(value, drawer, unended ? "draws" : "draws + 1", next)) return tx.Error();
        return Granted(tx, Grant{value, *index, unended ? GrantOrigin::Resumed : GrantOrigin::Kept},
                       drawer);
    }

    // A value may skip steps or repeat the one it is at, but not go back: verified can be reached
    // from reserved, programmed or verified, not from committed.
    std::string Advance(const Identity& value, const std::string& runId, ValueState to) override {
        if (to != ValueState::Programmed && to != ValueState::Verified &&
            to != ValueState::Committed)
            return "a value moves forward only to programmed, verified or committed";
        // Move binds four states, so a shorter list is filled up with its last one: for programmed
        // it is reserved, programmed, programmed, programmed. The comparison with `to` needs the
        // enum to keep these states in ascending order.
        std::vector<std::string> from;
        for (const ValueState s : {ValueState::Reserved, ValueState::Programmed,
                                   ValueState::Verified, ValueState::Committed})
            if (s <= to) from.push_back(StateName(s));
        while (from.size() < 4) from.push_back(from.back());
        return Move(value, runId, StateName(to), from);
    }

    // Burned needs both a written value and the Burn policy; a value that was not written is
    // released under any policy and can be drawn again.
    std::string Fail(const Identity& value, const std::string& runId, bool written,
                     FailPolicy policy) override {
        const std::string to = written && policy == FailPolicy::Burn ? "burned" : "released";
        // Committed is not among the states, so a run that has committed its value can no longer
        // fail it. The second verified only fills the fourth place.
        return Move(value, runId, to, {"reserved", "programmed", "verified", "verified"});
    }

    std::optional<ValueRecord> Find(const Identity& value) override {
        auto rows = Records("WHERE identity = $1", {IdentityHex(value)});
        if (rows.empty()) return std::nullopt;
        return rows.front();
    }

    // Reads without a transaction and holds nothing, so a draw elsewhere may overtake the answer.
    // With 100 values and 40 rows, 3 of them released, 37 are used and Left is 63. Leased values
    // count as used.
    RangeStatus Status(const IdentityRange& range) override {
        RangeStatus s;
        s.Count = range.Count();
        const SqlResult taken =
            Q("SELECT COUNT(*) FROM identity_value WHERE range_key = $1 AND state NOT IN "
              "('released', 'free')",
              {range.Key()});
        const std::uint64_t used =
            taken.Ok && !taken.Rows.empty() ? std::stoull(taken.Rows[0][0].value_or("0")) : 0;
        // The counts are unsigned; without this test more used rows than Count would wrap round to
        // a huge Left.
        s.Left = used < s.Count ? s.Count - used : 0;
        const SqlResult given =
            Q("SELECT identity FROM identity_value WHERE range_key = $1 AND state IN "
              "('released', 'free') ORDER BY CASE state WHEN 'released' THEN 0 ELSE 1 END, idx "
              "LIMIT 1",
              {range.Key()});
        // The query orders the rows as Draw does, so Next is the value Draw would look at first.
        if (given.Ok && !given.Rows.empty()) {
            s.Next = ParseIdentity(given.Rows[0][0].value_or(""));
            return s;
        }
        const SqlResult cursor =
            Q("SELECT next_index FROM identity_range WHERE range_key = $1", {range.Key()});
        // A range nobody has drawn from has no row yet; its next index is then 0 and Next its
        // first value, for a list as well.
        const bool stored = cursor.Ok && !cursor.Rows.empty();
        // A list in the store has no value left beyond its free ones.
        if (stored && range.Kind() == SourceKind::List) return s;
        const std::uint64_t next = stored ? std::stoull(cursor.Rows[0][0].value_or("0")) : 0;
        if (next < range.Count()) s.Next = range.At(next);
        return s;
    }

    // An empty key gives the values of all ranges. The free ones left out are list values and
    // leased values not yet drawn.
    std::vector<ValueRecord> Values(const std::string& rangeKey) override {
        return Records("WHERE ($1 = '' OR range_key = $1) AND state <> 'free'", {rangeKey});
    }

    // --- Leases: the fleet's side ---

    // One value of the range for the lease `lessee.RunId`, held as leased.
    AllocResult LeaseOne(const IdentityRange& range, const Drawer& lessee) {
        // Takes two transactions: Draw commits the value as reserved with the lease's id as its
        // run, then Move turns it to leased. Settle and ReturnLeased later find the row by that
        // id.
        AllocResult r = Draw(range, lessee);
        if (!r.grant) return r;
        if (std::string why = Move(r.grant->Value, lessee.RunId, "leased",
                                   {"reserved", "reserved", "reserved", "reserved"});
            !why.empty()) {
            // The caller goes by the grant alone, so it must be cleared or the station would keep
            // a value the fleet has not marked as leased.
            r.grant.reset();
            r.error = AllocError::Refused;
            r.message = why;
        }
        return r;
    }

    // How the run that drew a leased value at the station ended, `v` as the station keeps it.
    // Nothing to do when the value is no longer held by the lease (taken over meanwhile).
    std::string Settle(const ValueRecord& v, const std::string& leaseId) {
        // The UPDATE finds the row by the lease's id, then replaces that id with the run's own. A
        // second report of the same value therefore changes no row, writes no event and still
        // counts as success.
        Tx tx(*this);
        if (!tx.Begun()) return tx.Error().message;
        const SqlResult moved =
            Q("UPDATE identity_value SET state = $1, run_id = $2, station = $3, device = $4,"
              " job_name = $5, job_version = $6, updated_utc = $7, draws = $8 WHERE"
              " identity = $9 AND run_id = $10 AND state IN ('leased', 'reserved')",
              {StateName(v.State), v.By.RunId, v.By.Station, v.By.Device, v.By.JobName,
               v.By.JobVersion, v.UpdatedUtc, std::to_string(v.Draws), v.IdentityHex, leaseId});
        if (!moved.Ok) return tx.Error().message;
        const auto value = ParseIdentity(v.IdentityHex);
        if (moved.Changed == 1 && value && !Event(*value, StateName(v.State), v.By))
            return tx.Error().message;
        if (!tx.CommitOnly()) return tx.Error().message;
        return {};
    }

    // A leased value the station never drew goes back to the range.
    std::string ReturnLeased(const Identity& value, const std::string& leaseId) {
        // The lease's id is the value's run at the fleet, which is what Move checks. The repeated
        // leased only fills Move's four places.
        return Move(value, leaseId, "released", {"leased", "reserved", "leased", "leased"});
    }

    // --- Leases: the station's side ---

    // Keeps a value the fleet leased to this station, to be drawn here.
    std::string PutLeased(const IdentityRange& range, const Grant& g, const std::string& leaseId) {
        // The value goes in as free with draws 0, since for the station it is undrawn. Both rows
        // need the one transaction: without the identity_leased row DrawLeased would not find the
        // value, and LeaseOf would not know it as leased.
        Tx tx(*this);
        if (!tx.Begun()) return tx.Error().message;
        if (!Q("INSERT INTO identity_value (identity, range_key, idx, state, run_id, updated_utc,"
               " draws) VALUES ($1, $2, $3, 'free', $4, $5, 0) ON CONFLICT DO NOTHING",
               {IdentityHex(g.Value), range.Key(), std::to_string(g.Index), leaseId, UtcNowText()})
                 .Ok ||
            !Q("INSERT INTO identity_leased (identity, lease_id) VALUES ($1, $2) ON CONFLICT DO "
               "NOTHING",
               {IdentityHex(g.Value), leaseId})
                 .Ok)
            return tx.Error().message;
        if (!tx.CommitOnly()) return tx.Error().message;
        return {};
    }

    // The next leased value of the range for `drawer` (one given back first); UsedUp when the
    // lease holds none.
    AllocResult DrawLeased(const IdentityRange& range, const Drawer& drawer) {
        // The join keeps the draw to leased values. The table can hold free ones that are not
        // leased here: adopting one value of a list makes EnsureRange put the whole list in, and
        // the fleet may give those to other stations.
        Tx tx(*this);
        if (!tx.Begun()) return tx.Error();
        const SqlResult given = Q(
            "SELECT v.identity, v.idx FROM identity_value v JOIN identity_leased l ON l.identity ="
            " v.identity WHERE v.range_key = $1 AND v.state IN ('released', 'free') ORDER BY"
            " CASE v.state WHEN 'released' THEN 0 ELSE 1 END, v.idx LIMIT 1",
            {range.Key()});
        if (!given.Ok) return tx.Error();
        if (given.Rows.empty()) {
            tx.CommitOnly();
            AllocResult r;
            // No message is set, because LeasedIdentityStore::Draw answers with the fleet's own
            // result in this case.
            r.error = AllocError::UsedUp;
            return r;
        }
        const auto value = ParseIdentity(*given.Rows[0][0]);
        const std::uint64_t index = std::stoull(*given.Rows[0][1]);
        // Take overwrites run_id, which held the lease's id until now. The id lives on in
        // identity_leased, where Unsettled reads it for the report to the fleet.
        if (!value || !Take(*value, drawer, "draws + 1", "reserved")) return tx.Error();
        return Granted(tx, Grant{*value, index, GrantOrigin::Drawn}, drawer);
    }

    // The leased values of the range not drawn (or given back), with their lease.
    std::vector<std::pair<Identity, std::string>> LeasedLeft(const std::string& rangeKey) {
        // The lease stands with each value because TopUp makes a new lease id every time it fills
        // up, so one range's values can belong to several leases.
        std::vector<std::pair<Identity, std::string>> left;
        const SqlResult rows =
            Q("SELECT v.identity, l.lease_id FROM identity_value v JOIN identity_leased l ON"
              " l.identity = v.identity WHERE v.range_key = $1 AND v.state IN ('released', 'free')"
              " ORDER BY v.idx",
              {rangeKey});
        for (const SqlRow& row : rows.Rows)
            if (const auto value = ParseIdentity(row[0].value_or("")))
                left.emplace_back(*value, row[1].value_or(""));
        return left;
    }

    // The leased value `value` of this station, and its lease; nothing for any other.
    std::optional<std::string> LeaseOf(const Identity& value) {
        // Decides whether a value's calls go to the station or to the fleet. The row stays when
        // the value is drawn and when it is settled, so a leased value keeps going to the
        // station's store until DropLeased.
        const SqlResult row =
            Q("SELECT lease_id FROM identity_leased WHERE identity = $1", {IdentityHex(value)});
        if (!row.Ok || row.Rows.empty()) return std::nullopt;
        return row.Rows[0][0].value_or("");
    }

    // Leased values whose runs ended here (committed or burned) and that the fleet has not heard
    // of yet, with their lease.
    std::vector<std::pair<ValueRecord, std::string>> Unsettled() {
        // Released values are not listed: they are still in the lease and can be drawn again here,
        // so the fleet has nothing to hear yet.
        std::vector<std::pair<ValueRecord, std::string>> out;
        const SqlResult rows =
            Q("SELECT l.identity, l.lease_id FROM identity_leased l JOIN identity_value v ON"
              " v.identity = l.identity WHERE l.settled = 0 AND v.state IN ('committed', 'burned')",
              {});
        for (const SqlRow& row : rows.Rows)
            if (const auto value = ParseIdentity(row[0].value_or("")))
                if (auto record = Find(*value)) out.emplace_back(*record, row[1].value_or(""));
        return out;
    }

    // Called once the fleet has taken the report. If this update does not go through, the value is
    // reported again, and the fleet finds no row under the lease and changes nothing.
    void MarkSettled(const std::string& identityHex) {
        Q("UPDATE identity_leased SET settled = 1 WHERE identity = $1", {identityHex});
    }

    // A leased value given back to the fleet leaves the station.
    std::string DropLeased(const Identity& value) {
        Tx tx(*this);
        if (!tx.Begun()) return tx.Error().message;
        // Both rows go in one transaction. A free value left without its identity_leased row would
        // look like the station's own, and a plain Draw on this store could hand it out.
        if (!Q("DELETE FROM identity_value WHERE identity = $1 AND state IN ('free', 'released')",
               {IdentityHex(value)})
                 .Ok ||
            !Q("DELETE FROM identity_leased WHERE identity = $1", {IdentityHex(value)}).Ok)
            return tx.Error().message;
        if (!tx.CommitOnly()) return tx.Error().message;
        return {};
    }

  private:
    // A transaction that is rolled back unless committed, and the result of its failure.
    class Tx {
      public:
        // When Begin fails, begun_ stays false and no ROLLBACK is sent later; the methods test
        // Begun before their first statement.
        explicit Tx(SqlIdentityStore& s) : s_(s) { begun_ = s_.db_->Begin().Ok; }
        // Early returns count on this: Move, for one, just leaves its scope when no row matched.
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
        // The ROLLBACK goes past Q, so lastError_ still holds the text of the statement that
        // failed. The error code steers LeasedIdentityStore::Draw: Unreachable lets it turn to the
        // lease, Refused ends the draw.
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

    // At a station the run's start goes into the same transaction as its value: a value is
    // never held without the run that holds it, nor a run's start without its value.
    AllocResult Granted(Tx& tx, const Grant& grant, const Drawer& d) {
        // runs_ is set only for the station's store. When the run has a row already, only identity
        // and origin are replaced; its first start time, station and job stay.
        if (runs_ &&
            !Q("INSERT INTO run_start (run_id, station, device, job_name, job_version, identity,"
               " origin, start_utc) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT (run_id)"
               " DO UPDATE SET identity = excluded.identity, origin = excluded.origin",
               {d.RunId, d.Station, d.Device, d.JobName, d.JobVersion, IdentityHex(grant.Value),
                GrantOriginName(grant.Origin), UtcNowText()})
                 .Ok)
            return tx.Error();
        // The grant leaves this class only after COMMIT has succeeded; if it fails, the caller
        // gets an error and no value.
        return tx.Commit(grant);
    }

    // Keeps the text of the latest failure for Tx::Error; a later success does not clear it.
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
        // Changed is 1 only for the caller that made the row, so a list's values are put in once.
        // This runs in the caller's transaction: a rollback takes the range and its values away
        // together, and the next caller makes both again.
        const SqlResult made =
            Q("INSERT INTO identity_range (range_key, value_count, next_index, created_utc) VALUES "
              "($1, $2, 0, $3) ON CONFLICT DO NOTHING",
              {range.Key(), std::to_string(range.Count()), UtcNowText()});
        if (!made.Ok) return false;
        if (made.Changed == 0 || range.Kind() != SourceKind::List) return true;
        // The whole list travels as one JSON array in one bound parameter, so a single statement
        // inserts it however long it is. The values are hex text and need no JSON escapes.
        std::string array = "[";
        for (std::uint64_t i = 0; i < range.Count(); ++i)
            array += (i ? ",\"" : "\"") + IdentityHex(range.At(i)) + "\"";
        array += "]";
        // Both forms must give the zero-based index that range.At takes: PostgreSQL's ordinality
        // counts from 1, hence t.i - 1, while the key of SQLite's json_each starts at 0. SQLite
        // needs the WHERE true, or its parser would take the ON of ON CONFLICT for a join
        // condition.
        const std::string rows =
            db_->IsPostgres()
                ? "SELECT t.v, $2, t.i - 1, 'free', $3 FROM json_array_elements_text($1::json) "
                  "WITH ORDINALITY AS t(v, i)"
                : "SELECT value, $2, key, 'free', $3 FROM json_each($1) WHERE true";
        // A value another range has stored already is skipped and stays with that range.
        return Q("INSERT INTO identity_value (identity, range_key, idx, state, updated_utc) " +
                     rows + " ON CONFLICT DO NOTHING",
                 {array, range.Key(), UtcNowText()})
            .Ok;
    }

    // `draws` is put into the statement as SQL, not bound, so it must be fixed text such as "draws
    // + 1". Neither the state nor the run is tested here; the caller must have picked the row in
    // the same transaction.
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

    // Adds to the history and replaces nothing. It opens no transaction of its own, so it must be
    // called inside the one that changes the state, or the two could part.
    bool Event(const Identity& value, const std::string& state, const Drawer& d) {
        return Q("INSERT INTO identity_event (identity, state, run_id, station, device, time_utc)"
                 " VALUES ($1, $2, $3, $4, $5, $6)",
                 {IdentityHex(value), state, d.RunId, d.Station, d.Device, UtcNowText()})
            .Ok;
    }

    // The test and the change are one UPDATE, so no other connection can come between them. `from`
    // must hold at least four states; its first four places are read without a check.
    std::string Move(const Identity& value, const std::string& runId, const std::string& to,
                     const std::vector<std::string>& from) {
        Tx tx(*this);
        if (!tx.Begun()) return tx.Error().message;
        const SqlResult moved =
            Q("UPDATE identity_value SET state = $1, updated_utc = $2 WHERE identity = $3 AND "
              "run_id = $4 AND state IN ($5, $6, $7, $8)",
              {to, UtcNowText(), IdentityHex(value), runId, from[0], from[1], from[2], from[3]});
        if (!moved.Ok) return tx.Error().message;
        // No row matched: the identity is unknown, held by another run, or in a state not listed.
        // No event is written.
        if (moved.Changed != 1)
            return "the identity " + IdentityHex(value) + " is not held by the run " + runId +
                   " in a state it can move to " + to + " from";
        // The caller gives only the run's id, so the event takes its station and device from the
        // value's row.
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

    // Commits although nothing is granted, so the rows EnsureRange made for a range seen for the
    // first time stay in the store.
    AllocResult UsedUp(const IdentityRange& range, Tx& tx) {
        tx.CommitOnly();
        AllocResult r;
        r.error = AllocError::UsedUp;
        r.message = "every identity of the job's range is used (" + std::to_string(range.Count()) +
                    " values); release a job with a new range or list";
        return r;
    }

    // `where` becomes part of the statement, so it must be fixed text with its values in `params`.
    // The columns are read by position: a change to the SELECT list has to move the indices below.
    // A NULL becomes an empty text or 0.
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

    // One of owned_ and runs_ is set, depending on the constructor, and keeps the connection alive
    // that db_ points to.
    std::unique_ptr<SqlConnection> owned_;
    std::unique_ptr<RunStore> runs_;
    // Must stay declared after the two owners: members are initialised in the order of
    // declaration, and the constructors take this pointer from them.
    SqlConnection* db_;
    std::string lastError_;
};

// The fleet's store with a lease: the station keeps `size` values of each range it draws from
// leased in its own store, and draws from them while the fleet's database cannot be reached.
// How a leased value's run ended goes to the fleet as soon as the database answers again. The
// database is tried again only when a run starts (a draw, or a controller's identity before the
// erase), never at a run's end or for a look at the range (Status, Find, Values: from the lease
// while it is away), so that neither is held up by a connection attempt.
class LeasedIdentityStore : public IdentityAllocator {
  public:
    // `fleet` may be null, when the database was away at the opening; `local` may not, as the
    // methods use it untested.
    LeasedIdentityStore(std::string conninfo, std::unique_ptr<SqlIdentityStore> local,
                        std::unique_ptr<SqlIdentityStore> fleet, std::uint64_t size,
                        std::string station)
        : conninfo_(std::move(conninfo)),
          local_(std::move(local)),
          fleet_(std::move(fleet)),
          size_(size),
          station_(std::move(station)) {}

    AllocResult Draw(const IdentityRange& range, const Drawer& drawer) override {
        AllocResult fromFleet;
        if (Fleet()) {
            fromFleet = fleet_->Draw(range, drawer);
            if (fromFleet.grant) {
                // The grant is committed by now, so trouble in the next two steps does not touch
                // it. They run here because the database has just answered.
                Settle();
                TopUp(range);
                return fromFleet;
            }
            // Without the connection, Status, Find and Values answer from the station, and the
            // next call of Fleet opens a new one.
            if (fromFleet.error == AllocError::Unreachable) fleet_.reset();
            // A refusal is not covered up by the lease. UsedUp goes on below, because the fleet
            // counts leased values as used: with all 100 values given out and 5 of them still
            // undrawn here, this station can draw 5 more.
            if (fromFleet.error == AllocError::Refused) return fromFleet;
        } else {
            fromFleet.error = AllocError::Unreachable;
            fromFleet.message = unreachable_;
        }
        AllocResult leased = local_->DrawLeased(range, drawer);
        if (leased.grant || leased.error != AllocError::UsedUp) return leased;
        if (fromFleet.error == AllocError::Unreachable)
            fromFleet.message += " (and this station's lease holds no value of the range)";
        return fromFleet;
    }

    AllocResult Adopt(const IdentityRange& range, const Identity& value,
                      const Drawer& drawer) override {
        // A leased value is taken up in the station's store, so this also works while the database
        // is away.
        if (local_->LeaseOf(value)) return local_->Adopt(range, value, drawer);
        // What the fleet has recorded for any other value cannot be known without it, so the run
        // gets an error instead of the value.
        if (!Fleet()) {
            AllocResult r;
            r.error = AllocError::Unreachable;
            r.message = unreachable_;
            return r;
        }
        return fleet_->Adopt(range, value, drawer);
    }

    // The station's store does not answer for a value that is not leased here, so its moves go to
    // the fleet, through Fleet, which opens a connection when there is none.
    std::string Advance(const Identity& value, const std::string& runId, ValueState to) override {
        if (!local_->LeaseOf(value))
            return Fleet() ? fleet_->Advance(value, runId, to) : unreachable_;
        std::string why = local_->Advance(value, runId, to);
        // Tests fleet_ and does not call Fleet: an open connection is used, but none is made for a
        // leased value. After a step to programmed or verified Settle still reports whatever
        // earlier runs left open.
        if (why.empty() && fleet_) Settle();
        return why;
    }

    // A leased value that is released stays in this station's lease for its next draw; the fleet
    // hears only of a burned one.
    std::string Fail(const Identity& value, const std::string& runId, bool written,
                     FailPolicy policy) override {
        if (!local_->LeaseOf(value))
            return Fleet() ? fleet_->Fail(value, runId, written, policy) : unreachable_;
        std::string why = local_->Fail(value, runId, written, policy);
        if (why.empty() && fleet_) Settle();
        return why;
    }

    // For a leased value the station's row is the current one; the fleet's still says leased until
    // the run is settled.
    std::optional<ValueRecord> Find(const Identity& value) override {
        if (local_->LeaseOf(value)) return local_->Find(value);
        return fleet_ ? fleet_->Find(value) : std::nullopt;
    }

    RangeStatus Status(const IdentityRange& range) override {
        if (fleet_) return fleet_->Status(range);
        RangeStatus s;
        // While the fleet is away Count is still the whole range, but Left is only what the lease
        // holds: 8 undrawn values of a range of 100 give Left 8.
        s.Count = range.Count();
        const auto left = local_->LeasedLeft(range.Key());
        s.Left = left.size();
        if (!left.empty()) s.Next = left.front().first;
        return s;
    }

    std::vector<ValueRecord> Values(const std::string& rangeKey) override {
        return fleet_ ? fleet_->Values(rangeKey) : local_->Values(rangeKey);
    }

    // Gives the range's leased values this station never drew back to the fleet; how many.
    std::uint64_t Return(const IdentityRange& range, std::string* whyNot) {
        // `whyNot` is written without a test, so it must not be null.
        if (!Fleet()) {
            *whyNot = unreachable_;
            return 0;
        }
        Settle();
        std::uint64_t returned = 0;
        // The fleet releases a value before the station deletes it: if the fleet refuses, the loop
        // stops with the value still in the lease. The other order could leave it leased at the
        // fleet with no station holding it.
        for (const auto& [value, lease] : local_->LeasedLeft(range.Key())) {
            std::string why = fleet_->ReturnLeased(value, lease);
            if (why.empty()) why = local_->DropLeased(value);
            if (!why.empty()) {
                *whyNot = why;
                break;
            }
            ++returned;
        }
        return returned;
    }

  private:
    // Gives the open connection or tries to make one; null leaves the reason in unreachable_ for
    // the caller's message. A new connection goes through Migrate too, as the database may have
    // been away when this store was opened.
    SqlIdentityStore* Fleet() {
        if (!fleet_) {
            std::string why;
            auto db = sql::OpenPostgres(conninfo_, &why);
            if (db) {
                auto store = std::make_unique<SqlIdentityStore>(std::move(db));
                why = store->Migrate();
                if (why.empty()) fleet_ = std::move(store);
            }
            if (!fleet_)
                unreachable_ = "the identity database cannot be reached: " + why +
                               "; start it or check the network, then start the run again";
        }
        return fleet_.get();
    }

    // The fleet hears how the runs of leased values ended.
    void Settle() {
        // Needs fleet_ set; the callers see to that. Each value is its own transaction, so one
        // that fails stays unsettled and is reported again the next time, while the others go
        // through.
        for (const auto& [record, lease] : local_->Unsettled())
            if (fleet_->Settle(record, lease).empty()) local_->MarkSettled(record.IdentityHex);
    }

    // The lease of the range is filled up again to its size.
    void TopUp(const IdentityRange& range) {
        // Values given back count as left. With a size of 20 and 17 left, 3 more are leased under
        // one new lease id; a size of 0 leases nothing.
        std::uint64_t left = local_->LeasedLeft(range.Key()).size();
        if (left >= size_) return;
        const Drawer lessee{"lease-" + NewRunUuid(), station_, "", "", ""};
        for (; left < size_; ++left) {
            // Stops at the first value it cannot get or keep, without a message: the draw that led
            // here has its value, and the next one fills up again.
            const AllocResult r = fleet_->LeaseOne(range, lessee);
            if (!r.grant || !local_->PutLeased(range, *r.grant, lessee.RunId).empty()) return;
        }
    }

    std::string conninfo_;
    std::unique_ptr<SqlIdentityStore> local_;
    std::unique_ptr<SqlIdentityStore> fleet_;
    std::uint64_t size_;
    std::string station_;
    std::string unreachable_;
};

// Takes the values of an earlier store of its own at `earlier` over into the station's store,
// once: every range's counter (the further one where both have it), every value (a value handed
// out wins over a free or released one) and the history of their states. Empty on success or when
// there is nothing to take over.
std::string TakeOver(SqlConnection& db, const std::filesystem::path& earlier) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(earlier, ec)) return {};
    // The key under which identity_takeover remembers the file; the canonical form makes a
    // relative path or a link to the same file count as one.
    const std::string source = std::filesystem::weakly_canonical(earlier, ec).string();
    if (!db.Exec("ATTACH DATABASE $1 AS earlier", {earlier.string()}).Ok)
        return "cannot read the earlier identity store " + earlier.string();
    // Detaches on every return from here on, after the transaction has been committed or rolled
    // back.
    struct Detach {
        SqlConnection& db;
        ~Detach() { db.Exec("DETACH DATABASE earlier"); }
    } detach{db};
    const SqlResult v = db.Exec("SELECT version FROM earlier.identity_schema");
    const int version =
        v.Ok && !v.Rows.empty() && v.Rows[0][0] ? std::atoi(v.Rows[0][0]->c_str()) : 0;
    // Must come before the comparison with kIdentitySchemaVersion: 1000 is greater than 1, so a
    // file already taken over would be refused as a newer program's. Version 0 stands for a file
    // with no readable version and gives nothing to take over.
    if (version == kTakenOverSchema || version == 0) return {};
    if (version > kIdentitySchemaVersion)
        return "the earlier identity store " + earlier.string() +
               " was made by a newer program; use that program";
    if (!db.Begin().Ok) return "cannot begin a transaction";
    // Failures after Begin end here, so no half of the earlier store stays behind and the next
    // opening starts the copy afresh.
    auto failed = [&](const SqlResult& r) {
        db.Exec("ROLLBACK");
        return "cannot take the earlier identity store " + earlier.string() + " over: " + r.Error;
    };
    // Finds a copy that was committed although the earlier file was not marked. Copying again
    // could lower no counter, but would write every event a second time.
    const SqlResult done =
        db.Exec("SELECT COUNT(*) FROM identity_takeover WHERE source = $1", {source});
    if (!done.Ok) return failed(done);
    if (done.Rows[0][0].value_or("0") == "0") {
        // Counters of 12 here and 40 there become 40, so no index below 40 is given as new. A
        // value released here with draws 2 and committed there with draws 1 becomes committed with
        // draws 3; where both stores have it in use, the row here stays. WHERE true is there for
        // SQLite's parser, as in EnsureRange.
        const char* const statements[] = {
            "INSERT INTO identity_range (range_key, value_count, next_index, created_utc) SELECT"
            " range_key, value_count, next_index, created_utc FROM earlier.identity_range WHERE"
            " true ON CONFLICT (range_key) DO UPDATE SET next_index ="
            " MAX(identity_range.next_index, excluded.next_index)",
            "INSERT INTO identity_value (identity, range_key, idx, state, run_id, station, device,"
            " job_name, job_version, updated_utc, draws) SELECT identity, range_key, idx, state,"
            " run_id, station, device, job_name, job_version, updated_utc, draws FROM"
            " earlier.identity_value WHERE true ON CONFLICT (identity) DO UPDATE SET"
            " range_key = excluded.range_key, idx = excluded.idx, state = excluded.state,"
            " run_id = excluded.run_id, station = excluded.station, device = excluded.device,"
            " job_name = excluded.job_name, job_version = excluded.job_version,"
            " updated_utc = excluded.updated_utc, draws = identity_value.draws + excluded.draws"
            " WHERE identity_value.state IN ('free', 'released') AND excluded.state NOT IN"
            " ('free', 'released')",
            "INSERT INTO identity_event (identity, state, run_id, station, device, time_utc)"
            " SELECT identity, state, run_id, station, device, time_utc FROM"
            " earlier.identity_event ORDER BY id",
        };
        for (const char* statement : statements)
            if (const SqlResult r = db.Exec(statement); !r.Ok) return failed(r);
        const SqlResult count = db.Exec("SELECT COUNT(*) FROM earlier.identity_value");
        if (!count.Ok) return failed(count);
        const SqlResult mark = db.Exec(
            "INSERT INTO identity_takeover (source, values_taken, taken_utc) VALUES ($1, $2, $3)",
            {source, count.Rows[0][0].value_or("0"), UtcNowText()});
        if (!mark.Ok) return failed(mark);
    }
    // The mark below is written after this commit, not with it. Should it not get written, the
    // next opening finds the identity_takeover row, skips the copy and marks the file again.
    if (const SqlResult c = db.Exec("COMMIT"); !c.Ok) return failed(c);
    // The earlier store is kept, but no program of its time hands its values out again.
    db.Exec("UPDATE earlier.identity_schema SET version = $1", {std::to_string(kTakenOverSchema)});
    return {};
}

// Hands out the store only when Migrate reports no error; otherwise the store goes out of scope
// here and its connection with it. `what` heads the message.
std::unique_ptr<IdentityAllocator> Finish(std::unique_ptr<SqlConnection> db,
                                          const std::string& what, std::string* whyNot) {
    auto store = std::make_unique<SqlIdentityStore>(std::move(db));
    if (const std::string why = store->Migrate(); !why.empty()) {
        if (whyNot != nullptr) *whyNot = what + ": " + why;
        return nullptr;
    }
    return store;
}

}  // namespace

// There is no bounds check: the state must be one of the eight named in kStateNames.
std::string StateName(ValueState state) {
    return kStateNames[static_cast<int>(state)];
}

// The reverse of StateName. The text must match exactly, in case too; anything else gives nothing,
// and each caller chooses its own fallback.
std::optional<ValueState> ParseState(std::string_view text) {
    for (int i = 0; i < 8; ++i)
        if (text == kStateNames[i]) return static_cast<ValueState>(i);
    return std::nullopt;
}

std::string UtcNowText() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so both parts belong to one instant. Each field is
    // padded with zeros (7 ms is written .007), so comparing the texts as strings puts them in
    // order of time.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return text;
}

// The same file as the runs, which is what lets Granted commit a value and its run's start in one
// transaction.
std::filesystem::path DefaultIdentityStorePath() {
    return DefaultRunStorePath();
}

// Only the folder of `store` counts: /a/runs.sqlite gives /a/identities.sqlite.
std::filesystem::path EarlierIdentityStorePath(const std::filesystem::path& store) {
    return store.parent_path() / "identities.sqlite";
}

namespace {

std::unique_ptr<SqlIdentityStore> OpenStationStore(const std::filesystem::path& path,
                                                   std::string* whyNot) {
    std::string why;
    auto runs = RunStore::Open(path, why);
    if (!runs) {
        if (whyNot != nullptr) *whyNot = "the station's identity store: " + why;
        return nullptr;
    }
    const std::filesystem::path earlier = EarlierIdentityStorePath(path);
    std::error_code ec;
    // `path` may itself be a file named identities.sqlite, which must not be taken over into
    // itself and then marked. Where no earlier file exists this test is false too, and TakeOver
    // returns at once.
    if (!std::filesystem::equivalent(earlier, path, ec)) {
        // A takeover that fails closes the store again: going on would let values already used in
        // the earlier file be drawn as new.
        if (const std::string e = TakeOver(runs->Connection(), earlier); !e.empty()) {
            if (whyNot != nullptr)
                *whyNot = "the station's identity store " + path.string() + ": " + e;
            return nullptr;
        }
    }
    return std::make_unique<SqlIdentityStore>(std::move(runs));
}

}  // namespace

std::unique_ptr<IdentityAllocator> OpenSqliteIdentityStore(const std::filesystem::path& path,
                                                           std::string* whyNot) {
    return OpenStationStore(path, whyNot);
}

std::unique_ptr<IdentityAllocator> OpenPgIdentityStore(const std::string& conninfo,
                                                       std::string* whyNot) {
    // A password in the settings or on a command line is one in clear: libpq keeps its own.
    if (sql::ConninfoHoldsPassword(conninfo)) {
        if (whyNot != nullptr)
            *whyNot =
                "the identity database's connection string holds a password; remove it and "
                "keep the password in ~/.pgpass (or PGPASSFILE, a service file)";
        return nullptr;
    }
    std::string why;
    auto db = sql::OpenPostgres(conninfo, &why);
    if (!db) {
        if (whyNot != nullptr)
            *whyNot = "the identity database cannot be reached: " + why +
                      "; start it or check the network, then start the run again";
        return nullptr;
    }
    return Finish(std::move(db), "the identity database", whyNot);
}

namespace {

// Gives the concrete class, because ReturnLease calls Return on it; OpenLeasedIdentityStore passes
// the same object on as an IdentityAllocator.
std::unique_ptr<LeasedIdentityStore> OpenLeased(const std::string& conninfo,
                                                const std::filesystem::path& stationStore,
                                                std::uint64_t leaseSize, const std::string& station,
                                                std::string* whyNot) {
    if (sql::ConninfoHoldsPassword(conninfo)) {
        // The same refusal as without a lease.
        OpenPgIdentityStore(conninfo, whyNot);
        return nullptr;
    }
    // The station's store comes first and is required, since leased values live there; a missing
    // fleet does not stop the opening.
    auto local = OpenStationStore(stationStore, whyNot);
    if (!local) return nullptr;
    std::string why;
    // `why` is not passed on. A null fleet is accepted, and Fleet tries again when a draw needs
    // it.
    auto fleet = OpenPgIdentityStore(conninfo, &why);
    // The cast holds because OpenPgIdentityStore gets its object from Finish, which makes a
    // SqlIdentityStore; another class returned there would break it. A null pointer stays null.
    std::unique_ptr<SqlIdentityStore> concrete(static_cast<SqlIdentityStore*>(fleet.release()));
    return std::make_unique<LeasedIdentityStore>(conninfo, std::move(local), std::move(concrete),
                                                 leaseSize, station);
}

}  // namespace

std::unique_ptr<IdentityAllocator> OpenLeasedIdentityStore(
    const std::string& conninfo, const std::filesystem::path& stationStore, std::uint64_t leaseSize,
    const std::string& station, std::string* whyNot) {
    return OpenLeased(conninfo, stationStore, leaseSize, station, whyNot);
}

std::optional<std::uint64_t> ReturnLease(const std::string& conninfo,
                                         const std::filesystem::path& stationStore,
                                         const IdentityRange& range, std::string* whyNot) {
    // The size 0 and the empty station name are not used here: only TopUp reads them, and only
    // Draw calls it.
    auto store = OpenLeased(conninfo, stationStore, 0, "", whyNot);
    if (!store) return std::nullopt;
    std::string why;
    const std::uint64_t returned = store->Return(range, &why);
    // A failure partway gives nothing instead of a count, but the values returned before it stay
    // returned, each in its own transactions. A second call goes on with those still in the lease.
    if (!why.empty()) {
        if (whyNot != nullptr) *whyNot = why;
        return std::nullopt;
    }
    return returned;
}

}  // namespace qz::identity
