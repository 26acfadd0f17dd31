// qzdown --doctor: the connection checked step by step, each step with its verdict in words and
// what to do, and the cause as a stable code in the record. It opens the device only when the
// system's checks passed, and sends nothing that writes the controller's flash.
#pragma once

#include "CliOptions.h"
#include "job/Session.h"
#include "station/Station.h"

namespace qz::cli {

// The exit status: 0 when the controller answers, 1 for any other cause, 3 when the port could
// not be opened.
int RunDoctor(Session& session, const CliOptions& options);

// A run that has had no answer for this long is offered the doctor.
inline constexpr std::int64_t kOfferDoctorAfterMs = 10'000;

// The offer of the doctor, once per run (`offered`), when the position's run is still connecting
// kOfferDoctorAfterMs after its start: a line naming the command, for standard error beside the
// log (the log itself stays as it is); nothing otherwise.
std::optional<std::string> DoctorOffer(const Station::Position& position, std::int64_t nowMs,
                                       const std::string& systemFile, bool& offered);

}  // namespace qz::cli
