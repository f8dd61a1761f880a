// What the window saves: its own changes laid over the configuration as the store holds it now,
// so that a value changed elsewhere since the window read it (with kestrin-reg, or by another
// window) survives a save of the window.
//
// TMergeConflict: one value that both the window and the store changed since the window read
//   it, to different values: what it is (Subject, e.g. "The interval" or "The mailbox \"Home\"")
//   and the differences as lines of text ("Server: here pop.a.example, in the store
//   pop.b.example").
// TMergeChoice: the answer to a conflict: keep the window's value, take the store's, or save
//   nothing.
// MergeSetup(base, mine, theirs, choose, result): fills the empty result with theirs (the store
//   now), except each value where mine (the window) differs from base (what the window read):
//   that one is mine's, unless theirs changed it too, differently: then choose decides. The
//   values are the settings Interval, MaxThreads and Verbose one by one, each account as a whole
//   (added, changed or deleted) but for its refresh token, and that token on its own: the
//   window's when the window signed in again (or dropped the sign-in), else the store's, where
//   the service and the dialogs' Test put a token the provider rotated; either only with the
//   provider, token URL and client id the merged account names (else the merged version's own).
//   A sign-in alone is a change of the window's against an account the store deleted. Accounts
//   keep theirs' order, those only the window has follow in its order. False when choose
//   answered Cancel; result is then incomplete.
// Window thread only; raises nothing.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "common/u_Setup.h"

namespace kestrin {

struct TMergeConflict {
  QString Subject;
  QStringList Differences;
};

enum class TMergeChoice { Window, Store, Cancel };

using TMergeChooser = std::function<TMergeChoice(const TMergeConflict&)>;

bool MergeSetup(const TSetup& base, const TSetup& mine, const TSetup& theirs,
                const TMergeChooser& choose, TSetup& result);

}  // namespace kestrin
