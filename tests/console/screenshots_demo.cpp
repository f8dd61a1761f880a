// console_screenshots_demo DIR: the pictures of the window for the documentation, filled with
// real data. In a temporary KESTRIN_ROOT it starts two POP3 mailboxes (Dovecot) holding mail and
// an SMTP server (aiosmtpd), defines them with one mailbox whose server is gone, installs and
// starts the real KestrinSvc, waits until the service has forwarded the mail and met the
// failure, puts new mail into a mailbox for the next pass, and then renders every page and both
// dialogs, each with what its Test found, to DIR (kestrin-screenshots). The
// service is stopped and everything removed afterwards. Exit code 0 on success.
#include <QApplication>
#include <QFileInfo>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/u_Activity.h"
#include "common/u_Setup.h"
#include "console/f_main.h"
#include "console/u_Screenshots.h"
#include "console/u_WindowSize.h"
#include "tests/console/installed_service.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"

using namespace kestrin;
using namespace kestrin::testing;

namespace {

std::string Message(int number, const std::string& subject, std::size_t body_bytes) {
  std::string text = "From: Customer " + std::to_string(number) + " <customer" +
                     std::to_string(number) + "@example.net>\r\n" +
                     "To: sales@example.org\r\nSubject: " + subject + "\r\n" +
                     "Date: Mon, 2 Dec 2024 10:00:00 +0000\r\n\r\n";
  const std::string line = "The quick brown fox jumps over the lazy dog again and again.\r\n";
  while (text.size() < body_bytes) text += line;
  return text;
}

void Define(TSetup& setup, const DovecotServer& sales, const DovecotServer& support,
            const SmtpServer& smtp) {
  setup.Interval = 5;
  setup.MaxThreads = 10;
  auto add_destination = [&](const char* key, const char* name, const char* email) {
    TSMTPAccount& account = *setup.SMTPAccounts.Add(TSMTPAccount::Create(key));
    account.Name = name;
    account.EMail = email;
    account.Server = "127.0.0.1";
    account.Port = smtp.port();
  };
  add_destination("{6B1C2E0A-4F3D-4C2B-9A51-0C7E8D9F1A21}", "Office", "office@example.org");
  add_destination("{0E7D5B3C-2A19-4E8F-B6C4-71D2A9E3F502}", "Archive", "archive@example.org");
  auto add_mailbox = [&](const char* key, const char* name, const DovecotServer* server,
                         const char* forward_to) {
    TPOP3Account& account = *setup.POP3Accounts.Add(TPOP3Account::Create(key));
    account.Name = name;
    account.Server = "127.0.0.1";
    // A mailbox whose server has gone away: port 1 on loopback refuses.
    account.Port = server ? server->port() : 1;
    account.Login = server ? server->user() : "warehouse";
    account.Password = server ? server->password() : "warehouse";
    account.ForwardTo = forward_to;
  };
  add_mailbox("{A3F0C1D2-5E6B-4789-8A9B-C0D1E2F3A4B5}", "Sales", &sales,
              "{6B1C2E0A-4F3D-4C2B-9A51-0C7E8D9F1A21}");
  add_mailbox("{B4E1D2C3-6F7A-4890-9BAC-D1E2F3A4B5C6}", "Support", &support,
              "{0E7D5B3C-2A19-4E8F-B6C4-71D2A9E3F502}");
  add_mailbox("{C5D2E3F4-7A8B-4901-ACBD-E2F3A4B5C6D7}", "Warehouse", nullptr,
              "{6B1C2E0A-4F3D-4C2B-9A51-0C7E8D9F1A21}");
}

bool Forwarded(const std::string& key) { return TActivity(key).ReadCounters().SuccessCount > 0; }
bool Failed(const std::string& key) { return TActivity(key).ReadCounters().FailureCount > 0; }

int Run(const QString& folder) {
  TempRoot root;
  DovecotServer sales;
  DovecotServer support;
  SmtpServer smtp;
  for (int i = 1; i <= 6; ++i)
    sales.AddMessage(Message(i, "Order " + std::to_string(1000 + i), 20000 * i));
  for (int i = 1; i <= 3; ++i)
    support.AddMessage(Message(i, "Question " + std::to_string(i), 300000));
  sales.Start();
  support.Start();
  smtp.Start();
  TSetup setup;
  Define(setup, sales, support, smtp);
  setup.Save();
  TInstalledService service;
  if (!service.Start()) throw std::runtime_error("KestrinSvc did not start");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(Forwarded("{A3F0C1D2-5E6B-4789-8A9B-C0D1E2F3A4B5}") &&
           Forwarded("{B4E1D2C3-6F7A-4890-9BAC-D1E2F3A4B5C6}") &&
           Failed("{C5D2E3F4-7A8B-4901-ACBD-E2F3A4B5C6D7}"))) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the service did not forward the demo mail within 60 seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Let the jobs finish their runs, so the page shows them idle with their totals.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Mail that arrived since, waiting for the next pass: what the mailbox dialog's Test finds.
  for (int i = 7; i <= 9; ++i)
    sales.AddMessage(Message(i, "Order " + std::to_string(1000 + i), 20000 * i));
  // The window as it first opens on a 1024x768 screen, whatever size this user left one at.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(root.path() + "/config"));
  TfMain window(QFileInfo(KESTRIN_HELP_FILE).absolutePath());
  window.resize(FitOpeningSize(QSize(), QSize(1024, 768)));
  window.show();
  return SaveScreenshots(window, folder) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setApplicationName("Kestrin");
  if (argc != 2) {
    std::fprintf(stderr, "Usage: console_screenshots_demo DIR\n");
    return 1;
  }
  try {
    return Run(QString::fromLocal8Bit(argv[1]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "console_screenshots_demo: %s\n", error.what());
    return 1;
  }
}
