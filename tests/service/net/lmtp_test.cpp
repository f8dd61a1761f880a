// The SMTP client speaking LMTP to scripted servers: LHLO, one answer per accepted recipient
// after the final dot (accepted, refused for now, refused for good, cut short, never coming),
// the next envelope behind the dot, and local socket paths that lead nowhere.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service/net/ip_misc.h"
#include "service/net/smtp.h"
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
using testing::SendEndlessNumbered;
using testing::Then;

class LmtpClient : public testing::TempRootTest {
 protected:
  std::unique_ptr<testing::TTestSMTP> Client(const FakeServer& server) {
    auto client = std::make_unique<testing::TTestSMTP>();
    client->SetProtocol(TMailProtocol::Lmtp);
    testing::Reconfigure(*client, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
      s.Timeout = 20;  // a safety net only
    });
    client->MailFrom = "alice@example.org";
    client->Recipients = {"b@x.org", "c@y.org"};
    client->MessageLines = {"Subject: hello", "", "body"};
    return client;
  }
  static Script Greeting(const std::string& extensions = "250 hi\r\n") {
    return {Send("220 lmtp ready\r\n"), Expect("LHLO " + LocalHostName()), Send(extensions)};
  }
  // The envelope for both recipients, answered one at a time, `second` to c@y.org; then the data.
  static Script Transaction(const std::string& second = "250 ok\r\n") {
    return {Expect("MAIL FROM:<alice@example.org>"),
            Send("250 ok\r\n"),
            Expect("RCPT TO:<b@x.org>"),
            Send("250 ok\r\n"),
            Expect("RCPT TO:<c@y.org>"),
            Send(second),
            Expect("DATA"),
            Send("354 go\r\n"),
            Expect("Subject: hello"),
            Expect(""),
            Expect("body"),
            Expect(".")};
  }
};

