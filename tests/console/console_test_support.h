// What the window tests share: a fresh KESTRIN_ROOT for every test function, the message-box
// seam answered from a script, the configuration stored and read back through TSetup, a modal
// dialog acted on once it shows, and the window's controls found by name.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QString>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>

#include "common/u_Setup.h"
#include "console/u_MessageBox.h"
#include "tests/support/temp_root.h"

namespace kestrin::testing {

// Answers every message box in order from the answers given; a box without a scripted answer
// gets its first button. Every box shown is kept for the test to look at.
class TMessageScript {
 public:
  TMessageScript() {
    SetMessageDlgHandler([this](const TMessageRequest& request) {
      shown.append(request);
      if (!answers_.empty()) {
        const QMessageBox::StandardButton answer = answers_.front();
        answers_.pop_front();
        return answer;
      }
      for (int bit = 0; bit < 32; ++bit) {
        const auto button = static_cast<QMessageBox::StandardButton>(1u << bit);
        if (request.buttons.testFlag(button)) return button;
      }
      return QMessageBox::NoButton;
    });
  }
  ~TMessageScript() { SetMessageDlgHandler({}); }
  TMessageScript(const TMessageScript&) = delete;
  TMessageScript& operator=(const TMessageScript&) = delete;

  void Answer(QMessageBox::StandardButton answer) { answers_.push_back(answer); }
  QList<TMessageRequest> shown;

 private:
  std::deque<QMessageBox::StandardButton> answers_;
};

// The state each window test function starts from: a fresh KESTRIN_ROOT (with the user's
// configuration folder in it) and a message script.
// A test class derives from it beside QObject and calls Begin from its init slot and End from
// its cleanup slot (the script goes first: it may still be answering the root's window).
class TWindowTestState {
 protected:
  void Begin() {
    root_ = std::make_unique<TempRoot>();
    // What the window remembers for its user (its size) stays in the test's root too.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root_->path() + "/config"));
    messages_ = std::make_unique<TMessageScript>();
  }
  void End() {
    messages_.reset();
    qunsetenv("XDG_CONFIG_HOME");
    root_.reset();
  }
  QString folder() const { return QString::fromStdString(root_->path()); }

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<TMessageScript> messages_;
};

// Runs act on the modal dialog once it shows (the caller then starts it, e.g. with a click).
inline void WhenModal(std::function<void(QDialog&)> act) {
  QTimer::singleShot(0, [act = std::move(act)] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!dialog) qFatal("no modal dialog is showing");
    act(*dialog);
  });
}

// Runs act on a modal dialog if one shows as a result of what the caller does next; the caller
// processes the events after it, so that the check never outlives its test.
inline void WhenModalOrNot(std::function<void(QDialog&)> act) {
  QTimer::singleShot(0, [act = std::move(act)] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) act(*dialog);
  });
}

template <class T>
T& Control(QObject& form, const char* name) {
  T* control = form.findChild<T*>(name);
  if (!control) qFatal("no control %s", name);
  return *control;
}

// Stores a configuration as the window would: the changes made by fill to an empty TSetup.
inline void StoreSetup(const std::function<void(TSetup&)>& fill) {
  TSetup setup;
  setup.Interval = 1;
  setup.MaxThreads = 10;
  fill(setup);
  setup.Save();
}

inline TSMTPAccount& AddDestination(TSetup& setup, const std::string& key, const std::string& name,
                                    const std::string& email, const std::string& server) {
  TSMTPAccount& account = *setup.SMTPAccounts.Add(TSMTPAccount::Create(key));
  account.Name = name;
  account.EMail = email;
  account.Server = server;
  return account;
}

inline TPOP3Account& AddMailbox(TSetup& setup, const std::string& key, const std::string& name,
                                const std::string& server, const std::string& forward_to) {
  TPOP3Account& account = *setup.POP3Accounts.Add(TPOP3Account::Create(key));
  account.Name = name;
  account.Server = server;
  account.Login = "user-" + name;
  account.Password = "secret-" + name;
  account.ForwardTo = forward_to;
  return account;
}

}  // namespace kestrin::testing
