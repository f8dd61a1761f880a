// The POP3 and SMTP clients over TLS against the scripted server, which records every byte as
// it crossed the wire: what is refused and with which text, that no password ever goes out in
// the clear, and that the bounds on a server hold inside TLS as they do outside.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "service/net/ip_misc.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"
#include "service/net/tls.h"
#include "tests/support/fake_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

using testing::Delay;
using testing::Expect;
using testing::FakeServer;
using testing::Hangup;
using testing::Script;
using testing::Send;
using testing::SendEndless;
using testing::Stall;
using testing::StartTls;
using testing::TestCertificate;
using testing::TestCertificates;
using testing::Then;
using testing::Trickle;

constexpr char kUser[] = "joe";
constexpr char kPassword[] = "Pa55-secret";

std::string Base64(const std::string& bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  return encoded;
}

const std::string kAuthPlain = Base64(std::string(1, '\0') + kUser + '\0' + kPassword);

// Every form in which the clients could send the password.
void ExpectNoPasswordOnTheWire(const std::string& wire) {
  for (const std::string& form : {std::string(kPassword), Base64(kPassword), kAuthPlain})
    EXPECT_EQ(wire.find(form), std::string::npos) << "the password went out in the clear";
}

// The exception's class and text, or "returned".
std::string Outcome(const std::function<void()>& run) {
  try {
    run();
  } catch (const EProtocolError& error) {
    return std::string("EProtocolError: ") + error.what();
  } catch (const ETlsError& error) {
    return std::string("ETlsError: ") + error.what();
  } catch (const ETimeoutError& error) {
    return std::string("ETimeoutError: ") + error.what();
  } catch (const ELimitExceeded& error) {
    return std::string("ELimitExceeded: ") + error.what();
  } catch (const EIncompleteReply& error) {
    return std::string("EIncompleteReply: ") + error.what();
  } catch (const std::exception& error) {
    return std::string(typeid(error).name()) + ": " + error.what();
  }
  return "returned";
}

class TlsClients : public ::testing::Test {
 protected:
  template <typename Client>
  std::unique_ptr<Client> Make(const FakeServer& server, TConnectionSecurity security) {
    auto client = std::make_unique<Client>();
    testing::Reconfigure(*client, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
      s.Security = security;
      s.CaFile = certificates_.ca_file();
      s.Timeout = 20;  // a safety net only, where no test expects a timeout
    });
    client->SetTrace([this](const std::string& s, TTraceLevel level) {
      if (level == tlCommand) commands_.push_back(s);
    });
    return client;
  }
  std::unique_ptr<testing::TTestPop3> Pop3(const FakeServer& server, TConnectionSecurity security) {
    auto client = Make<testing::TTestPop3>(server, security);
    client->SetLogin(kUser, kPassword);
    return client;
  }
  std::unique_ptr<testing::TTestSMTP> Smtp(const FakeServer& server, TConnectionSecurity security) {
    auto client = Make<testing::TTestSMTP>(server, security);
    client->SetLogin(kUser, kPassword);
    client->MailFrom = "alice@example.org";
    client->Recipients = {"bob@example.net"};
    client->MessageLines = {"Subject: hi", "", "over TLS"};
    return client;
  }
  std::string Server(const FakeServer& server) const {
    return "127.0.0.1:" + std::to_string(server.port());
  }

  TestCertificates certificates_;
  TestCertificate trusted_ = certificates_.Issue({"127.0.0.1"});
  TestCertificate other_name_ = certificates_.Issue({"mail.example.net"});
  TestCertificate self_signed_ = certificates_.SelfSigned({"127.0.0.1"});
  std::vector<std::string> commands_;
};

// A POP3 log-in after TLS, at a server without unique ids, listing one message.
Script Pop3Login() {
  return {Expect("USER joe"), Send("+OK\r\n"),    Expect(std::string("PASS ") + kPassword),
          Send("+OK in\r\n"), Expect("LIST"),     Send("+OK\r\n1 12\r\n.\r\n"),
          Expect("UIDL"),     Send("-ERR no\r\n")};
}

std::string Ehlo() { return "EHLO " + LocalHostName(); }

