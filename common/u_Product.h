// What the product calls itself where other programs and administrators see it, spelled here
// once for both programs.
//   kAgentText    the product and its version: the About page shows it, and the service names
//                 itself with it in the "Received:" line of every forwarded message
//   kServiceName  the service's key name under the service control manager, by which the window
//                 finds the service; also the source of the service's event-log entries
// Constants only; any thread.
#pragma once

namespace kestrin {

inline constexpr char kAgentText[] = "Orvanta Kestrin/4.0";
inline constexpr char kServiceName[] = "KestrinSvc";

}  // namespace kestrin
