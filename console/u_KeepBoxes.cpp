#include "console/u_KeepBoxes.h"

#include <QCheckBox>
#include <QDialog>
#include <QSpinBox>

#include "common/u_SetupKeys.h"
#include "console/u_AccountLayout.h"

namespace kestrin {

namespace {

// A number box whose 0 reads as `none`, and whose tooltip says what it counts.
QSpinBox* NumberBox(QDialog& dialog, const char* name, int most, const char* none,
                    const char* meaning) {
  auto* box = new QSpinBox(&dialog);
  box->setObjectName(QString::fromLatin1(name));
  box->setRange(0, most);
  box->setSpecialValueText(QString::fromLatin1(none));
  box->setToolTip(QString::fromLatin1(meaning));
  return box;
}

}  // namespace

TKeepBoxes::TKeepBoxes(QDialog& dialog) : QObject(&dialog) {
  cbLeaveOnServer = new QCheckBox(QStringLiteral("Leave &messages on the server"), &dialog);
  cbLeaveOnServer->setObjectName(QStringLiteral("cbLeaveOnServer"));
  seDeleteAfterDays = NumberBox(dialog, "seDeleteAfterDays", kMaxDeleteAfterDays, "never",
                                "Delete a kept message this many days after it was forwarded");
  seDeleteLargerThan =
      NumberBox(dialog, "seDeleteLargerThan", kMaxDeleteLargerThan, "any size",
                "Delete a message larger than this many KB once forwarded, kept or not");
  connect(cbLeaveOnServer, &QCheckBox::toggled, this, &TKeepBoxes::UpdateEnabled);
  UpdateEnabled();
}

void TKeepBoxes::AddRow(TAccountLayout& layout, QWidget& after) {
  // One row, as narrow as the server's with its port: the dialog at a large font under OAuth 2.0
  // has room for one more row on a small screen, and no more width for its Test's sentence.
  layout.AddRow(nullptr, {cbLeaveOnServer, seDeleteAfterDays, seDeleteLargerThan});
  QWidget::setTabOrder(&after, cbLeaveOnServer);
  QWidget::setTabOrder(cbLeaveOnServer, seDeleteAfterDays);
  QWidget::setTabOrder(seDeleteAfterDays, seDeleteLargerThan);
}

void TKeepBoxes::Load(const TKeepOnServer& keep) {
  cbLeaveOnServer->setChecked(keep.LeaveOnServer);
  seDeleteAfterDays->setValue(keep.DeleteAfterDays);
  seDeleteLargerThan->setValue(keep.DeleteLargerThan);
}

void TKeepBoxes::Store(TKeepOnServer& keep) const {
  keep.LeaveOnServer = cbLeaveOnServer->isChecked();
  keep.DeleteAfterDays = seDeleteAfterDays->value();
  keep.DeleteLargerThan = seDeleteLargerThan->value();
}

void TKeepBoxes::UpdateEnabled() {
  // The numbers say when kept mail is deleted: without keeping they mean nothing.
  const bool keeping = cbLeaveOnServer->isChecked();
  seDeleteAfterDays->setEnabled(keeping);
  seDeleteLargerThan->setEnabled(keeping);
}

}  // namespace kestrin
