// The run plan of the job in a session: the settings and the job values read once, before the
// port is opened.
#pragma once

#include <optional>
#include <string>

#include "job/Session.h"
#include "protocol/LinkEngine.h"

namespace qz {

// The factory code under [ID] ID1 to ID7. A missing key reads as "1", which is the byte 0x01;
// a key that holds no hexadecimal byte leaves the code empty and is named in `invalidKey`.
std::optional<IdCode> ReadFactoryCode(const Settings& settings, std::string& invalidKey);

// The plan for a run of the session's job on `device`; nothing for a series code outside 1 to 4.
std::optional<RunPlan> ResolveRunPlan(const Session& session, const std::string& device);

// The texts the links compose their messages from.
LinkTexts LinkTextsOf(const Session& session);

}  // namespace qz
