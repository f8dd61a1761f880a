// What the window and kestrinctl save: their own changes laid over the configuration as the
// store holds it now, so that a value changed elsewhere since they read it (with kestrin-reg,
// kestrinctl or another window) survives their save.
//
// TMergeConflict: one value that both the window and the store changed since the window read
//   it, to different values: what it is (Subject, e.g. "The interval" or "The mailbox \"Home\"")
//   and the differences as lines of text ("Server: here pop.a.example, in the store
//   pop.b.example").
// TMergeChoice: the answer to a conflict: keep the window's value, take the store's, or save
//   nothing. ("The window" below is whoever saves: the window, or kestrinctl.)
// MergeSetup(base, mine, theirs, choose, result): fills the empty result with theirs (the store
//   now), except each value where mine (the window) differs from base (what the window read):
//   that one is mine's, unless theirs changed it too, differently: then choose decides. The
//   values are the settings Interval, MaxThreads, Verbose, Timeout, MaxMessageSize, MetricsPort
//   and MaxPerHost one by one (the window changes only the first three), each account as a whole
//   (added, changed or deleted) but for its refresh token, and that token on its own: the
//   window's when the window signed in again (or dropped the sign-in), else the store's, where
//   the service and the dialogs' Test put a token the provider rotated; either only with the
//   provider, token URL and client id the merged account names (else the merged version's own).
//   A sign-in alone is a change of the window's against an account the store deleted. Accounts
//   keep theirs' order, those only the window has follow in its order. False when choose
//   answered Cancel; result is then incomplete.
// DescribeChanges(was, now): what differs between two versions of one account, a line per value
//   in the order its dialog shows them ("Port: 110 -> 995"; a secret only as "Password:
//   changed", the sign-in as "Sign-in: changed"); empty when they are the same.
// CopySetup(from, to): the settings and copies of the accounts of `from` into the empty `to`.
// One thread at a time; raises nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/u_Setup.h"

namespace kestrin {

struct TMergeConflict {
  std::string Subject;
  std::vector<std::string> Differences;
  // The differences, one a line.
  std::string DifferencesText() const;
};

enum class TMergeChoice { Window, Store, Cancel };

using TMergeChooser = std::function<TMergeChoice(const TMergeConflict&)>;

bool MergeSetup(const TSetup& base, const TSetup& mine, const TSetup& theirs,
                const TMergeChooser& choose, TSetup& result);

void CopySetup(const TSetup& from, TSetup& to);
std::vector<std::string> DescribeChanges(const TPOP3Account& was, const TPOP3Account& now);
std::vector<std::string> DescribeChanges(const TSMTPAccount& was, const TSMTPAccount& now);

}  // namespace kestrin
