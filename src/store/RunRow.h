// One run as the results store keeps it: a row of the station's local database and of the
// fleet's shared one. It holds no ID code and no password.
#pragma once

#include <cstdint>
#include <string>

namespace qz {

struct RunRow {
    std::int64_t Seq = 0;  // the local row's number, in the order the runs ended
    std::string RunId;     // a UUID, the row's key in every store
    std::string StationHost;
    std::string StationName;
    std::string Position;  // "COM2"
    std::string Device;
    std::string AdapterSerial;
    std::string Operator;
    std::string JobName;
    std::string JobVersion;
    std::string JobSha256;
    std::string JobKeyId;
    std::string FileSha256;
    std::string Series;
    std::string Identity;  // 16 hexadecimal digits, empty when not read
    // Where the identity came from (the record's identity_origin): "kept", "drawn", "resumed",
    // "given", "file"; empty when not known (and in rows stored before it was kept).
    std::string IdentityOrigin;
    std::string StartUtc;  // "2026-12-21T13:09:53.120Z"
    std::string EndUtc;
    double DurationSeconds = 0;
    std::string Outcome;  // the record's result: "finished", "failed", "refused", ...
    std::string Cause;    // a stable cause code (store/CauseCode.h); empty for a finished run
    std::string StopMessage;
    std::int64_t BytesProgrammed = 0;
    std::int64_t BytesSkipped = 0;
    std::int64_t Attempt = 1;  // the how-manieth run of the same identity on this station
    std::string ToolVersion;
};

// A fresh random UUID (version 4) in its usual lower-case form.
std::string NewRunUuid();

}  // namespace qz
