#include "console/u_KeepBoxes.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include "common/u_SetupKeys.h"

namespace kestrin {

namespace {

constexpr char kCaption[] = "Le&ave on server...";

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

}  // namespace

TKeepBoxes::TKeepBoxes(QDialog& dialog) : QObject(&dialog) {
  btnLeaveOnServer = new QPushButton(&dialog);
  btnLeaveOnServer->setObjectName(QStringLiteral("btnLeaveOnServer"));
  connect(btnLeaveOnServer, &QPushButton::clicked, this, &TKeepBoxes::btnLeaveOnServerClick);
  ShowState();
}

void TKeepBoxes::Load(const TKeepOnServer& keep) {
  FKeep = keep;
  ShowState();
}

void TKeepBoxes::Store(TKeepOnServer& keep) const { keep = FKeep; }

void TKeepBoxes::ShowState() {
  btnLeaveOnServer->setText(QString::fromLatin1(kCaption) +
                            (FKeep.LeaveOnServer ? QStringLiteral(": on") : QString()));
}

void TKeepBoxes::btnLeaveOnServerClick() {
  QDialog options(btnLeaveOnServer->window());
  options.setObjectName(QStringLiteral("fKeepOnServer"));
  options.setWindowTitle(QStringLiteral("Leave on server"));
  auto* leave = new QCheckBox(QStringLiteral("&Leave messages on the server"), &options);
  leave->setObjectName(QStringLiteral("cbLeaveOnServer"));
  QSpinBox* days = NumberBox(options, "seDeleteAfterDays", kMaxDeleteAfterDays, " days", "never");
  QSpinBox* larger =
      NumberBox(options, "seDeleteLargerThan", kMaxDeleteLargerThan, " KB", "no limit");
  auto* days_label = new QLabel(QStringLiteral("Delete kept messages &after:"), &options);
  days_label->setBuddy(days);
  auto* larger_label = new QLabel(QStringLiteral("Delete messages la&rger than:"), &options);
  larger_label->setBuddy(larger);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &options);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("btnOK"));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("btnCancel"));
  auto* form = new QFormLayout(&options);
  form->addRow(leave);
  form->addRow(days_label, days);
  form->addRow(larger_label, larger);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, &options, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &options, &QDialog::reject);
  // The numbers say when kept mail is deleted: without keeping they mean nothing.
  const auto enable = [=](bool keeping) {
    for (QWidget* widget : {static_cast<QWidget*>(days), static_cast<QWidget*>(larger),
                            static_cast<QWidget*>(days_label), static_cast<QWidget*>(larger_label)})
      widget->setEnabled(keeping);
  };
  connect(leave, &QCheckBox::toggled, &options, enable);
  leave->setChecked(FKeep.LeaveOnServer);
  days->setValue(FKeep.DeleteAfterDays);
  larger->setValue(FKeep.DeleteLargerThan);
  enable(FKeep.LeaveOnServer);
  if (options.exec() != QDialog::Accepted) return;
  FKeep = {leave->isChecked(), days->value(), larger->value()};
  ShowState();
}

}  // namespace kestrin
