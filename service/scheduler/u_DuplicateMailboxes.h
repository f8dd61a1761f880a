// Mailboxes entered twice: keys of a configuration that name one remote mailbox, which the
// service must work only once (two workers on one mailbox deliver each message twice).
//
// DuplicateMailboxes(mailboxes): one TDuplicates for each remote mailbox (SameRemoteMailbox,
//   common/u_Accounts.h) named by more than one key. The one worked is fixed whatever the order of
//   the list: the first in key order (TAccountKeyLess) of those that have a destination, or the
//   first in key order when none has; the others, in key order, are Skipped.
// Pure functions over the accounts; any thread that may read them.
#pragma once

#include <vector>

#include "common/u_Accounts.h"

namespace kestrin {

struct TDuplicates {
  const TPOP3Account* Worked = nullptr;
  std::vector<const TPOP3Account*> Skipped;
};

std::vector<TDuplicates> DuplicateMailboxes(const TPOP3Accounts& mailboxes);

}  // namespace kestrin
