// TfMain's Run now and pause: "Run now" on the Service page asks the running service for a pass
// of every mailbox at once; a mailbox's row (on the mailbox page and on the activity page) has a
// menu to run that mailbox now and to pause or resume it, after the list's own actions. A paused
// mailbox shows "(paused)" after its name in the mailbox list, and "Paused" as its status on the
// activity page.
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include "common/u_RunNow.h"
#include "console/f_main.h"
#include "console/f_main_Lists.h"
#include "console/u_MessageBox.h"
#include "ui_f_main.h"

namespace kestrin {

namespace {

// Where the Run now row goes on the Service page, below Stop, and where the stop's waits move to.
constexpr QRect kRunNowButton(12, 162, 85, 29);
constexpr QRect kRunNowHint(106, 168, 430, 17);
constexpr QPoint kStopWaitsBelowRunNow(12, 200);

}  // namespace

void TfMain::SetUpRunNow() {
  btnRunNow = new QPushButton(QStringLiteral("&Run now"), ui->pnlService);
  btnRunNow->setObjectName(QStringLiteral("btnRunNow"));
  btnRunNow->setGeometry(kRunNowButton);
  btnRunNow->setEnabled(false);
  auto* hint = new QLabel(
      QStringLiteral("Start a pass of every mailbox now, without waiting for the interval."),
      ui->pnlService);
  hint->setObjectName(QStringLiteral("lRunNowHint"));
  hint->setGeometry(kRunNowHint);
  ui->lStopWaits->move(kStopWaitsBelowRunNow);
  // In the page's focus order right after Stop.
  setTabOrder(ui->btnServiceStop, btnRunNow);
  connect(btnRunNow, &QPushButton::clicked, this, &TfMain::btnRunNowClick);
  connect(FService, &TServiceControl::Shown, this,
          [this] { btnRunNow->setEnabled(FService->Running()); });
  for (QTreeWidget* list : {ui->lvPOP3, ui->lvActivity}) {
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QTreeWidget::customContextMenuRequested, this,
            [this, list](const QPoint& at) { MailboxMenu(*list, at); });
  }
}

void TfMain::btnRunNowClick() { RunNow(std::string()); }

void TfMain::RunNow(const std::string& mailboxKey) {
  if (const std::string problem = RunRequestText(RequestRun(mailboxKey)); !problem.empty())
    MessageDlg(this, QStringLiteral("Run now"), QString::fromStdString(problem),
               QMessageBox::Warning, QMessageBox::Ok);
}

TPOP3Account* TfMain::MailboxAt(const QTreeWidget& list, const QTreeWidgetItem& item) const {
  if (&list == ui->lvPOP3) return &static_cast<const TAccountItem<TPOP3Account>&>(item).Account;
  for (const auto& [key, row] : *FActivityItems)
    if (row == &item) return FSetup->POP3Accounts.FindByKey(key);
  return nullptr;
}

void TfMain::MailboxMenu(QTreeWidget& list, const QPoint& at) {
  QTreeWidgetItem* item = list.itemAt(at);
  TPOP3Account* mailbox = item ? MailboxAt(list, *item) : nullptr;
  if (!mailbox) return;
  // The service knows the mailbox as the store holds it: one not saved yet, or paused there, it
  // would not run.
  const TPOP3Account* stored = FStoredSetup->POP3Accounts.FindByKey(mailbox->Key);
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("mnuMailbox"));
  // The list's own actions (the activity list's Copy and Failures...) come first.
  if (!list.actions().isEmpty()) {
    menu.addActions(list.actions());
    menu.addSeparator();
  }
  QAction* run = menu.addAction(QStringLiteral("&Run now"));
  run->setEnabled(FService->Running() && stored && !stored->Paused);
  QAction* pause =
      menu.addAction(mailbox->Paused ? QStringLiteral("Res&ume") : QStringLiteral("&Pause"));
  pause->setEnabled(!FReadOnly);
  const std::string key = mailbox->Key;
  connect(run, &QAction::triggered, this, [this, key] { RunNow(key); });
  connect(pause, &QAction::triggered, this, [this, key] { TogglePaused(key); });
  menu.exec(list.viewport()->mapToGlobal(at));
}

void TfMain::TogglePaused(const std::string& mailboxKey) {
  TPOP3Account* mailbox = FSetup->POP3Accounts.FindByKey(mailboxKey);
  if (!mailbox) return;
  mailbox->Paused = !mailbox->Paused;
  for (int i = 0; i < ui->lvPOP3->topLevelItemCount(); ++i) {
    auto* row = static_cast<TAccountItem<TPOP3Account>*>(ui->lvPOP3->topLevelItem(i));
    if (&row->Account == mailbox) FillItem(*mailbox, *row);
  }
  SetModified(true);
}

QString PausedName(const TPOP3Account& mailbox) {
  const QString name = QString::fromStdString(mailbox.Name);
  return mailbox.Paused ? name + QStringLiteral(" (paused)") : name;
}

}  // namespace kestrin
