#include "service/net/smtp.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/net/ip_misc.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

using testing::Expect;
using testing::FakeServer;
using testing::Hangup;
using testing::Script;
using testing::Send;
using testing::Stall;
using testing::Then;

class SmtpClient : public testing::TempRootTest {
 protected:
  std::unique_ptr<testing::TTestSMTP> Client(const FakeServer& server) {
    auto client = std::make_unique<testing::TTestSMTP>();
    EXPECT_EQ(client->Settings().Port, 25);
    testing::Reconfigure(*client, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
      s.Timeout = 20;  // a safety net only
    });
    client->MailFrom = "Alice Example <alice@example.org>";
    client->Recipients = {"bob@example.net"};
    client->MessageLines = {"Subject: hello", "", "body"};
    client->SetTrace([this](const std::string& s, TTraceLevel level) {
      if (level != tlSocket) trace_.push_back(std::to_string(level) + ":" + s);
    });
    return client;
  }
  // One transaction up to its final dot: the envelope, its answers and MessageLines.
  static void SendUpToTheDot(testing::TTestSMTP& client) {
    client.SendEnvelope();
    client.AwaitEnvelope();
    TMessageText text(client.MessageLines);
    client.SendData(text);
  }
  // Greeting, EHLO and MAIL FROM for the default sender, each accepted.
  static Script Envelope() {
    return {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("250 hi\r\n"),
            Expect("MAIL FROM: <alice@example.org>"), Send("250 ok\r\n")};
  }
  std::vector<std::string> trace_;
};

TEST_F(SmtpClient, HandsOverTheMessageAsTransmittedByTheMailbox) {
  FakeServer server({{Send("220 ready\r\n"),
                      Expect("EHLO " + LocalHostName()),
                      Send("250-first line\r\n250-second\r\n250 last\r\n"),
                      Expect("MAIL FROM: <alice@example.org>"),
                      Send("250 ok\r\n"),
                      Expect("RCPT TO: <b@x.org>"),
                      Send("250 ok\r\n"),
                      Expect("RCPT TO: <c@y.org>"),
                      Send("550 no such user\r\n"),
                      Expect("RCPT TO: <d@z.org>"),
                      Send("250 ok\r\n"),
                      Expect("DATA"),
                      Send("354 go ahead\r\n"),
                      Expect("Subject: dots"),
                      Expect(""),
                      Expect(","),
                      Expect(".."),
                      Expect("..text"),
                      Expect("last"),
                      Expect("."),
                      Send("250-queued as 42\r\n250 really\r\n")}});
  auto client = Client(server);
  client->Recipients = {"b@x.org, c@y.org", "no address at all", "D <d@z.org>"};
  client->MessageLines = {"Subject: dots", "", ".", "..", "..text", "last"};
  client->Execute();
  EXPECT_EQ(client->ReplyCode(), 250);
  EXPECT_EQ(client->ReplyText(), "queued as 42");
  EXPECT_EQ(client->LocalHost(), LocalHostName());
  EXPECT_TRUE(client->Connected()) << "no QUIT: the connection stays open";
  client.reset();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  const std::vector<std::string> expected_trace = {
      "1:220 ready",        "0:EHLO " + LocalHostName(),
      "1:250-first line",   "1:250-second",
      "1:250 last",         "0:MAIL FROM: <alice@example.org>",
      "1:250 ok",           "0:RCPT TO: <b@x.org>",
      "1:250 ok",           "0:RCPT TO: <c@y.org>",
      "1:550 no such user", "0:RCPT TO: <d@z.org>",
      "1:250 ok",           "0:DATA",
      "1:354 go ahead",     "1:250-queued as 42",
      "1:250 really"};
  EXPECT_EQ(trace_, expected_trace) << "message lines stay out of the command trace";
}

