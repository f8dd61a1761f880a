// Mailboxes entered twice: keys of a configuration that name one remote mailbox, which the
// service must work only once (two workers on one mailbox deliver each message twice).
//
// SameRemoteMailbox(a, b): the same server, port and login, the server compared as a user
//   would: its host name without regard to letter case, a final dot and the brackets of an
//   address literal left aside. The login is compared exactly, as servers may tell case apart.
// DuplicateMailboxes(mailboxes): one TDuplicates for each remote mailbox named by more than one
//   key. The one worked is fixed whatever the order of the list: the first in key order
//   (TAccountKeyLess) of those that have a destination, or the first in key order when none
//   has; the others, in key order, are Skipped.
// Pure functions over the accounts; any thread that may read them.
#pragma once

#include <vector>

#include "common/u_Accounts.h"

namespace kestrin {

struct TDuplicates {
  const TPOP3Account* Worked = nullptr;
  std::vector<const TPOP3Account*> Skipped;
};

bool SameRemoteMailbox(const TPOP3Account& a, const TPOP3Account& b);
std::vector<TDuplicates> DuplicateMailboxes(const TPOP3Accounts& mailboxes);

}  // namespace kestrin
