// The service program's name and version as it gives them to other systems: the agent text
// named in the "Received:" line of every forwarded message. Both programs take it from
// common/u_Product.h.
#pragma once

#include "common/u_Product.h"
