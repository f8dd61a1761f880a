// The service program's name and version as it gives them to other systems: the agent text
// named in the "Received:" line of every forwarded message.
#pragma once

namespace kestrin {

extern const char kAgentText[];

}  // namespace kestrin
