// Whole jobs over TLS between servers no one here wrote: Dovecot with TLS required (POP3S and
// STLS) and the SMTP store with STARTTLS or TLS on connect and a required login. The job trusts
// the system's authorities, which do not know the test authority, so the accounts pin the test
// certificate by its fingerprint, as a user does for a server with a certificate of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "service/mail/u_Mail.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"

namespace kestrin {
namespace {

using testing::DovecotServer;
using testing::Entry;
using testing::SmtpServer;
using testing::SmtpTls;
using testing::TestCertificate;
using testing::TestCertificates;
using testing::WithCrLf;

// Dot lines, 8-bit bytes and a message larger than many TLS records.
const std::vector<std::string> kMessages = {
    "From: Alice <alice@example.org>\nSubject: dots\n\n.\n..two\nend\n",
    "From: bob@example.org\nSubject: caf\xe9\n\n\x80\xfe bytes\n",
    "From: carol@example.org\nSubject: large\n\n" + std::string(300000, 'L') + "\nend\n",
};

// Both servers, the mailbox filled, and accounts pointing at them with the certificate pinned.
struct Servers {
  Servers(const TestCertificate& certificate, const std::string& key, TSecurity mailbox,
          SmtpTls destination) {
    for (const std::string& message : kMessages) pop3.AddMessage(message);
    pop3.StartSecure(certificate);
    smtp.StartSecure(certificate, destination);
    const bool pop3s = mailbox == TSecurity::Tls;
    accounts = std::make_unique<testing::TestAccounts>(
        key, pop3.address(), pop3s ? pop3.tls_port() : pop3.port(), "127.0.0.1", smtp.port());
    TPOP3Account& box = accounts->mailbox;
    box.Login = pop3.user();
    box.Password = pop3.password();
    box.Security = mailbox;
    box.Fingerprint = certificate.fingerprint;
    TSMTPAccount& dest = accounts->destination;
    dest.Security = destination == SmtpTls::OnConnect ? TSecurity::Tls : TSecurity::StartTls;
    dest.Login = smtp.login();
    dest.Password = smtp.password();
    dest.Fingerprint = certificate.fingerprint;
  }

  void RunJob() {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(20), accounts->destination,
                      accounts->mailbox);
    job.Run();
  }

  DovecotServer pop3;
  SmtpServer smtp;
  std::unique_ptr<testing::TestAccounts> accounts;
};

class TlsJobTest : public testing::TempRootTest {
 protected:
  TestCertificates certificates_;
  TestCertificate certificate_ = certificates_.Issue({"localhost", "127.0.0.1", "127.0.0.2"});
};

TEST_F(TlsJobTest, AMailboxForwardedOverTlsOnBothSidesArrivesByteForByte) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  struct Case {
    const char* name;
    TSecurity mailbox;
    SmtpTls destination;
  };
  const Case cases[] = {
      {"POP3S to SMTP with STARTTLS", TSecurity::Tls, SmtpTls::StartTls},
      {"POP3 with STLS to SMTP over TLS on connect", TSecurity::StartTls, SmtpTls::OnConnect},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "{TLS-JOB-" + std::to_string(++n) + "}";
    Servers servers(certificate_, key, c.mailbox, c.destination);
    servers.RunJob();
    const std::vector<testing::StoredMessage> stored = servers.smtp.Messages();
    ASSERT_EQ(stored.size(), kMessages.size());
    for (std::size_t i = 0; i < kMessages.size(); ++i) {
      const std::string& bytes = stored[i].bytes;
      const std::size_t first_line = bytes.find("\r\n");
      ASSERT_NE(first_line, std::string::npos);
      EXPECT_EQ(bytes.rfind("Received: from ", 0), 0u);
      EXPECT_EQ(bytes.substr(first_line + 2), WithCrLf(kMessages[i])) << "message " << i;
    }
    EXPECT_TRUE(servers.pop3.Mailbox().empty());
    EXPECT_TRUE(testing::Failures(key).empty()) << ::testing::PrintToString(testing::Failures(key));
    EXPECT_EQ(TActivity(key).ReadCounters().SuccessCount, static_cast<int>(kMessages.size()));
  }
  EXPECT_TRUE(testing::ServiceEntries().empty())
      << ::testing::PrintToString(testing::ServiceEntries());
}

TEST_F(TlsJobTest, RefusalsAreRecordedUnderTheirClassAndNothingIsDeleted) {
  KESTRIN_REQUIRE_SERVER(DovecotServer);
  KESTRIN_REQUIRE_SERVER(SmtpServer);
  struct Case {
    const char* name;
    // Changes the accounts of a working set-up.
    std::function<void(testing::TestAccounts&, const DovecotServer&)> change;
    const char* error_class;
    // The start of the recorded message.
    std::string message;
    uint16_t entry_type;
    std::size_t entries;  // one per failed step
  };
  const Case cases[] = {
      {"a mailbox certificate the authorities do not know",
       [](testing::TestAccounts& a, const DovecotServer&) { a.mailbox.Fingerprint.clear(); },
       "ETlsError", "certificate for 127.0.0.2 is not trusted: ", platform::EVENTLOG_ERROR_TYPE, 1},
      {"a destination certificate the authorities do not know",
       [](testing::TestAccounts& a, const DovecotServer&) { a.destination.Fingerprint.clear(); },
       "ETlsError", "certificate for 127.0.0.1 is not trusted: ", platform::EVENTLOG_ERROR_TYPE,
       kMessages.size()},
      // The run ends at the refused login: no later message is tried.
      {"a refused destination login",
       [](testing::TestAccounts& a, const DovecotServer&) { a.destination.Password = "wrong"; },
       "EProtocolError", "Login as kestrin-sender to 127.0.0.1:", platform::EVENTLOG_WARNING_TYPE,
       1},
      {"a plain mailbox at a server that requires TLS",
       [](testing::TestAccounts& a, const DovecotServer&) { a.mailbox.Security = TSecurity::None; },
       "ELoginRefused", "The server refused the login of mailbox 'Home' (kestrin on 127.0.0.2)",
       platform::EVENTLOG_ERROR_TYPE, 1},
      {"a plain destination with a login at a server that offers it only inside TLS",
       [](testing::TestAccounts& a, const DovecotServer&) {
         a.destination.Security = TSecurity::None;
       },
       "EProtocolError", "127.0.0.1:", platform::EVENTLOG_WARNING_TYPE, kMessages.size()},
  };
  int n = 0;
  std::size_t entries_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "{TLS-REFUSAL-" + std::to_string(++n) + "}";
    Servers servers(certificate_, key, TSecurity::StartTls, SmtpTls::StartTls);
    c.change(*servers.accounts, servers.pop3);
    servers.RunJob();
    EXPECT_TRUE(servers.smtp.Messages().empty());
    EXPECT_EQ(servers.pop3.Mailbox().size(), kMessages.size()) << "nothing is deleted";
    const auto failures = testing::Failures(key);
    ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
    ASSERT_EQ(failures.count(c.error_class), 1u) << ::testing::PrintToString(failures);
    for (const auto& [message, count] : failures.at(c.error_class))
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    const std::vector<Entry> entries = testing::ServiceEntries();
    ASSERT_EQ(entries.size() - entries_before, c.entries);
    for (std::size_t i = entries_before; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].type, c.entry_type) << entries[i];
      EXPECT_NE(entries[i].text.find(c.message), std::string::npos) << entries[i];
    }
    entries_before = entries.size();
  }
}

}  // namespace
}  // namespace kestrin
