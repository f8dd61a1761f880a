// The environment variables by which a service process started by StartService finds its
// service: the store's root and the service's registered name. The dispatcher reads and then
// removes the name, so the service's own child processes do not take it for theirs.
#pragma once

namespace kestrin::platform {

inline constexpr const char* kRootVariable = "KESTRIN_ROOT";
inline constexpr const char* kServiceNameVariable = "KESTRIN_SERVICE_NAME";

}  // namespace kestrin::platform
