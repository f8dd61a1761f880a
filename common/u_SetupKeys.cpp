#include "common/u_SetupKeys.h"

#include "common/u_Registry.h"

namespace kestrin {

void WriteServiceStartTime() {
  TSafeRegistry registry;
  registry.OpenKey(kActivityKey, true);
  registry.WriteDateTime(kValStartTime, Now());
  registry.DeleteValue(kValStopTime);
  registry.CloseKey();
}

void WriteServiceStopTime() {
  TSafeRegistry registry;
  registry.OpenKey(kActivityKey, true);
  registry.WriteDateTime(kValStopTime, Now());
  registry.CloseKey();
}

}  // namespace kestrin
