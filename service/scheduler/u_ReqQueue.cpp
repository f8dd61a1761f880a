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

TPOP3Account* TRequestQueue::PopFirst(const std::function<bool(const TPOP3Account&)>& may_start) {
  const auto found = std::find_if(FEntries.begin(), FEntries.end(),
                                  [&](const auto& entry) { return may_start(*entry.second); });
  if (found == FEntries.end()) return nullptr;
  TPOP3Account* mailbox = found->second;
  FEntries.erase(found);
  return mailbox;
}

}  // namespace kestrin
