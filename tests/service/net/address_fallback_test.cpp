// The POP3 and SMTP clients at a server name whose first address cannot be reached: the connect
// there is refused, or goes unanswered until the client's Timeout ends it, and the client goes
// on to the next address, where its session takes its whole course.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/net/ip_misc.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"
#include "tests/support/dead_end.h"
#include "tests/support/fake_server.h"
#include "tests/support/resolved_as.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

using testing::DeadEnd;
using testing::Expect;
using testing::Loopback;
using testing::ResolvedAs;
using testing::Script;
using testing::Send;
using Clock = std::chrono::steady_clock;

// Long enough for the reached server's session to take its course on a loaded machine.
constexpr int kTimeout = 2;
// What a connect attempt that Timeout ends may take beyond it on a loaded machine; far below the
// minutes a connect takes when only the system gives up, and below kConnectTimeout.
constexpr double kLateness = 15;

struct Case {
  const char* name;
  DeadEnd::Kind dead_kind;
  Loopback dead_at;
};

const Case kCases[] = {
    {"refused at 127.0.0.1, reached at ::1", DeadEnd::Kind::Refusing, Loopback::IPv4},
    {"unanswered at ::1, reached at 127.0.0.1", DeadEnd::Kind::Silent, Loopback::IPv6},
    {"unanswered at 127.0.0.1, reached at ::1", DeadEnd::Kind::Silent, Loopback::IPv4},
};

class AddressFallback : public testing::TempRootTest {
 protected:
  // The server on the other loopback, and the dead end at its port.
  void Arrange(const Case& c, const Script& script) {
    arranged_ = {};
    sockets_.clear();
    arranged_ = testing::BehindDeadEnd({script}, c.dead_kind, c.dead_at);
    reached_ = c.dead_at == Loopback::IPv6 ? "127.0.0.1" : "::1";
  }

  template <typename Client>
  void Prepare(ResolvedAs<Client>& client) {
    client.Literals = {arranged_.dead->address(), reached_};
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = "mail.example.test";
      s.Port = arranged_.server->port();
      s.Timeout = kTimeout;
    });
    client.SetTrace([this](const std::string& s, TTraceLevel level) {
      if (level == tlSocket) sockets_.push_back({s, Clock::now()});
    });
    start_ = Clock::now();
  }

  // The socket trace: the attempt at the dead end failed (after Timeout when it was silent, well
  // within the connect's own bound), then the one at the reached address succeeded.
  template <typename Client>
  void ExpectFallback(const Case& c, const Client& client) {
    EXPECT_EQ(AddressToText(client.Peer()), reached_);
    const std::string port = std::to_string(arranged_.server->port());
    ASSERT_GE(sockets_.size(), 3u);
    EXPECT_EQ(sockets_[1].text,
              "Failed to open output socket " + port + " to host " + arranged_.dead->address());
    EXPECT_EQ(sockets_[2].text.rfind(
                  "Opened output socket " + port + " to host " + reached_ + " successfully", 0),
              0u)
        << sockets_[2].text;
    if (c.dead_kind == DeadEnd::Kind::Silent) {
      const double first = std::chrono::duration<double>(sockets_[1].at - start_).count();
      EXPECT_GE(first, kTimeout) << "the dead end was not silent";
      EXPECT_LT(first, kTimeout + kLateness) << "the attempt was not ended by Timeout";
    }
  }

  void ExpectServed() {
    arranged_.server->Wait();
    EXPECT_TRUE(arranged_.server->mismatches().empty()) << arranged_.server->mismatches().front();
  }

  struct Traced {
    std::string text;
    Clock::time_point at;
  };
  testing::ServerBehindDeadEnd arranged_;
  std::string reached_;
  std::vector<Traced> sockets_;
  Clock::time_point start_;
};

TEST_F(AddressFallback, Pop3LogsInAtTheNextAddress) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Arrange(c, {Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"), Expect("PASS secret"),
                Send("+OK in\r\n"), Expect("LIST"), Send("+OK\r\n1 12\r\n.\r\n"), Expect("UIDL"),
                Send("+OK\r\n1 id-1\r\n.\r\n"), Expect("QUIT"), Send("+OK bye\r\n")});
    ResolvedAs<testing::TTestPop3> client;
    Prepare(client);
    client.SetLogin("joe", "secret");
    client.Open();
    ASSERT_EQ(client.MessageList().size(), 1u);
    EXPECT_EQ(client.MessageList()[0].UniqueId, "id-1");
    ExpectFallback(c, client);
    client.Close();
    ExpectServed();
  }
}

TEST_F(AddressFallback, SmtpSendsAtTheNextAddress) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Arrange(c, {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("250 hi\r\n"),
                Expect("MAIL FROM: <alice@example.org>"), Send("250 ok\r\n"),
                Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"), Expect("DATA"),
                Send("354 go\r\n"), Expect("Subject: hello"), Expect(""), Expect("body"),
                Expect("."), Send("250 queued\r\n"), Expect("QUIT"), Send("221 bye\r\n")});
    ResolvedAs<testing::TTestSMTP> client;
    Prepare(client);
    client.MailFrom = "alice@example.org";
    client.Recipients = {"bob@example.net"};
    client.MessageLines = {"Subject: hello", "", "body"};
    client.Execute();
    EXPECT_EQ(client.ReplyCode(), 250);
    ExpectFallback(c, client);
    client.Quit();
    ExpectServed();
  }
}

}  // namespace
}  // namespace kestrin
