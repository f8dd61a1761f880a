#include "service/scheduler/u_ReqQueue.h"

#include <algorithm>

namespace kestrin {

void TRequestQueue::Push(TPOP3Account* mailbox) {
  const bool queued = std::any_of(FEntries.begin(), FEntries.end(), [&](const auto& entry) {
    return SameAccountKey(entry.first, mailbox->Key);
  });
  if (!queued) FEntries.emplace_back(mailbox->Key, mailbox);
}

TPOP3Account* TRequestQueue::Pop() {
  if (FEntries.empty()) return nullptr;
  TPOP3Account* mailbox = FEntries.front().second;
  FEntries.pop_front();
  return mailbox;
}

}  // namespace kestrin
