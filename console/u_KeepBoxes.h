// The mailbox dialog's leave-on-server controls: "Leave messages on the server" and, in a row
// under it, enabled only while it is checked, the days after which a kept message is deleted
// (0: "never") and the size in KB above which a message is deleted all the same (0: "no
// limit").
//
// TKeepBoxes(dialog): makes the controls (cbLeaveOnServer, seDeleteAfterDays,
//   seDeleteLargerThan and their labels) as children of the dialog, the numbers bounded as the
//   shared check bounds them (CheckKeepFields, service/connect/u_AccountChecks.h).
//   Box(): the checkbox, which goes beside the destination it is about (the row costs no height:
//   the dialog at a large font under OAuth 2.0 has room for one more row on a small screen).
//   AddRow(layout, after): the numbers' row in the dialog's layout, and the controls' places in
//   the focus order after `after`.
//   Load(keep) / Store(keep): the mailbox's Keep values into the controls and back.
// Window thread only.
#pragma once

#include <QObject>

#include "common/u_Accounts.h"

class QCheckBox;
class QDialog;
class QSpinBox;
class QWidget;

namespace kestrin {

class TAccountLayout;

class TKeepBoxes : public QObject {
  Q_OBJECT
 public:
  explicit TKeepBoxes(QDialog& dialog);
  void AddRow(TAccountLayout& layout, QWidget& after);
  void Load(const TKeepOnServer& keep);
  void Store(TKeepOnServer& keep) const;

 private:
  void UpdateEnabled();

  QCheckBox* cbLeaveOnServer;    // owned by the dialog
  QSpinBox* seDeleteAfterDays;   // owned by the dialog
  QSpinBox* seDeleteLargerThan;  // owned by the dialog
};

}  // namespace kestrin
