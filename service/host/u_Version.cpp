#include "service/host/u_Version.h"

namespace kestrin {

const char kAgentText[] = "Orvanta Kestrin/4.0";

}  // namespace kestrin
