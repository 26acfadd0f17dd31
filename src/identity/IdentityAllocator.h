// Handing out the values of an identity range so that no value goes to two controllers: one
// station keeps its values in SQLite (SqliteIdentityStore.h), a fleet shares them in PostgreSQL
// (PgIdentityStore.h). Every value a store has given moves through
//   reserved -> programmed -> verified -> committed
// or ends burned (spent on a controller whose run failed after it was written, policy burn) or
// released (given back, to be handed out again: a run that failed before writing it, or policy
// reuse). A value of a list that no run has had yet is free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IdentitySource.h"

namespace qz::identity {

// Leased: in the fleet's database, held by a station's lease (to be drawn there while the
// database is away) until the station reports how its run ended or gives it back.
enum class ValueState { Free, Reserved, Programmed, Verified, Committed, Burned, Released, Leased };
std::string StateName(ValueState state);
std::optional<ValueState> ParseState(std::string_view text);

// Who draws a value: the run and where it goes.
struct Drawer {
    std::string RunId;    // the identity journal's run id
    std::string Station;  // the host, or the station's name
    std::string Device;   // the controller's port
    std::string JobName;
    std::string JobVersion;
};

// How a run came by its identity.
enum class GrantOrigin {
    Drawn,    // the next value of the range
    Kept,     // the controller already carried a value of the range
    Resumed,  // the value of a cut-off run of this controller, taken over
};

struct Grant {
    Identity Value{};
    std::uint64_t Index = 0;  // the value's position in its range
    GrantOrigin Origin = GrantOrigin::Drawn;
};

enum class AllocError {
    None,
    UsedUp,       // no value left in the range
    Unreachable,  // the store cannot be opened or reached
    Refused,      // the store answered with an error
    NotInRange,   // Adopt: the identity is no value of the range
};

struct AllocResult {
    std::optional<Grant> grant;
    AllocError error = AllocError::None;
    std::string message;  // what went wrong and what to do; empty with a grant
};

// One value as a store keeps it.
struct ValueRecord {
    std::string IdentityHex;
    std::string RangeKey;
    std::uint64_t Index = 0;
    ValueState State = ValueState::Free;
    Drawer By;  // the run that holds it last
    std::string UpdatedUtc;
    int Draws = 0;  // how often it was handed to a run (more than 1 after reuse or a reflash)
};

// How much of a range is left.
struct RangeStatus {
    std::uint64_t Count = 0;
    std::uint64_t Left = 0;  // never handed out, or released
    std::optional<Identity> Next;
};

class IdentityAllocator {
  public:
    virtual ~IdentityAllocator() = default;

    // The next value for `drawer`: a released one first (lowest position), else the next never
    // handed out. A value some other range of the store already holds is passed over. Reserved
    // for `drawer.RunId` in one transaction.
    virtual AllocResult Draw(const IdentityRange& range, const Drawer& drawer) = 0;

    // A controller that reads `value`, a value of the range, keeps it: the value is taken for
    // `drawer.RunId` (reserved again when it was free, released, burned or committed: the same
    // controller flashed again), or, when a run that never ended holds it (a cut-off run of
    // this controller), taken over in its state (Resumed). NotInRange for any other value.
    virtual AllocResult Adopt(const IdentityRange& range, const Identity& value,
                              const Drawer& drawer) = 0;

    // Moves the value held by `runId` forward (programmed, verified, committed). Empty on
    // success, else why not (not held by that run, a step back).
    virtual std::string Advance(const Identity& value, const std::string& runId, ValueState to) = 0;

    // The run `runId` failed: a value that may be on the controller (`written`) is burned or
    // released by `policy`; one never written is released.
    virtual std::string Fail(const Identity& value, const std::string& runId, bool written,
                             FailPolicy policy) = 0;

    virtual std::optional<ValueRecord> Find(const Identity& value) = 0;
    virtual RangeStatus Status(const IdentityRange& range) = 0;
    // Every value the store holds for the range (every range with an empty key), by position.
    virtual std::vector<ValueRecord> Values(const std::string& rangeKey) = 0;
};

}  // namespace qz::identity