TEST_F(SmtpClient, SenderWithoutAddressGivesEmptyBrackets) {
  FakeServer server(
      {{Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("250 hi\r\n"),
        Expect("MAIL FROM: <>"), Send("250 ok\r\n"), Expect("RCPT TO: <bob@example.net>"),
        Send("250 ok\r\n"), Expect("DATA"), Send("354 go\r\n"), Expect("Subject: hello"),
        Expect(""), Expect("body"), Expect("."), Send("250 ok\r\n")}});
  auto client = Client(server);
  client->MailFrom = "MAILER-DAEMON";
  client->Execute();
  client.reset();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(SmtpClient, RefusalsRaiseWithTheServersReply) {
  struct Case {
    const char* name;
    Script script;
    int code;
    std::string message;
  };
  const Script rcpt = {Expect("RCPT TO: <bob@example.net>"), Send("550 unknown\r\n")};
  const Case cases[] = {
      {"EHLO",
       {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("421 closing for now\r\n")},
       421,
       "closing for now"},
      {"HELO after EHLO",
       {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("500 unknown command\r\n"),
        Expect("HELO " + LocalHostName()), Send("501 who are you\r\n")},
       501,
       "who are you"},
      {"MAIL",
       {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("250 hi\r\n"),
        Expect("MAIL FROM: <alice@example.org>"), Send("553-not you\r\n553 really\r\n")},
       553,
       "not you"},
      {"the only recipient refused",
       Then(Then(Envelope(), rcpt), {Expect("RSET"), Send("250 reset\r\n")}), 550, "unknown"},
      {"DATA refused",
       Then(Envelope(),
            {Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"), Expect("DATA"),
             Send("554 no valid recipients\r\n"), Expect("RSET"), Send("250 reset\r\n")}),
       554, "no valid recipients"},
      {"end of data",
       Then(Envelope(), {Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"), Expect("DATA"),
                         Send("354 go\r\n"), Expect("Subject: hello"), Expect(""), Expect("body"),
                         Expect("."), Send("552 too big\r\n")}),
       552, "too big"},
      {"DATA below 300",
       Then(Envelope(), {Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"), Expect("DATA"),
                         Send("250 fine, I guess\r\n"), Expect("RSET"), Send("250 reset\r\n")}),
       250, "Message not sent: DATA was answered with 250 fine, I guess"},
  };
  for (const Case& c : cases) {
    FakeServer server({c.script});
    auto client = Client(server);
    try {
      client->Execute();
      ADD_FAILURE() << c.name << ": Execute returned";
    } catch (const EProtocolError& error) {
      EXPECT_EQ(error.Protocol, "SMTP") << c.name;
      EXPECT_EQ(error.ErrorCode, c.code) << c.name;
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << c.name << ": " << server.mismatches().front();
  }
}

TEST_F(SmtpClient, OneSessionServesTheMessagesOfARunUntilItFails) {
  const Script message = {Expect("MAIL FROM: <alice@example.org>"),
                          Send("250 ok\r\n"),
                          Expect("RCPT TO: <bob@example.net>"),
                          Send("250 ok\r\n"),
                          Expect("DATA"),
                          Send("354 go\r\n"),
                          Expect("Subject: hello"),
                          Expect(""),
                          Expect("body"),
                          Expect("."),
                          Send("250 queued\r\n")};
  const Script refused_for_now = {Expect("MAIL FROM: <alice@example.org>"),
                                  Send("250 ok\r\n"),
                                  Expect("RCPT TO: <bob@example.net>"),
                                  Send("451 try again later\r\n"),
                                  Expect("RSET"),
                                  Send("250 reset\r\n")};
  const Script greeting = {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()),
                           Send("250 hi\r\n")};
  // The first session: a message, a refusal with its RSET, a message, then it hangs up in the
  // middle of the fourth. The second: the fifth message and QUIT.
  FakeServer server({Then(Then(Then(Then(greeting, message), refused_for_now), message),
                          {Expect("MAIL FROM: <alice@example.org>"), Hangup()}),
                     Then(Then(greeting, message), {Expect("QUIT"), Send("221 bye\r\n")})});
  auto client = Client(server);
  client->Execute();
  EXPECT_THROW(client->Execute(), EProtocolError);
  client->Execute();
  EXPECT_THROW(client->Execute(), EConnectionEnded) << "the hang-up ends the session";
  client->Execute();  // over a new session
  client->Quit();
  EXPECT_FALSE(client->Connected());
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(SmtpClient, AMessageMadeReadyWhileTheSenderIsCheckedGoesOrIsAbandoned) {
  const Script sender = {Expect("MAIL FROM: <alice@example.org>"), Send("250 ok\r\n")};
  const Script message = {Expect("RCPT TO: <bob@example.net>"),
                          Send("250 ok\r\n"),
                          Expect("DATA"),
                          Send("354 go\r\n"),
                          Expect("Subject: late"),
                          Expect("."),
                          Send("250 queued\r\n")};
  const Script abandoned = {Expect("RSET"), Send("250 reset\r\n")};
  // A message made ready in time; one whose making failed; one whose failed making met a
  // refused sender (nothing to abandon); then a message again and QUIT, over the same session.
  FakeServer server(
      {Then(Then(Then(Then(Then({Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()),
                                 Send("250 hi\r\n")},
                                Then(sender, message)),
                           Then(sender, abandoned)),
                      {Expect("MAIL FROM: <alice@example.org>"), Send("550 not you\r\n")}),
                 Then(sender, message)),
            {Expect("QUIT"), Send("221 bye\r\n")})});
  auto client = Client(server);
  const std::vector<std::string> late = {"Subject: late"};
  const auto made_in_time = [&] {
    client->SendEnvelope();
    TMessageText text(late);
    client->AwaitEnvelope();
    client->SendData(text);
    client->AwaitDataEnd();
  };
  made_in_time();
  client->SendEnvelope();
  client->AbandonMessage();
  EXPECT_EQ(client->Step(), T_SMTP::TStep::Idle);
  client->SendEnvelope();
  client->AbandonMessage();
  EXPECT_TRUE(client->SenderRefused()) << "the refusal is read all the same";
  made_in_time();
  client->Quit();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// A server that offers PIPELINING reads the whole envelope and DATA before it answers any of
// them: a client that waited for each answer would never get one. Every answer is read before
// anything is decided; a message that must not go once DATA was accepted ends the session.
TEST_F(SmtpClient, AServerOfferingPipeliningGetsTheEnvelopeAtOnce) {
  struct Case {
    const char* name;
    std::string answers;  // to MAIL FROM, the two RCPT TO and DATA
    Script after;
    int code;  // 0: accepted
    std::string message;
    bool in_step;  // the session goes on for the next message
  };
  const Script data = {Expect("Subject: hello"), Expect(""), Expect("body"), Expect("."),
                       Send("250 queued\r\n")};
  const Script rset = {Expect("RSET"), Send("250 reset\r\n")};
  const std::string refused_sender = "553 not you\r\n503 sender first\r\n503 sender first\r\n";
  const Case cases[] = {
      {"accepted, one recipient refused for good",
       "250 ok\r\n250 ok\r\n550 no such user\r\n354 go\r\n", data, 0, "", true},
      {"a recipient refused for now, DATA accepted",
       "250 ok\r\n451 later\r\n250 ok\r\n354 go\r\n",
       {},
       451,
       "later",
       false},
      {"both recipients refused, DATA accepted all the same",
       "250 ok\r\n550 no a\r\n550 no b\r\n354 go\r\n",
       {},
       550,
       "no b",
       false},
      {"both recipients refused, DATA refused",
       "250 ok\r\n550 no a\r\n550 no b\r\n554 no valid recipients\r\n", rset, 550, "no b", true},
      {"DATA refused", "250 ok\r\n250 ok\r\n250 ok\r\n451 busy\r\n", rset, 451, "busy", true},
      {"the sender refused", refused_sender + "503 sender first\r\n", {}, 553, "not you", true},
      {"the sender refused, then a hang-up", "421 closing\r\n", {Hangup()}, 421, "closing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(
        {Then({Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()),
               Send("250-hi\r\n250 PIPELINING\r\n"), Expect("MAIL FROM: <alice@example.org>"),
               Expect("RCPT TO: <bob@example.net>"), Expect("RCPT TO: <carol@example.net>"),
               Expect("DATA"), Send(c.answers)},
              c.after)});
    auto client = Client(server);
    client->Recipients = {"bob@example.net", "carol@example.net"};
    try {
      client->Execute();
      EXPECT_EQ(c.code, 0) << "Execute returned";
      ASSERT_EQ(client->Refused().size(), 1u);
      EXPECT_EQ(client->Refused()[0].Address, "carol@example.net");
    } catch (const EProtocolError& error) {
      EXPECT_EQ(error.ErrorCode, c.code);
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(client->Closed(), !c.in_step);
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    if (!c.in_step) {
      EXPECT_TRUE(server.received().ends_with("DATA\r\n")) << "nothing after DATA";
    }
  }
}

TEST_F(SmtpClient, AMessageNotMadeWhileItsEnvelopeWentAheadEndsTheSession) {
  const Script greeting = {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()),
                           Send("250-hi\r\n250 PIPELINING\r\n")};
  const Script envelope = {Expect("MAIL FROM: <alice@example.org>"),
                           Expect("RCPT TO: <bob@example.net>"), Expect("DATA"),
                           Send("250 ok\r\n250 ok\r\n354 go\r\n")};
  // DATA was accepted when the making failed, or when the source failed in the middle, or gave
  // nothing at all: only the end of the data would close the transaction, so the connection
  // goes instead, and the next message gets a new session.
  struct TFailingSource : TMessageSource {
    int given = 0;
    bool Next(std::string& piece) override {
      if (given++) throw std::runtime_error("the mailbox hung up");
      piece = "Subject: half\r\n";
      return true;
    }
  };
  struct TEmptySource : TMessageSource {
    bool Next(std::string& piece) override {
      piece.clear();
      return false;
    }
  };
  FakeServer server(
      {Then(greeting, envelope), Then(greeting, envelope), Then(greeting, envelope),
       Then(Then(greeting, envelope), {Expect("Subject: late"), Expect("."), Send("250 queued\r\n"),
                                       Expect("QUIT"), Send("221 bye\r\n")})});
  auto client = Client(server);
  client->SendEnvelope();
  client->AbandonMessage();
  EXPECT_TRUE(client->Closed());
  client->SendEnvelope();
  client->AwaitEnvelope();
  TFailingSource failing;
  EXPECT_THROW(client->SendData(failing), std::runtime_error);
  EXPECT_TRUE(client->Closed());
  client->SendEnvelope();
  client->AwaitEnvelope();
  TEmptySource empty;
  EXPECT_THROW(client->SendData(empty), EProtocolError);
  EXPECT_TRUE(client->Closed());
  client->MessageLines = {"Subject: late"};
  client->Execute();
  client->Quit();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  EXPECT_EQ(server.received().find("RSET"), std::string::npos);
  EXPECT_EQ(server.received().find("Subject: half"), std::string::npos)
      << "the half message never left the client";
}

// The next message's envelope goes behind the final dot to a server that offers PIPELINING;
// the answer to the end of the data is read first and decides the message before alone, and the
// envelope waiting behind it goes on as long as the session does.
TEST_F(SmtpClient, TheNextEnvelopeGoesBehindTheFinalDot) {
  struct Case {
    const char* name;
    Script answers;   // after the next envelope came
    Script reopened;  // a second session, when the first ends
    int first_code;   // the first message: 0 accepted, else the refusal's code; -1 never answered
  };
  const Script envelope = {Expect("MAIL FROM: <alice@example.org>"),
                           Expect("RCPT TO: <bob@example.net>"), Expect("DATA")};
  const Script greeting = {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()),
                           Send("250-hi\r\n250 PIPELINING\r\n")};
  const Script data = {Expect("Subject: hello"), Expect(""), Expect("body"), Expect(".")};
  const Script second = Then(data, {Send("250 queued 2\r\n"), Expect("QUIT"), Send("221 bye\r\n")});
  const Case cases[] = {
      {"both accepted",
       Then({Send("250 queued 1\r\n250 ok\r\n250 ok\r\n354 go\r\n")}, second),
       {},
       0},
      {"the first refused, the next one goes",
       Then({Send("554 no thanks\r\n250 ok\r\n250 ok\r\n354 go\r\n")}, second),
       {},
       554},
      {"a hang-up instead of the first answer",
       {Hangup()},
       Then(Then(greeting, envelope), Then({Send("250 ok\r\n250 ok\r\n354 go\r\n")}, second)),
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Script> sessions = {
        Then(Then(Then(greeting, envelope), Then({Send("250 ok\r\n250 ok\r\n354 go\r\n")}, data)),
             Then(envelope, c.answers))};
    if (!c.reopened.empty()) sessions.push_back(c.reopened);
    FakeServer server(sessions);
    auto client = Client(server);
    SendUpToTheDot(*client);
    ASSERT_TRUE(client->SendNextEnvelope());
    EXPECT_EQ(client->Step(), T_SMTP::TStep::Envelope);
    EXPECT_THROW(client->AwaitEnvelope(), std::logic_error) << "the end of the data is first";
    try {
      client->AwaitDataEnd();
      EXPECT_EQ(c.first_code, 0);
    } catch (const EProtocolError& refused) {
      EXPECT_EQ(refused.ErrorCode, c.first_code);
    } catch (const EConnectionEnded&) {
      EXPECT_EQ(c.first_code, -1);
    }
    if (c.first_code == -1) {
      EXPECT_EQ(client->Step(), T_SMTP::TStep::Idle) << "the envelope behind went with it";
      client->SendEnvelope();
    }
    client->AwaitEnvelope();
    TMessageText next(client->MessageLines);
    client->SendData(next);
    client->AwaitDataEnd();
    client->Quit();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

// Behind the final dot goes nothing when the server takes no commands ahead; an envelope that
// went and whose message never comes is given up at the logout without a word of data.
TEST_F(SmtpClient, AnEnvelopeBehindTheDotGoesOnlyAheadAndIsGivenUpAtQuit) {
  const Script data = {Expect("Subject: hello"), Expect(""), Expect("body"), Expect(".")};
  FakeServer one_at_a_time(
      {Then(Then(Envelope(), {Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"),
                              Expect("DATA"), Send("354 go\r\n")}),
            Then(data, {Send("250 queued\r\n"), Expect("QUIT"), Send("221 bye\r\n")}))});
  auto client = Client(one_at_a_time);
  SendUpToTheDot(*client);
  EXPECT_FALSE(client->SendNextEnvelope());
  client->AwaitDataEnd();
  client->Quit();
  one_at_a_time.Wait();
  EXPECT_TRUE(one_at_a_time.mismatches().empty()) << one_at_a_time.mismatches().front();

  FakeServer pipelining(
      {{Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()),
        Send("250-hi\r\n250 PIPELINING\r\n"), Expect("MAIL FROM: <alice@example.org>"),
        Expect("RCPT TO: <bob@example.net>"), Expect("DATA"),
        Send("250 ok\r\n250 ok\r\n354 go\r\n"), Expect("Subject: hello"), Expect(""),
        Expect("body"), Expect("."), Expect("MAIL FROM: <alice@example.org>"),
        Expect("RCPT TO: <bob@example.net>"), Expect("DATA"),
        Send("250 queued\r\n250 ok\r\n250 ok\r\n354 go\r\n")}});
  client = Client(pipelining);
  SendUpToTheDot(*client);
  ASSERT_TRUE(client->SendNextEnvelope());
  client->AwaitDataEnd();
  client->Quit();
  EXPECT_TRUE(client->Closed());
  pipelining.Wait();
  EXPECT_TRUE(pipelining.mismatches().empty()) << pipelining.mismatches().front();
  EXPECT_TRUE(pipelining.received().ends_with("DATA\r\n")) << "neither data nor QUIT after DATA";
}

TEST_F(SmtpClient, RepliesWithoutANumericCodeRaiseAConversionError) {
  struct Case {
    Script script;
    const char* message;
  };
  const Case cases[] = {
      {{Send("hello there\r\n")}, "'hel' is not a valid integer value"},
      {{Send("2x0 odd\r\n")}, "'2x0' is not a valid integer value"},
      // A code is exactly three digits: no sign, no blanks, no fourth digit.
      {{Send(" 220 ready\r\n")}, "' 22' is not a valid integer value"},
      {{Send("+22 ready\r\n")}, "'+22' is not a valid integer value"},
      {{Send("22 ready\r\n")}, "'22 ' is not a valid integer value"},
      {{Send("2200 ready\r\n")}, "'2200' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    FakeServer server({c.script});
    auto client = Client(server);
    try {
      client->Execute();
      ADD_FAILURE() << c.message;
    } catch (const EConvertError& error) {
      EXPECT_STREQ(error.what(), c.message);
      // A member of the clients' family: what catches a connection's failures catches it.
      EXPECT_NE(dynamic_cast<const ETcpIpError*>(&error), nullptr) << c.message;
    }
  }
}

// A greeting that refuses the session ends it with the server's words, before EHLO; a
// connection that ends while a reply is awaited says so, naming the server and the command.
TEST_F(SmtpClient, ARefusingGreetingOrAnEndedConnectionIsNamed) {
  struct Case {
    const char* name;
    Script script;
    const char* type;
    const char* text;  // "<server>" stands for the fake server's host:port
  };
  const Script envelope = {Expect("MAIL FROM: <alice@example.org>"),
                           Send("250 ok\r\n"),
                           Expect("RCPT TO: <bob@example.net>"),
                           Send("250 ok\r\n"),
                           Expect("DATA"),
                           Send("354 go\r\n")};
  const Case cases[] = {
      {"421 greeting",
       {Send("421 4.3.2 too busy, try later\r\n")},
       "EProtocolError",
       "<server> refused the session: 421 4.3.2 too busy, try later"},
      {"554 greeting",
       {Send("554 5.7.1 no mail from you\r\n")},
       "EProtocolError",
       "<server> refused the session: 554 5.7.1 no mail from you"},
      {"a hang-up instead of the greeting",
       {Hangup()},
       "EConnectionEnded",
       "Connection ended while waiting for <server>"},
      {"a hang-up after EHLO",
       {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Hangup()},
       "EConnectionEnded",
       "Connection ended while waiting for the reply to EHLO from <server>"},
      {"a hang-up after MAIL FROM",
       Then(Envelope(), {Expect("RCPT TO: <bob@example.net>"), Hangup()}), "EConnectionEnded",
       "Connection ended while waiting for the reply to RCPT from <server>"},
      {"a hang-up after the final dot",
       Then(Then({Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send("250 hi\r\n")},
                 envelope),
            {Expect("Subject: hello"), Expect(""), Expect("body"), Expect("."), Hangup()}),
       "EConnectionEnded",
       "Connection ended while waiting for the reply to the end of the message data from "
       "<server>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.script});
    auto client = Client(server);
    std::string text = c.text;
    text.replace(text.find("<server>"), 8, "127.0.0.1:" + std::to_string(server.port()));
    try {
      client->Execute();
      ADD_FAILURE() << "Execute returned";
    } catch (const EProtocolError& error) {
      EXPECT_STREQ(c.type, "EProtocolError");
      EXPECT_EQ(error.what(), text);
    } catch (const EConnectionEnded& error) {
      EXPECT_STREQ(c.type, "EConnectionEnded");
      EXPECT_EQ(error.what(), text);
    }
    EXPECT_TRUE(client->IsClosed()) << "the session has ended";
    client.reset();
    server.Wait();
    if (std::string(c.name).ends_with("greeting")) {
      EXPECT_EQ(server.received(), "") << "nothing is sent after a refusing greeting";
    }
  }
}

TEST_F(SmtpClient, NothingToSendRaisesWithoutConnecting) {
  struct Case {
    const char* missing;
    std::vector<std::string> recipients;
    std::vector<std::string> lines;
    std::string from;
    const char* message;
  };
  const Case cases[] = {
      {"recipients", {}, {"x"}, "a@b.org", "Message not sent: it has no recipient"},
      {"lines", {"c@d.org"}, {}, "a@b.org", "Message not sent: it has no lines"},
      {"sender", {"c@d.org"}, {"x"}, "", "Message not sent: it has no sender"},
  };
  for (const Case& c : cases) {
    FakeServer server({});
    auto client = Client(server);
    client->Recipients = c.recipients;
    client->MessageLines = c.lines;
    client->MailFrom = c.from;
    try {
      client->Execute();
      ADD_FAILURE() << "no " << c.missing << ", yet Execute returned";
    } catch (const EProtocolError& error) {
      EXPECT_EQ(error.Protocol, "SMTP");
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_FALSE(client->Connected()) << c.missing;
    EXPECT_EQ(server.received(), "");
  }
}

TEST_F(SmtpClient, TheEndOfDataWaitIsBoundedToo) {
  FakeServer server({Then(Envelope(), {Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"),
                                       Expect("DATA"), Send("354 go\r\n"), Stall()})});
  auto client = Client(server);
  testing::Reconfigure(*client, [&](TConnectionSettings& s) { s.Timeout = 1; });
  client->SetDataEndTimeout(1);
  try {
    client->Execute();
    FAIL() << "Execute returned";
  } catch (const ETimeoutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Timed out after 1 s waiting for the reply to the end of the message data from "
              "127.0.0.1:" +
                  std::to_string(server.port()));
  }
  EXPECT_EQ(client->Settings().Timeout, 1) << "the longer wait applies to the end of data only";
}

TEST_F(SmtpClient, AServerThatStopsReadingTimesOutTheSend) {
  FakeServer server({Then(Envelope(), {Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"),
                                       Expect("DATA"), Send("354 go\r\n"), Stall()})});
  auto client = Client(server);
  testing::Reconfigure(*client, [&](TConnectionSettings& s) { s.Timeout = 1; });
  // Far more than the socket buffers on both sides hold.
  client->MessageLines.assign(400000, std::string(78, 'm'));
  try {
    client->Execute();
    FAIL() << "Execute returned";
  } catch (const ETimeoutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Timed out after 1 s sending to 127.0.0.1:" + std::to_string(server.port()));
  }
}

// A stored recipient holding CR, LF or NUL would end RCPT TO early and start another command
// ("RSET", or a DATA of its own) on the server: nothing of the envelope from that command on is
// sent, over a pipelining server or not, and the session ends with an error naming the command
// and its stage. A sender so made goes as the null sender, being no mailbox.
TEST_F(SmtpClient, AnAddressThatWouldBreakItsLineIsNeverSent) {
  struct Case {
    const char* name;
    std::string sender;
    std::string recipient;
    bool pipelining;
    std::string received;  // after EHLO; empty: the message went, with MAIL FROM: <>
  };
  const std::string kMail = "MAIL FROM: <alice@example.org>\r\n";
  const Case cases[] = {
      {"RecipientWithCrLf", "alice@example.org", "bob@example.net\r\nRSET", false, kMail},
      {"RecipientWithLf", "alice@example.org", "bob@example.net\nRSET", false, kMail},
      {"RecipientWithNul", "alice@example.org", std::string("bob@example.net\0RSET", 20), false,
       kMail},
      {"RecipientWithCrLfPipelined", "alice@example.org", "bob@example.net\r\nRSET", true, ""},
      {"RecipientWithNulPipelined", "alice@example.org", std::string("bob@example.net\0RSET", 20),
       true, ""},
      {"SenderWithCrLf", "alice@example.org\r\nRSET", "bob@example.net", false, ""},
      {"SenderWithNul", std::string("alice@example.org\0RSET", 22), "bob@example.net", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool refused =
        c.recipient.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    const std::string hello = c.pipelining ? "250-hi\r\n250 PIPELINING\r\n" : "250 hi\r\n";
    // To a refused address, answers enough for an injected command to be taken, so that one
    // would show.
    Script script = {Send("220 ready\r\n" + hello + "250 ok\r\n250 ok\r\n554 no data\r\n")};
    if (!refused) {
      script = {Send("220 ready\r\n"), Expect("EHLO " + LocalHostName()), Send(hello)};
      // The sender is no mailbox: the message goes as a bounce would.
      script = Then(script, {Expect("MAIL FROM: <>"), Send("250 ok\r\n"),
                             Expect("RCPT TO: <bob@example.net>"), Send("250 ok\r\n"),
                             Expect("DATA"), Send("354 go\r\n")});
      for (const char* line : {"Subject: hello", "", "body", "."}) script.push_back(Expect(line));
      script.push_back(Send("250 queued\r\n"));
    }
    FakeServer server({script});
    auto client = Client(server);
    client->MailFrom = c.sender;
    client->Recipients = {c.recipient};
    if (refused) {
      try {
        client->Execute();
        ADD_FAILURE() << "the message went";
      } catch (const ETcpIpError& error) {
        const std::string text = error.what();
        EXPECT_TRUE(dynamic_cast<const EUnsafeCommand*>(&error)) << text;
        EXPECT_EQ(text.rfind("RCPT was not sent to 127.0.0.1:", 0), 0u) << text;
        EXPECT_NE(text.find("in the envelope"), std::string::npos) << text;
        EXPECT_EQ(text.find("bob@"), std::string::npos) << "the value is not shown: " << text;
      }
      EXPECT_FALSE(client->Ready()) << "the session ends";
    } else {
      client->Execute();
    }
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    const std::string received = server.received();
    if (refused) {
      EXPECT_EQ(received, "EHLO " + LocalHostName() + "\r\n" + c.received);
    }
    EXPECT_EQ(received.find("RSET"), std::string::npos) << received;
    EXPECT_EQ(received.find('\0'), std::string::npos) << received;
  }
}

}  // namespace
}  // namespace kestrin
