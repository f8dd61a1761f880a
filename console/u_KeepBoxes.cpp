#include "console/u_KeepBoxes.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QSpinBox>

#include "common/u_SetupKeys.h"
#include "console/u_AccountLayout.h"

namespace kestrin {

namespace {

// A number box whose 0 reads as `none`.
QSpinBox* NumberBox(QDialog& dialog, const char* name, int most, const char* unit,
                    const char* none) {
  auto* box = new QSpinBox(&dialog);
  box->setObjectName(QString::fromLatin1(name));
  box->setRange(0, most);
  box->setSuffix(QString::fromLatin1(unit));
  box->setSpecialValueText(QString::fromLatin1(none));
  return box;
}

QLabel* Label(QDialog& dialog, const char* name, const char* text, QWidget* buddy) {
  auto* label = new QLabel(QString::fromLatin1(text), &dialog);
  label->setObjectName(QString::fromLatin1(name));
  label->setBuddy(buddy);
  return label;
}

}  // namespace

TKeepBoxes::TKeepBoxes(QDialog& dialog) : QObject(&dialog) {
  cbLeaveOnServer = new QCheckBox(QStringLiteral("Leave &messages on the server"), &dialog);
  cbLeaveOnServer->setObjectName(QStringLiteral("cbLeaveOnServer"));
  seDeleteAfterDays =
      NumberBox(dialog, "seDeleteAfterDays", kMaxDeleteAfterDays, " days", "never");
  lblDeleteAfterDays = Label(dialog, "lblDeleteAfterDays", "Delete &after:", seDeleteAfterDays);
  seDeleteLargerThan =
      NumberBox(dialog, "seDeleteLargerThan", kMaxDeleteLargerThan, " KB", "no limit");
  lblDeleteLargerThan =
      Label(dialog, "lblDeleteLargerThan", "or &when over:", seDeleteLargerThan);
  connect(cbLeaveOnServer, &QCheckBox::toggled, this, &TKeepBoxes::UpdateEnabled);
  UpdateEnabled();
}

QWidget* TKeepBoxes::Box() const { return cbLeaveOnServer; }

void TKeepBoxes::AddRow(TAccountLayout& layout, QWidget& after) {
  layout.AddRow(lblDeleteAfterDays,
                {layout.Held({seDeleteAfterDays, lblDeleteLargerThan, seDeleteLargerThan})});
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
  for (QWidget* widget : {static_cast<QWidget*>(lblDeleteAfterDays),
                          static_cast<QWidget*>(seDeleteAfterDays),
                          static_cast<QWidget*>(lblDeleteLargerThan),
                          static_cast<QWidget*>(seDeleteLargerThan)})
    widget->setEnabled(keeping);
}

}  // namespace kestrin