TEST_F(TlsClients, RefusalsNameTheServerAndSendNoPasswordInTheClear) {
  enum class Kind { Pop3, Smtp };
  struct Case {
    const char* name;
    Kind kind;
    TConnectionSecurity security;
    std::string fingerprint;
    Script script;
    // The outcome; "<server>" stands for the fake server's host:port.
    std::string outcome;
  };
  using S = TConnectionSecurity;
  const std::string mismatch =
      "certificate for 127.0.0.1 does not match the fingerprint set for "
      "it (its SHA-256 fingerprint is " +
      trusted_.fingerprint + ")";
  const Case cases[] = {
      {"untrusted certificate",
       Kind::Pop3,
       S::Tls,
       "",
       {StartTls(self_signed_)},
       "ETlsError: certificate for 127.0.0.1 is not trusted: self-signed certificate (its "
       "SHA-256 fingerprint is " +
           self_signed_.fingerprint + ")"},
      {"wrong host name",
       Kind::Pop3,
       S::StartTls,
       "",
       {Send("+OK hi\r\n"), Expect("STLS"), Send("+OK go\r\n"), StartTls(other_name_)},
       "ETlsError: certificate for 127.0.0.1 is not trusted: IP address mismatch (its SHA-256 "
       "fingerprint is " +
           other_name_.fingerprint + ")"},
      {"fingerprint mismatch",
       Kind::Smtp,
       S::StartTls,
       self_signed_.fingerprint,
       {Send("220 hi\r\n"), Expect(Ehlo()), Send("250-x\r\n250 STARTTLS\r\n"), Expect("STARTTLS"),
        Send("220 go\r\n"), StartTls(trusted_)},
       "ETlsError: certificate for 127.0.0.1 does not match the fingerprint set for it (its "
       "SHA-256 fingerprint is " +
           trusted_.fingerprint + ")"},
      {"STLS not offered",
       Kind::Pop3,
       S::StartTls,
       "",
       {Send("+OK hi\r\n"), Expect("STLS"), Send("-ERR unknown command\r\n")},
       "ETlsError: <server> does not offer STLS: -ERR unknown command"},
      {"STARTTLS not offered",
       Kind::Smtp,
       S::StartTls,
       "",
       {Send("220 hi\r\n"), Expect(Ehlo()), Send("250-x\r\n250 AUTH PLAIN LOGIN\r\n")},
       "ETlsError: <server> does not offer STARTTLS"},
      {"STARTTLS refused",
       Kind::Smtp,
       S::StartTls,
       "",
       {Send("220 hi\r\n"), Expect(Ehlo()), Send("250-x\r\n250 STARTTLS\r\n"), Expect("STARTTLS"),
        Send("454 not now\r\n")},
       "ETlsError: <server> refused STARTTLS: 454 not now"},
      {"plain text injected after STLS",
       Kind::Pop3,
       S::StartTls,
       "",
       {Send("+OK hi\r\n"), Expect("STLS"), Send("+OK go\r\n+OK USER accepted\r\n")},
       "ETlsError: <server> sent more than its answer to STLS before TLS began; refused, as "
       "those bytes could come from anyone"},
      {"login refused",
       Kind::Smtp,
       S::Tls,
       "",
       {StartTls(trusted_), Send("220 hi\r\n"), Expect(Ehlo()),
        Send("250-x\r\n250 AUTH LOGIN PLAIN\r\n"), Expect("AUTH PLAIN " + kAuthPlain),
        Send("535 5.7.8 bad credentials\r\n")},
       "EProtocolError: Login as joe to <server> refused: 535 5.7.8 bad credentials"},
      {"no login this client speaks",
       Kind::Smtp,
       S::Tls,
       "",
       {StartTls(trusted_), Send("220 hi\r\n"), Expect(Ehlo()),
        Send("250-x\r\n250 AUTH CRAM-MD5\r\n")},
       "EProtocolError: <server> offers no login this client speaks (AUTH PLAIN or LOGIN)"},
      {"plain account at a TLS-only server",
       Kind::Pop3,
       S::None,
       "",
       {StartTls(trusted_)},
       "ETimeoutError: Timed out after 1 s waiting for <server>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.script});
    // The client's steps and what they raise, the same for either protocol.
    auto check = [&](auto& client, const std::function<void()>& run) {
      testing::Reconfigure(client, [&](TConnectionSettings& s) {
        s.Fingerprint = c.fingerprint;
        s.Timeout = c.security == S::None ? 1 : 20;
      });
      std::string expected = c.outcome;
      if (const auto at = expected.find("<server>"); at != std::string::npos)
        expected.replace(at, 8, Server(server));
      EXPECT_EQ(Outcome(run), expected);
      // A refusal by the server leaves the session in step; every other failure ends it.
      if (expected.rfind("EProtocolError", 0) != 0) {
        EXPECT_TRUE(client.IsClosed()) << "the connection was ended";
      }
    };
    if (c.kind == Kind::Pop3) {
      auto pop3 = Pop3(server, c.security);
      check(*pop3, [client = pop3.get()] { client->Open(); });
    } else {
      auto smtp = Smtp(server, c.security);
      check(*smtp, [client = smtp.get()] { client->Execute(); });
    }
    server.Wait();
    ExpectNoPasswordOnTheWire(server.wire());
    EXPECT_EQ(server.received().find("DELE"), std::string::npos);
    for (const std::string& command : commands_)
      EXPECT_EQ(command.find(kPassword), std::string::npos) << command;
  }
}

TEST_F(TlsClients, Pop3LogsInInsideTlsOnConnectOrAfterStlsWithTheAuthoritiesOrAPin) {
  struct Case {
    const char* name;
    TConnectionSecurity security;
    const TestCertificate* presented;
    bool pinned;
  };
  const Case cases[] = {
      {"TLS on connect, trusted authority", TConnectionSecurity::Tls, &trusted_, false},
      {"STLS, self-signed certificate pinned", TConnectionSecurity::StartTls, &self_signed_, true},
      {"STLS, pinned certificate of another name", TConnectionSecurity::StartTls, &other_name_,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    const Script before = c.security == TConnectionSecurity::Tls
                              ? Script{StartTls(*c.presented), Send("+OK hi\r\n")}
                              : Script{Send("+OK hi\r\n"), Expect("STLS"), Send("+OK go\r\n"),
                                       StartTls(*c.presented)};
    FakeServer server({Then(
        before, Then(Pop3Login(), {Expect("RETR 1"), Send("+OK\r\nSubject: x\r\n\r\nbody\r\n.\r\n"),
                                   Expect("QUIT"), Send("+OK bye\r\n")}))});
    auto client = Pop3(server, c.security);
    if (c.pinned) {
      testing::Reconfigure(
          *client, [&](TConnectionSettings& s) { s.Fingerprint = c.presented->fingerprint; });
    }
    client->Execute();
    EXPECT_EQ(client->Lines, (std::vector<std::string>{"Subject: x", "", "body"}));
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    EXPECT_NE(server.received().find(std::string("PASS ") + kPassword), std::string::npos);
    ExpectNoPasswordOnTheWire(server.wire());
    EXPECT_NE(std::find(commands_.begin(), commands_.end(), "PASS *****"), commands_.end());
  }
}

TEST_F(TlsClients, SmtpUsesEhloStartTlsAndTheOfferedLoginAndHeloWhereEhloIsRefused) {
  const Script data = {Expect("MAIL FROM: <alice@example.org>"),
                       Send("250 ok\r\n"),
                       Expect("RCPT TO: <bob@example.net>"),
                       Send("250 ok\r\n"),
                       Expect("DATA"),
                       Send("354 go\r\n"),
                       Expect("Subject: hi"),
                       Expect(""),
                       Expect("over TLS"),
                       Expect("."),
                       Send("250 queued\r\n")};
  const Script start_tls = {
      Send("220 hi\r\n"), Expect(Ehlo()),     Send("250-x\r\n250-AUTH PLAIN\r\n250 starttls\r\n"),
      Expect("STARTTLS"), Send("220 go\r\n"), StartTls(trusted_),
      Expect(Ehlo())};
  struct Case {
    const char* name;
    TConnectionSecurity security;
    bool login;
    Script script;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"STARTTLS, then AUTH PLAIN offered only inside",
       TConnectionSecurity::StartTls,
       true,
       Then(start_tls, {Send("250-x\r\n250 AUTH LOGIN PLAIN\r\n"),
                        Expect("AUTH PLAIN " + kAuthPlain), Send("235 ok\r\n")}),
       {Ehlo(), "STARTTLS", Ehlo(), "AUTH PLAIN *****"}},
      {"TLS on connect, AUTH LOGIN",
       TConnectionSecurity::Tls,
       true,
       {StartTls(trusted_), Send("220 hi\r\n"), Expect(Ehlo()), Send("250-x\r\n250 AUTH LOGIN\r\n"),
        Expect("AUTH LOGIN"), Send("334 VXNlcm5hbWU6\r\n"), Expect(Base64(kUser)),
        Send("334 UGFzc3dvcmQ6\r\n"), Expect(Base64(kPassword)), Send("235 ok\r\n")},
       {Ehlo(), "AUTH LOGIN", "*****", "*****"}},
      {"STARTTLS without a login",
       TConnectionSecurity::StartTls,
       false,
       Then(start_tls, {Send("250 x\r\n")}),
       {Ehlo(), "STARTTLS", Ehlo()}},
      {"a login without TLS, as configured",
       TConnectionSecurity::None,
       true,
       {Send("220 hi\r\n"), Expect(Ehlo()), Send("250-x\r\n250 AUTH PLAIN\r\n"),
        Expect("AUTH PLAIN " + kAuthPlain), Send("235 ok\r\n")},
       {Ehlo(), "AUTH PLAIN *****"}},
      {"neither",
       TConnectionSecurity::None,
       false,
       {Send("220 hi\r\n"), Expect(Ehlo()), Send("250 hi\r\n")},
       {Ehlo()}},
      {"neither, to a server that refuses EHLO",
       TConnectionSecurity::None,
       false,
       {Send("220 hi\r\n"), Expect(Ehlo()), Send("502 what\r\n"), Expect("HELO " + LocalHostName()),
        Send("250 hi\r\n")},
       {Ehlo(), "HELO " + LocalHostName()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    FakeServer server({Then(c.script, data)});
    auto client = Smtp(server, c.security);
    if (!c.login) client->SetLogin("", "");
    client->Execute();
    EXPECT_EQ(client->ReplyCode(), 250);
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    std::vector<std::string> commands = c.commands;
    for (const char* rest :
         {"MAIL FROM: <alice@example.org>", "RCPT TO: <bob@example.net>", "DATA"})
      commands.push_back(rest);
    EXPECT_EQ(commands_, commands);
    if (c.security != TConnectionSecurity::None) {
      ExpectNoPasswordOnTheWire(server.wire());
    }
  }
}

// LMTP over TCP is secured as SMTP is: LHLO, STARTTLS, LHLO again inside TLS, then the login;
// the one recipient's answer to the data comes inside TLS too.
TEST_F(TlsClients, LmtpGreetsWithLhloOnBothSidesOfStartTls) {
  const std::string lhlo = "LHLO " + LocalHostName();
  FakeServer server({{Send("220 lmtp\r\n"),
                      Expect(lhlo),
                      Send("250-x\r\n250 STARTTLS\r\n"),
                      Expect("STARTTLS"),
                      Send("220 go\r\n"),
                      StartTls(trusted_),
                      Expect(lhlo),
                      Send("250-x\r\n250 AUTH PLAIN\r\n"),
                      Expect("AUTH PLAIN " + kAuthPlain),
                      Send("235 ok\r\n"),
                      Expect("MAIL FROM:<alice@example.org>"),
                      Send("250 ok\r\n"),
                      Expect("RCPT TO:<bob@example.net>"),
                      Send("250 ok\r\n"),
                      Expect("DATA"),
                      Send("354 go\r\n"),
                      Expect("Subject: hi"),
                      Expect(""),
                      Expect("over TLS"),
                      Expect("."),
                      Send("250 2.0.0 <bob@example.net> saved\r\n")}});
  auto client = Smtp(server, TConnectionSecurity::StartTls);
  client->SetProtocol(TMailProtocol::Lmtp);
  client->Execute();
  ASSERT_EQ(client->Answers().size(), 1u);
  EXPECT_EQ(client->Answers().front().Code, 250);
  client.reset();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  EXPECT_EQ(commands_, (std::vector<std::string>{lhlo, "STARTTLS", lhlo, "AUTH PLAIN *****",
                                                 "MAIL FROM:<alice@example.org>",
                                                 "RCPT TO:<bob@example.net>", "DATA"}));
  ExpectNoPasswordOnTheWire(server.wire());
}

// A destination is silent while it stores a message: its answer to the final dot may come long
// after Timeout, in a session plain or inside TLS, one command at a time or with the next
// envelope behind the dot, and the message is accepted, not given up.
TEST_F(TlsClients, TheAnswerToTheFinalDotMayComeLaterThanTimeout) {
  struct Case {
    const char* name;
    TConnectionSecurity security;
    bool pipelining;
  };
  using S = TConnectionSecurity;
  const Case cases[] = {
      {"plain, one at a time", S::None, false},
      {"plain, the next envelope behind the dot", S::None, true},
      {"TLS, one at a time", S::Tls, false},
      {"TLS, the next envelope behind the dot", S::Tls, true},
  };
  // Well beyond the Timeout of 1 s, well within the wait for the end of the data.
  constexpr int kLate = 2500;
  const Script data = {Expect("Subject: hi"), Expect(""), Expect("over TLS"), Expect(".")};
  const Script envelope = {Expect("MAIL FROM: <alice@example.org>"),
                           Expect("RCPT TO: <bob@example.net>"), Expect("DATA")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.security == S::Tls) script.push_back(StartTls(trusted_));
    script = Then(script, {Send("220 hi\r\n"), Expect(Ehlo()),
                           Send(c.pipelining ? "250-x\r\n250 PIPELINING\r\n" : "250 x\r\n")});
    if (c.pipelining) {
      script = Then(Then(Then(script, envelope), {Send("250 ok\r\n250 ok\r\n354 go\r\n")}),
                    Then(Then(data, envelope),
                         {Delay(kLate), Send("250 queued 1\r\n250 ok\r\n250 ok\r\n354 go\r\n")}));
      script = Then(Then(script, data), {Delay(kLate), Send("250 queued 2\r\n")});
    } else {
      script = Then(Then(script, {Expect("MAIL FROM: <alice@example.org>"), Send("250 ok\r\n"),
                                  Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"),
                                  Expect("DATA"), Send("354 go\r\n")}),
                    Then(data, {Delay(kLate), Send("250 queued 1\r\n")}));
    }
    script = Then(script, {Expect("QUIT"), Send("221 bye\r\n")});
    FakeServer server({script});
    auto client = Smtp(server, c.security);
    client->SetLogin("", "");
    testing::Reconfigure(*client, [&](TConnectionSettings& s) { s.Timeout = 1; });
    client->SendEnvelope();
    client->AwaitEnvelope();
    TMessageText first(client->MessageLines);
    client->SendData(first);
    EXPECT_EQ(client->SendNextEnvelope(), c.pipelining);
    EXPECT_EQ(Outcome([&] { client->AwaitDataEnd(); }), "returned");
    if (c.pipelining) {
      client->AwaitEnvelope();
      TMessageText second(client->MessageLines);
      client->SendData(second);
      EXPECT_EQ(Outcome([&] { client->AwaitDataEnd(); }), "returned");
    }
    client->Quit();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

TEST_F(TlsClients, TheBoundsOnAServerHoldInsideTls) {
  struct Case {
    const char* name;
    Script after_login;
    std::string outcome;
  };
  const Case cases[] = {
      {"an endless line",
       {Expect("RETR 1"), SendEndless("+OK xxxxxxxxxxxxxxxx")},
       "ELimitExceeded: A line longer than 65536 bytes in the reply to RETR from <server>"},
      {"a reply trickled past its deadline",
       {Expect("RETR 1"), Trickle("+OK " + std::string(40, 'x'), 100)},
       "ETimeoutError: Timed out after 1 s waiting for the reply to RETR from <server>"},
      {"a stall",
       {Expect("RETR 1"), Stall()},
       "ETimeoutError: Timed out after 1 s waiting for the reply to RETR from <server>"},
      {"a hang-up inside the message",
       {Expect("RETR 1"), Send("+OK\r\nSubject: x\r\n"), Hangup()},
       "EIncompleteReply: Connection ended before the end of the reply to RETR from <server>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(
        {Then({StartTls(trusted_), Send("+OK hi\r\n")}, Then(Pop3Login(), c.after_login))});
    auto client = Pop3(server, TConnectionSecurity::Tls);
    client->Open();
    testing::Reconfigure(*client, [&](TConnectionSettings& s) { s.Timeout = 1; });
    std::string expected = c.outcome;
    expected.replace(expected.find("<server>"), 8, Server(server));
    EXPECT_EQ(Outcome([&] { client->FetchMessage(1); }), expected);
    EXPECT_TRUE(client->IsClosed()) << "the connection was ended";
    EXPECT_TRUE(client->Lines.empty());
    client.reset();
    server.Wait();
    EXPECT_EQ(server.received().find("DELE"), std::string::npos);
  }
}

// A server named by its IPv6 address, with or without brackets: its certificate is checked
// against that address (compared as an address, not as text) among its IP address entries; a
// certificate for another address, or for a name the address may have, is refused.
TEST_F(TlsClients, AnIPv6LiteralIsCheckedAgainstTheCertificatesAddresses) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  enum class Kind { Pop3, Smtp };
  const TestCertificate for_loopback = certificates_.Issue({"::1"});
  const TestCertificate for_other_address = certificates_.Issue({"2001:db8::1"});
  const TestCertificate for_names = certificates_.Issue({"localhost", "ip6-localhost"});
  struct Case {
    const char* name;
    Kind kind;
    const char* host;
    TConnectionSecurity security;
    const TestCertificate* presented;
    // "returned", or the refusal with "<fingerprint>" for the presented certificate's.
    std::string outcome;
  };
  using S = TConnectionSecurity;
  const std::string mismatch =
      "ETlsError: certificate for ::1 is not trusted: IP address mismatch (its SHA-256 "
      "fingerprint is <fingerprint>)";
  const Case cases[] = {
      {"POP3, TLS on connect, [::1]", Kind::Pop3, "[::1]", S::Tls, &for_loopback, "returned"},
      {"POP3, STLS, ::1", Kind::Pop3, "::1", S::StartTls, &for_loopback, "returned"},
      {"POP3, the address written in full", Kind::Pop3, "[0:0:0:0:0:0:0:1]", S::Tls, &for_loopback,
       "returned"},
      {"SMTP, STARTTLS, [::1]", Kind::Smtp, "[::1]", S::StartTls, &for_loopback, "returned"},
      {"a certificate for 127.0.0.1", Kind::Pop3, "[::1]", S::Tls, &trusted_, mismatch},
      {"a certificate for another IPv6 address", Kind::Pop3, "[::1]", S::Tls, &for_other_address,
       mismatch},
      {"a certificate for the loopback's names", Kind::Smtp, "[::1]", S::Tls, &for_names, mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool accepted = c.outcome == "returned";
    Script script;
    if (c.kind == Kind::Pop3) {
      script = c.security == S::Tls ? Script{StartTls(*c.presented)}
                                    : Script{Send("+OK hi\r\n"), Expect("STLS"), Send("+OK go\r\n"),
                                             StartTls(*c.presented)};
      if (accepted)
        script = Then(Then(script, {Send("+OK hi\r\n")}),
                      Then(Pop3Login(), {Expect("QUIT"), Send("+OK bye\r\n")}));
    } else {
      script =
          c.security == S::Tls
              ? Script{StartTls(*c.presented)}
              : Script{Send("220 hi\r\n"), Expect(Ehlo()),     Send("250-x\r\n250 STARTTLS\r\n"),
                       Expect("STARTTLS"), Send("220 go\r\n"), StartTls(*c.presented)};
      if (accepted)
        script =
            Then(script, {Expect(Ehlo()), Send("250 x\r\n"), Expect("QUIT"), Send("221 bye\r\n")});
    }
    FakeServer server({script}, testing::Loopback::IPv6);
    // The client's steps and what they show, the same for either protocol.
    auto check = [&](auto& client, const std::function<void()>& run) {
      testing::Reconfigure(client, [&](TConnectionSettings& s) { s.Hostname = c.host; });
      std::string expected = c.outcome;
      if (const auto at = expected.find("<fingerprint>"); at != std::string::npos)
        expected.replace(at, 13, c.presented->fingerprint);
      EXPECT_EQ(Outcome(run), expected);
      EXPECT_EQ(AddressToText(client.Peer()), "::1");
      if (!accepted) {
        EXPECT_TRUE(client.IsClosed()) << "the connection was ended";
      }
    };
    if (c.kind == Kind::Pop3) {
      auto pop3 = Pop3(server, c.security);
      check(*pop3, [client = pop3.get()] {
        client->Open();
        client->Close();
      });
    } else {
      auto smtp = Smtp(server, c.security);
      smtp->SetLogin("", "");
      check(*smtp, [client = smtp.get()] {
        client->OpenSession();
        client->Quit();
      });
    }
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    ExpectNoPasswordOnTheWire(server.wire());
  }
}

}  // namespace
}  // namespace kestrin
