// TRequestQueue: the mailboxes waiting for a worker, each at most once, in order of arrival.
//
// Push(mailbox)  appends the mailbox unless one with the same Key (SameAccountKey: letter case
//                aside) is already queued.
// Pop()          removes the first mailbox and returns it; nullptr when the queue is empty.
// PopFirst(may_start)  removes and returns the first mailbox for which may_start is true, the
//                others keeping their order; nullptr when there is none.
// Count()        the number of mailboxes queued.
// The queue refers to the mailboxes of the service's settings and does not own them. Only the
// service thread uses it.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "common/u_Accounts.h"

namespace kestrin {

class TRequestQueue {
 public:
  void Push(TPOP3Account* mailbox);
  TPOP3Account* Pop();
  TPOP3Account* PopFirst(const std::function<bool(const TPOP3Account&)>& may_start);
  int Count() const { return static_cast<int>(FEntries.size()); }

 private:
  std::deque<std::pair<std::string, TPOP3Account*>> FEntries;
};

}  // namespace kestrin
