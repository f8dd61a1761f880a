#include "bench/bench_support.h"

#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"

namespace kestrin::bench {

std::string BenchMailboxKey(int i) {
  return "{00000000-0000-4000-8000-" + std::to_string(100000000000 + i) + "}";
}

void StoreBusyRecords(int mailboxes) {
  TSafeRegistry registry;
  for (int i = 0; i < mailboxes; ++i) {
    const std::string key = std::string(kActivityKey) + "\\" + BenchMailboxKey(i);
    registry.OpenKey(key, true);
    registry.WriteBool(kValActive, i % 3 == 0);
    registry.WriteString(kValStateDescription, "Downloading message 1 of 4");
    registry.WriteDateTime(kValStateEntered, Now());
    registry.OpenKey(key + "\\" + kSuccessKey, true);
    registry.WriteDateTime(kValLast, Now());
    registry.WriteInteger(kValCount, i);
    registry.WriteInteger(kValSize, i * 1000);
    registry.OpenKey(key + "\\" + kFailureKey, true);
    registry.WriteDateTime(kValLast, Now());
    registry.OpenKey(key + "\\" + kFailureKey + "\\EProtocolError", true);
    registry.WriteInteger("-ERR mailbox locked", 2);
    registry.WriteInteger("-ERR no such message", 1);
    registry.OpenKey(key + "\\" + kFailureKey + "\\ESocketError", true);
    registry.WriteInteger("Connection refused", 3);
    registry.CloseKey();
  }
}

}  // namespace kestrin::bench