// Each recipient accepted at RCPT answers the end of the data, in RCPT order; the message may be
// deleted only when nobody refused it for now, and somebody took it.
TEST_F(LmtpClient, TheEndOfTheDataIsAnsweredOncePerAcceptedRecipient) {
  struct Case {
    const char* name;
    std::string second_rcpt;  // c@y.org's answer to RCPT
    Script answers;           // after the final dot
    const char* outcome;      // "delivered", or the class raised
    std::vector<int> codes;   // Answers(), in order
    std::vector<std::string> refused;
  };
  const Script quit = {Expect("QUIT"), Send("221 bye\r\n")};
  const Case cases[] = {
      {"both accepted",
       "250 ok\r\n",
       Then({Send("250 2.0.0 <b@x.org> saved\r\n250 2.0.0 <c@y.org> saved\r\n")}, quit),
       "delivered",
       {250, 250},
       {}},
      {"the second refused for now",
       "250 ok\r\n",
       Then({Send("250 saved\r\n452 4.2.2 mailbox full\r\n")}, quit),
       "EProtocolError",
       {250, 452},
       {}},
      {"the first refused for good",
       "250 ok\r\n",
       Then({Send("550 5.1.1 gone\r\n250 saved\r\n")}, quit),
       "delivered",
       {550, 250},
       {"b@x.org"}},
      {"both refused for good",
       "250 ok\r\n",
       Then({Send("550 5.1.1 gone\r\n554 5.7.1 rejected\r\n")}, quit),
       "EProtocolError",
       {550, 554},
       {}},
      {"the connection ends between the two",
       "250 ok\r\n",
       {Send("250 saved\r\n"), Hangup()},
       "EConnectionEnded",
       {250},
       {}},
      {"the second answer cut short",
       "250 ok\r\n",
       {Send("250 saved\r\n25"), Hangup()},
       "EConnectionEnded",
       {250},
       {}},
      {"an answer that belongs to no recipient",
       "250 ok\r\n",
       {Send("250 saved\r\n354 go\r\n")},
       "EOutOfStep",
       {250},
       {}},
      {"one refused at RCPT: one answer only",
       "550 5.1.1 unknown\r\n",
       Then({Send("250 saved\r\n")}, quit),
       "delivered",
       {250},
       {"c@y.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({Then(Then(Greeting(), Transaction(c.second_rcpt)), c.answers)});
    auto client = Client(server);
    std::string outcome = "delivered";
    try {
      client->Execute();
    } catch (const EProtocolError& error) {
      outcome = "EProtocolError";
      EXPECT_EQ(error.ErrorCode, c.codes.back()) << error.what();
    } catch (const EOutOfStep&) {
      outcome = "EOutOfStep";
    } catch (const EConnectionEnded&) {
      outcome = "EConnectionEnded";
    }
    EXPECT_EQ(outcome, c.outcome);
    std::vector<int> codes;
    for (const T_SMTP::t_answer& answer : client->Answers()) codes.push_back(answer.Code);
    EXPECT_EQ(codes, c.codes);
    if (!client->Answers().empty()) {
      EXPECT_EQ(client->Answers().front().Address, "b@x.org");
    }
    std::vector<std::string> refused;
    for (const T_SMTP::t_refusal& refusal : client->Refused()) refused.push_back(refusal.Address);
    EXPECT_EQ(refused, c.refused);
    // A refusal leaves the session in step; a broken one is ended.
    EXPECT_EQ(client->IsClosed(), outcome != "delivered" && outcome != "EProtocolError");
    client->Quit();
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

// An LMTP server that does not take LHLO is no LMTP server: nothing else is tried. An endless
// answer to it is cut off as an endless EHLO answer is.
TEST_F(LmtpClient, TheGreetingIsLhloAlone) {
  struct Case {
    const char* name;
    Script script;
    const char* type;
  };
  const Case cases[] = {
      {"LHLO refused", Greeting("500 5.5.1 unknown command\r\n"), "EProtocolError"},
      {"endless LHLO lines", Then(Greeting("250-hi\r\n"), {SendEndlessNumbered("250-X-EXT#\r\n")}),
       "ELimitExceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.script});
    auto client = Client(server);
    std::string type = "none";
    try {
      client->OpenSession();
    } catch (const EProtocolError&) {
      type = "EProtocolError";
    } catch (const ELimitExceeded&) {
      type = "ELimitExceeded";
    }
    EXPECT_EQ(type, c.type);
    EXPECT_TRUE(client->IsClosed());
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    EXPECT_EQ(server.received().find("HELO"), std::string::npos) << server.received();
  }
}

// Behind the final dot the next envelope may go to a server that takes commands ahead; every
// recipient's answer to the data comes before the envelope's answers.
TEST_F(LmtpClient, TheNextEnvelopeWaitsBehindEveryAnswerToTheData) {
  const Script envelope = {Expect("MAIL FROM:<alice@example.org>"), Expect("RCPT TO:<b@x.org>"),
                           Expect("RCPT TO:<c@y.org>"), Expect("DATA")};
  const Script data = {Expect("Subject: hello"), Expect(""), Expect("body"), Expect(".")};
  FakeServer server(
      {Then(Then(Then(Greeting("250-hi\r\n250 PIPELINING\r\n"), envelope),
                 Then({Send("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n")}, data)),
            Then(envelope, Then({Send("250 <b@x.org> saved\r\n452 4.2.2 <c@y.org> full\r\n"
                                      "250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n")},
                                Then(data, {Send("250 <b@x.org> saved\r\n250 <c@y.org> saved\r\n"),
                                            Expect("QUIT"), Send("221 bye\r\n")}))))});
  auto client = Client(server);
  client->SendEnvelope();
  client->AwaitEnvelope();
  TMessageText text(client->MessageLines);
  client->SendData(text);
  ASSERT_TRUE(client->SendNextEnvelope());
  try {
    client->AwaitDataEnd();
    ADD_FAILURE() << "the first message was refused for now for c@y.org";
  } catch (const EProtocolError& refused) {
    EXPECT_EQ(refused.ErrorCode, 452);
  }
  ASSERT_EQ(client->Answers().size(), 2u);
  client->AwaitEnvelope();
  TMessageText next(client->MessageLines);
  client->SendData(next);
  client->AwaitDataEnd();
  EXPECT_EQ(client->Answers().size(), 2u);
  client->Quit();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// A server named by a path is the local socket there; a path where no socket listens says so
// before anything is tried.
TEST_F(LmtpClient, ASocketPathThatLeadsNowhereIsNamed) {
  const std::filesystem::path folder = std::filesystem::path(root()) / "sockets";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "plain-file").string();
  std::ofstream(file) << "not a socket";
  const std::string closed = (folder / "closed").string();
  {
    // A socket file whose listener has gone: the connect itself is refused.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", closed.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
  }
  struct Case {
    std::string path;
    std::string text;
  };
  const Case cases[] = {
      {(folder / "missing").string(),
       "Could not connect to " + (folder / "missing").string() + ": no socket is there"},
      {file, "Could not connect to " + file + ": it is not a socket"},
      {closed, "Could not connect to " + closed + ": "},
      {"/" + std::string(MaxSocketPath(), 'x'), "Cannot connect to /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::TTestSMTP client;
    client.SetProtocol(TMailProtocol::Lmtp);
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = c.path;
      s.Timeout = 20;
    });
    EXPECT_EQ(client.ServerName(), c.path) << "a socket has no port";
    try {
      client.OpenSession();
      ADD_FAILURE() << "connected";
    } catch (const ETcpIpError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text);
    }
  }
}

}  // namespace
}  // namespace kestrin
