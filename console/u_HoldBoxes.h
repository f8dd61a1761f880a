// The mailbox dialog's row for messages that can never go: "Messages refused for good:" Keep
// trying / Hold and notify, with the notice address beside it.
//
// THoldBoxes(dialog): makes the row's label, choice (cHoldRefused) and address box
//   (eNoticeAddress, which says "notice to the destination's address" while empty and is
//   enabled only while Hold and notify is chosen), owned by the dialog.
//   AddRow(layout, after) puts them in one row of the dialog (TAccountLayout), next after
//   `after` in the focus order.
//   Load(mailbox) / Store(mailbox): HoldRefused and NoticeAddress into the controls and back.
//   Check(): OK's check of the address (NoticeAddressAcceptable, service/connect/
//   u_AccountChecks.h): a refusal under kNoticeAddressCaption with the focus on the box, or Ok.
// Window thread only.
#pragma once

#include "common/u_Accounts.h"
#include "console/u_AccountDialog.h"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QWidget;

namespace kestrin {

class TAccountLayout;

class THoldBoxes {
 public:
  explicit THoldBoxes(QDialog& dialog);
  void AddRow(TAccountLayout& layout, QWidget* after);
  void Load(const TPOP3Account& mailbox);
  void Store(TPOP3Account& mailbox) const;
  TFieldCheck Check() const;

 private:
  QLabel* lblHoldRefused;
  QComboBox* cHoldRefused;
  QLineEdit* eNoticeAddress;
};

}  // namespace kestrin
