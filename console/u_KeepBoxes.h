// The mailbox dialog's leave-on-server controls: a button beside Forward to, "Le&ave on
// server...", which opens a small dialog of its own (fKeepOnServer) with "Leave messages on the
// server" and, enabled only while it is checked, the days after which a kept message is deleted
// (0: "never") and the size in KB above which a message is deleted all the same (0: "no
// limit"). The mailbox dialog has no room for a row more: with its other rows it must fit a
// 1024x768 screen at 144 dpi, and stay as wide as its Test's sentence needs.
//
// TKeepBoxes(dialog): makes the button (btnLeaveOnServer), owned by the dialog; its caption
//   ends in ": on" while mail is kept.
//   Button(): the button, for the dialog's Forward to row.
//   Load(keep) / Store(keep): the mailbox's Keep values in and out; what the small dialog's OK
//   took is what Store gives, its Cancel changes nothing.
// The small dialog's numbers are bounded as the shared check bounds them (CheckKeepFields,
// service/connect/u_AccountChecks.h). Window thread only.
#pragma once

#include <QObject>

#include "common/u_Accounts.h"

class QDialog;
class QPushButton;
class QWidget;

namespace kestrin {

class TKeepBoxes : public QObject {
  Q_OBJECT
 public:
  explicit TKeepBoxes(QDialog& dialog);
  QPushButton* Button() const { return btnLeaveOnServer; }
  void Load(const TKeepOnServer& keep);
  void Store(TKeepOnServer& keep) const;

 private:
  // The small dialog, modal over the mailbox dialog; its OK takes its values.
  void btnLeaveOnServerClick();
  void ShowState();

  QPushButton* btnLeaveOnServer;  // owned by the dialog
  TKeepOnServer FKeep;
};

}  // namespace kestrin
