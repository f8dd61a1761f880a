/*
 * Sorts pointers to the accounts so that the preferred one leads, then lets each untaken account
 * claim its later matches as duplicates.
 */
#include "service/scheduler/u_DuplicateMailboxes.h"

#include <algorithm>
#include <string>

namespace kestrin {

std::vector<TDuplicates> DuplicateMailboxes(const TPOP3Accounts& mailboxes) {
  // In key order, those with a destination first: the first of each remote mailbox is worked.
  std::vector<const TPOP3Account*> ordered;
  // The result points into the caller's list, so it holds only while those elements stay in place.
  for (const TPOP3Account& mailbox : mailboxes) ordered.push_back(&mailbox);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if ((a->Destination != nullptr) != (b->Destination != nullptr))
      return a->Destination != nullptr;
    return TAccountKeyLess()(a->Key, b->Key);
  });
  std::vector<TDuplicates> found;
  std::vector<bool> taken(ordered.size());
  for (std::size_t first = 0; first < ordered.size(); ++first) {
    if (taken[first]) continue;
    TDuplicates duplicates{ordered[first], {}};
    for (std::size_t other = first + 1; other < ordered.size(); ++other)
      if (!taken[other] && SameRemoteMailbox(*ordered[first], *ordered[other])) {
        taken[other] = true;
        duplicates.Skipped.push_back(ordered[other]);
      }
    if (duplicates.Skipped.empty()) continue;
    // The first sort put destinations ahead of keys: for A without one and B, C with, B is worked
    // and Skipped arrives as C, A; this makes it A, C.
    std::sort(duplicates.Skipped.begin(), duplicates.Skipped.end(),
              [](const auto* a, const auto* b) { return TAccountKeyLess()(a->Key, b->Key); });
    found.push_back(std::move(duplicates));
  }
  return found;
}

}  // namespace kestrin
