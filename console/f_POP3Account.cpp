#include "console/f_POP3Account.h"

#include "console/u_Fonts.h"
#include "console/u_Help.h"
#include "console/u_MessageBox.h"
#include "ui_f_POP3Account.h"

namespace kestrin {

namespace {
constexpr char kDataIncomplete[] = "Data incomplete";
constexpr char kDataTooLong[] = "Data too long";

bool TooLong(const QString& text) { return text.toUtf8().size() > kMaxStoredTextBytes; }
}  // namespace

TPOP3Check CheckPOP3Fields(const QString& name, const QString& server, const QString& login,
                           int destination, const QString& password, bool password_changed) {
  if (name.isEmpty()) return TPOP3Check::Name;
  if (server.isEmpty()) return TPOP3Check::Server;
  if (login.isEmpty()) return TPOP3Check::Login;
  if (destination < 0) return TPOP3Check::Destination;
  if (TooLong(login)) return TPOP3Check::LoginTooLong;
  if (password_changed && TooLong(password)) return TPOP3Check::PasswordTooLong;
  if (password.isEmpty()) return TPOP3Check::NoPassword;
  return TPOP3Check::Ok;
}

TfPOP3Account::TfPOP3Account(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TfPOP3Account>()) {
  ui->setupUi(this);
  setFont(FormFont("MS Sans Serif", 11));
  setFixedSize(size());
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  // "&Name:" and "Prześlij &do:" show their accelerators but lead nowhere: a label that is its
  // own buddy cannot take the focus.
  ui->lblName->setBuddy(ui->lblName);
  ui->lblForwardTo->setBuddy(ui->lblForwardTo);
  ui->cSMTP->setCurrentIndex(-1);
  connect(ui->btnOK, &QPushButton::clicked, this, &TfPOP3Account::btnOKClick);
  connect(ui->btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui->btnHelp, &QPushButton::clicked, this, &TfPOP3Account::btnHelpClick);
  connect(ui->ePassword, &QLineEdit::textChanged, this, &TfPOP3Account::ePasswordChange);
}

TfPOP3Account::~TfPOP3Account() = default;

void TfPOP3Account::AddDestination(const QString& key, const QString& text) {
  FForwardKeys.append(key);
  ui->cSMTP->addItem(text);
  // Adding to an empty list selects the item; a destination is chosen only by LoadAccount or
  // the user.
  ui->cSMTP->setCurrentIndex(-1);
}

void TfPOP3Account::LoadAccount(const TPOP3Account& account) {
  ui->eName->setText(QString::fromStdString(account.Name));
  ui->cServer->setEditText(QString::fromStdString(account.Server));
  ui->eLogin->setText(QString::fromStdString(account.Login));
  ui->ePassword->clear();
  for (int i = 0; i < static_cast<int>(sizeof kPasswordPlaceholder) - 1; ++i)
    ui->ePassword->setText(ui->ePassword->text() + kPasswordPlaceholder[i]);
  // Filling the box above counts as a change; only the user's edits below do.
  FPasswordChanged = false;
  ui->sePort->setValue(account.Port);
  const QString forward_to = QString::fromStdString(account.ForwardTo);
  int selected = -1;
  if (!forward_to.isEmpty()) {
    for (int i = 0; i < FForwardKeys.size(); ++i) {
      if (FForwardKeys[i].compare(forward_to, Qt::CaseInsensitive) == 0) {
        selected = i;
        break;
      }
    }
  }
  ui->cSMTP->setCurrentIndex(selected);
}

void TfPOP3Account::StoreAccount(TPOP3Account& account) const {
  account.Name = ui->eName->text().toStdString();
  account.Server = ui->cServer->currentText().toStdString();
  account.Login = ui->eLogin->text().toStdString();
  if (FPasswordChanged) account.Password = ui->ePassword->text().toStdString();
  account.Port = ui->sePort->value();
  const int selected = ui->cSMTP->currentIndex();
  account.ForwardTo = selected >= 0 ? FForwardKeys.at(selected).toStdString() : std::string();
}

QComboBox* TfPOP3Account::ServerBox() const { return ui->cServer; }

QPushButton* TfPOP3Account::HelpButton() const { return ui->btnHelp; }

void TfPOP3Account::ePasswordChange() { FPasswordChanged = true; }

void TfPOP3Account::btnOKClick() {
  QWidget* focus = nullptr;
  QString caption = kDataIncomplete;
  QString text;
  switch (CheckPOP3Fields(ui->eName->text(), ui->cServer->currentText(), ui->eLogin->text(),
                          ui->cSMTP->currentIndex(), ui->ePassword->text(), FPasswordChanged)) {
    case TPOP3Check::Ok:
      accept();
      return;
    case TPOP3Check::Name:
      text = "Please provide name for this POP3 mailbox.";
      focus = ui->eName;
      break;
    case TPOP3Check::Server:
      text = "Please provide address of POP3 server.";
      focus = ui->cServer;
      break;
    case TPOP3Check::Login:
      text = "Please provide login used for access to this mailbox.";
      focus = ui->eLogin;
      break;
    case TPOP3Check::Destination:
      text = "Please select SMTP address to forward mail to.";
      focus = ui->cSMTP;
      break;
    case TPOP3Check::LoginTooLong:
      caption = kDataTooLong;
      text = QStringLiteral("The login is too long: at most %1 bytes can be stored.")
                 .arg(kMaxStoredTextBytes);
      focus = ui->eLogin;
      break;
    case TPOP3Check::PasswordTooLong:
      caption = kDataTooLong;
      text = QStringLiteral("The password is too long: at most %1 bytes can be stored.")
                 .arg(kMaxStoredTextBytes);
      focus = ui->ePassword;
      break;
    case TPOP3Check::NoPassword:
      if (MessageDlg(this, "Confirm", "No password provided. Is it correct?",
                     QMessageBox::Question, QMessageBox::Yes | QMessageBox::No) ==
          QMessageBox::Yes) {
        accept();
      } else {
        ui->ePassword->setFocus(Qt::OtherFocusReason);
      }
      return;
  }
  MessageDlg(this, caption, text, QMessageBox::Warning, QMessageBox::Ok);
  focus->setFocus(Qt::OtherFocusReason);
}

void TfPOP3Account::btnHelpClick() { ShowHelpTopic(kHelpPOP3Account); }

}  // namespace kestrin
