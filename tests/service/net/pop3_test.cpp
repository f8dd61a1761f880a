#include "service/net/pop3.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
using testing::SendInPieces;
using testing::Stall;
using testing::Then;

const std::string kPrevention = "X-Qvt-Mail-timeout-prevention-";

Script LoginUpToList(const std::string& listing) {
  return {Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"), Expect("PASS secret"),
          Send("+OK in\r\n"),    Expect("LIST"),     Send(listing)};
}

// A log-in at a server without unique ids.
Script Login(const std::string& listing) {
  Script script = LoginUpToList(listing);
  script.push_back(Expect("UIDL"));
  script.push_back(Send("-ERR not supported\r\n"));
  return script;
}

const Script kQuit = {Expect("QUIT"), Send("+OK bye\r\n")};

class Pop3Client : public testing::TempRootTest {
 protected:
  std::unique_ptr<testing::TTestPop3> Client(const FakeServer& server) {
    auto client = std::make_unique<testing::TTestPop3>();
    testing::Reconfigure(*client, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
    });
    client->SetLogin("joe", "secret");
    // A safety net only: a test that goes wrong fails instead of hanging.
    testing::Reconfigure(*client, [&](TConnectionSettings& s) { s.Timeout = 20; });
    client->SetTrace([this](const std::string& s, TTraceLevel level) {
      trace_.push_back(std::to_string(level) + ":" + s);
    });
    return client;
  }
  static void ExpectClean(FakeServer& server, const std::string& wire) {
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    EXPECT_EQ(server.received(), wire);
  }
  std::vector<std::string> trace_;
};

TEST_F(Pop3Client, LogInSendsThePasswordOutsideTheCommandTrace) {
  FakeServer server({Then(Login("+OK 2 messages\r\n1 120\r\n2 3400\r\n.\r\n"), kQuit)});
  EXPECT_EQ(T_Pop3().Settings().Port, 110);
  auto client = Client(server);
  client->Open();
  ASSERT_EQ(client->MessageList().size(), 2u);
  EXPECT_EQ(client->MessageList()[0].Number, 1);
  EXPECT_EQ(client->MessageList()[0].Size, 120);
  EXPECT_EQ(client->MessageList()[1].Number, 2);
  EXPECT_EQ(client->MessageList()[1].Size, 3400);
  EXPECT_TRUE(client->MessageList()[1].From.empty());
  client->Close();
  EXPECT_TRUE(client->MessageList().empty()) << "Close empties the listing";
  EXPECT_FALSE(client->Connected());
  ExpectClean(server, "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nQUIT\r\n");
  std::vector<std::string> commands_and_replies;
  for (const std::string& entry : trace_)
    if (entry[0] != '2') commands_and_replies.push_back(entry);
  const std::vector<std::string> expected = {
      "1:+OK ready", "0:USER joe",       "1:+OK",  "0:PASS *****",         "1:+OK in",
      "0:LIST",      "1:+OK 2 messages", "0:UIDL", "1:-ERR not supported", "0:QUIT",
      "1:+OK bye"};
  EXPECT_EQ(commands_and_replies, expected);
}

TEST_F(Pop3Client, StatusLinesAreJudgedByTheirStart) {
  struct Case {
    std::string reply;  // the answer to PASS
    int code;           // 0: accepted
  };
  // Empty lines and timeout-prevention lines are no answer: the status after them is.
  const Case cases[] = {
      {"+OK welcome", 0},
      {"+OKAY", 0},
      {"\r\n+OK after an empty line", 0},
      {kPrevention + "1\r\n+OK after a prevention line", 0},
      {kPrevention + "1\r\n\r\n" + kPrevention + "2\r\n-ERR [AUTH] no", 500},
      {"-ERR [AUTH] no", 500},
      {"-ERRATIC", 500},
      {"+ok lower case", 999},
      {"-err lower", 999},
      {"* what", 999},
      {kPrevention.substr(1), 999},
  };
  for (const Case& c : cases) {
    Script script = {Send("+OK ready\r\n"), Expect("USER joe"), Send("+OK\r\n"),
                     Expect("PASS secret"), Send(c.reply + "\r\n")};
    if (c.code == 0)
      script =
          Then(script, {Expect("LIST"), Send("+OK\r\n.\r\n"), Expect("UIDL"), Send("-ERR\r\n")});
    script = Then(script, kQuit);
    FakeServer server({script});
    {
      auto client = Client(server);
      try {
        client->Open();
        EXPECT_EQ(c.code, 0) << "\"" << c.reply << "\" was accepted";
      } catch (const EProtocolError& error) {
        EXPECT_EQ(error.ErrorCode, c.code) << c.reply;
        EXPECT_EQ(error.Protocol, "POP3");
        EXPECT_EQ(std::string(error.what()), c.reply.substr(c.reply.rfind('\n') + 1));
        EXPECT_TRUE(client->Connected()) << "a refused log-in leaves the session open";
      }
    }
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << c.reply << ": " << server.mismatches().front();
  }
  for (const std::string& entry : trace_)
    EXPECT_EQ(entry.find(kPrevention + "1"), std::string::npos) << "a prevention line is traced";
}

TEST_F(Pop3Client, AListingLineThatCannotBeReadIsSkippedAndTheListingReadToItsEnd) {
  for (const char* bad : {"bad", "1", "", "x 5", "1 y", "1  ", " 1 2", "3 -5", "4 12x"}) {
    FakeServer server({Then(Login("+OK\r\n1 120\r\n" + std::string(bad) + "\r\n2 50\r\n.\r\n"),
                            {Expect("QUIT"), Send("+OK\r\n")})});
    auto client = Client(server);
    client->Open();
    ASSERT_EQ(client->MessageList().size(), 2u) << "\"" << bad << "\"";
    EXPECT_EQ(client->MessageList()[0].Size, 120);
    EXPECT_EQ(client->MessageList()[1].Number, 2);
    EXPECT_EQ(client->MessageList()[1].Size, 50);
    // The whole listing was read: the next status line is the answer to QUIT.
    EXPECT_NO_THROW(client->Close()) << "\"" << bad << "\"";
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

TEST_F(Pop3Client, AListingLineMayCarryMoreAfterTheSizeAndSizesPass32Bits) {
  FakeServer server({Then(Login("+OK\r\n1 120 uid-1 extra\r\n2 1099511627776\r\n.\r\n"), kQuit)});
  auto client = Client(server);
  client->Open();
  ASSERT_EQ(client->MessageList().size(), 2u);
  EXPECT_EQ(client->MessageList()[0].Size, 120);
  EXPECT_EQ(client->MessageList()[1].Size, std::int64_t{1} << 40);
}

TEST_F(Pop3Client, ListingsCutOffBeforeTheirEndRaise) {
  for (const char* cut : {"+OK\r\n", "+OK\r\n1 120\r\n", "+OK\r\n1 120\r\n2 3"}) {
    FakeServer server({Then(LoginUpToList(cut), {Hangup()})});
    auto client = Client(server);
    try {
      client->Open();
      ADD_FAILURE() << "a listing cut off after \"" << cut << "\" was taken as complete";
    } catch (const EIncompleteReply& error) {
      EXPECT_NE(std::string(error.what()).find("LIST"), std::string::npos) << error.what();
    }
  }
}

TEST_F(Pop3Client, EmptyMailboxGivesNoSummaries) {
  FakeServer server({Then(Login("+OK 0 messages\r\n.\r\n"), kQuit)});
  auto client = Client(server);
  client->Open();
  EXPECT_TRUE(client->MessageList().empty());
  client->FetchHeaders();
  EXPECT_TRUE(client->Lines.empty());
}

// The answers to TOP 5 down to TOP 1, and the summaries they give, listing order.
const std::vector<std::string> kTopAnswers = {
    // Header names in any letter case.
    "+OK\r\nFROM: shouted@x\r\nsubject: low\r\nFrom:glued@x\r\n\r\nbody\r\n.\r\n",
    "+OK\r\nFrom: first@x\r\nSubject: s\r\nFrom: second@x\r\n\r\nSubject: body line\r\n.\r\n",
    "+OK\r\nFrom: c@x\r\nSubject: third\r\n\r\n.\r\n",
    "-ERR no such message\r\n",
    // A timeout-prevention line before the status is passed over.
    kPrevention + "7\r\n+OK\r\nFrom: A <a@x>\r\n\r\n..dot\r\n.\r\n",
};
const std::vector<std::string> kSummaries = {"A <a@x>", "2", "c@x\athird", "second@x\abody line",
                                             "lued@x\alow"};

TEST_F(Pop3Client, SummariesFollowTheHeaderRulesAskedOneByOneOrAhead) {
  const std::string listing = "+OK\r\n1 10\r\n2 20\r\n3 30\r\n4 40\r\n5 50\r\n.\r\n";
  struct Case {
    std::string name;
    std::string capabilities;  // the answer to CAPA
    bool ahead;                // every TOP arrives before the first answer goes
  };
  const std::vector<Case> cases = {
      {"CAPA refused", "-ERR unknown command\r\n", false},
      {"no PIPELINING", "+OK\r\nTOP\r\nUIDL\r\nPIPELININGX\r\n.\r\n", false},
      {"PIPELINING", "+OK list\r\nUSER\r\nPipelining\r\nSASL PLAIN\r\n.\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read from the last listed message to the first.
    Script exchange = {Expect("CAPA"), Send(c.capabilities)};
    for (int number = 5; number >= 1; --number) {
      exchange.push_back(Expect("TOP " + std::to_string(number) + " 1"));
      if (!c.ahead) exchange.push_back(Send(kTopAnswers[5 - number]));
    }
    if (c.ahead)
      for (const std::string& answer : kTopAnswers) exchange.push_back(Send(answer));
    FakeServer server({Then(Then(Login(listing), exchange), kQuit)});
    auto client = Client(server);
    client->Open();
    client->FetchHeaders();
    EXPECT_EQ(client->Lines, kSummaries);
    EXPECT_EQ(client->MessageList()[2].Subject, "third");
    EXPECT_EQ(client->MessageList()[1].From, "") << "a refused TOP leaves the entry empty";
    client->Close();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

TEST_F(Pop3Client, ManySummariesAskedAheadComeInTheirOrder) {
  constexpr int kMessages = 100;
  std::string listing = "+OK\r\n";
  for (int n = 1; n <= kMessages; ++n) listing += std::to_string(n) + " 10\r\n";
  // A server that answers each command as it reads it, whatever the client sent after it.
  Script exchange = {Expect("CAPA"), Send("+OK\r\nPIPELINING\r\n.\r\n")};
  for (int n = kMessages; n >= 1; --n) {
    exchange.push_back(Expect("TOP " + std::to_string(n) + " 1"));
    exchange.push_back(Send("+OK\r\nFrom: " + std::to_string(n) + "@x\r\n\r\n.\r\n"));
  }
  FakeServer server({Then(Then(Login(listing + ".\r\n"), exchange), kQuit)});
  auto client = Client(server);
  client->Open();
  client->FetchHeaders();
  std::vector<std::string> expected;
  for (int n = 1; n <= kMessages; ++n) expected.push_back(std::to_string(n) + "@x");
  EXPECT_EQ(client->Lines, expected);
  client->Close();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(Pop3Client, ATopReplyCutOffRaisesAndEndsTheSession) {
  const Script capa = {Expect("CAPA"), Send("+OK\r\nPIPELINING\r\n.\r\n")};
  const std::vector<std::pair<std::string, Script>> cases = {
      {"one message", Then(Login("+OK\r\n1 10\r\n.\r\n"),
                           {Expect("TOP 1 1"), Send("+OK\r\nFrom: a@x\r\n"), Hangup()})},
      {"answers due for more asked ahead",
       Then(Then(Login("+OK\r\n1 10\r\n2 10\r\n3 10\r\n.\r\n"), capa),
            {Expect("TOP 3 1"), Expect("TOP 2 1"), Expect("TOP 1 1"),
             Send("+OK\r\nFrom: c@x\r\n\r\n.\r\n+OK\r\nFrom: b@x\r\n"), Hangup()})},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    FakeServer server({script});
    auto client = Client(server);
    client->Open();
    EXPECT_THROW(client->FetchHeaders(), EIncompleteReply);
    EXPECT_TRUE(client->Lines.empty());
    EXPECT_TRUE(client->IsClosed());
  }
}

TEST_F(Pop3Client, RetrKeepsTheLinesAsTransmitted) {
  const std::string reply = kPrevention + "0\r\n+OK\r\n" + "Header: a\r\n" + kPrevention +
                            "1\r\n\r\n..dotted\r\n...\r\n..\r\n" + kPrevention.substr(0, 29) +
                            "\r\nbody\r\nstray\rCR\r\nbare LF\n\r\r\n\nlast\r\n.\r\n";
  // CR is dropped wherever it stands, and LF alone ends a line.
  const std::vector<std::string> expected = {
      "Header: a", "",        "..dotted", "...", "..", kPrevention.substr(0, 29),
      "body",      "strayCR", "bare LF",  "",    "",   "last"};
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < reply.size(); ++cut) every_byte.push_back(cut);
  for (bool byte_by_byte : {false, true}) {
    FakeServer server(
        {Then(Login("+OK\r\n1 10\r\n.\r\n"),
              {Expect("RETR 1"),
               SendInPieces(reply, byte_by_byte ? every_byte : std::vector<std::size_t>{}),
               Expect("DELE 1"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")})});
    auto client = Client(server);
    client->Open();
    client->FetchMessage(1);
    EXPECT_EQ(client->Lines, expected) << (byte_by_byte ? "byte by byte" : "in one piece");
    client->DeleteMessage(1);
    client->Close();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

// The data ends only at the line sent exactly as "." CR LF. A line that is a dot or begins
// with one only once its CRs are dropped, or a dot ended by LF alone, is data, and is passed on
// with a dot in front, as SMTP carries it; lines the server stuffed pass as they came.
TEST_F(Pop3Client, RetrDataEndsOnlyAtTheExactEndLine) {
  struct Case {
    std::string data;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\r\n\r.\r\nb\r\n", {"a", "..", "b"}},
      {"a\r\n.\nb\r\n", {"a", "..", "b"}},
      {"a\r\n.\r\r\nb\r\n", {"a", "..", "b"}},
      {"\r.\r\n+OK 9 octets\r\nforged\r\n", {"..", "+OK 9 octets", "forged"}},
      {"\r.x\r\n\r\r..\r\n", {"..x", "..."}},
      {"..\r\n..x\r\n", {"..", "..x"}},
      {std::string(100000, 'x') + "\r\n\r.\r\n", {std::string(100000, 'x'), ".."}},
  };
  for (const Case& c : cases) {
    const std::string reply = "+OK\r\n" + c.data + ".\r\n";
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < reply.size(); ++cut) every_byte.push_back(cut);
    for (bool byte_by_byte : {false, true}) {
      if (byte_by_byte && reply.size() > 1000) continue;
      SCOPED_TRACE(::testing::PrintToString(c.data.substr(0, 40)) +
                   (byte_by_byte ? " byte by byte" : ""));
      FakeServer server(
          {Then(Login("+OK\r\n1 " + std::to_string(reply.size()) + "\r\n.\r\n"),
                Then({Expect("RETR 1"),
                      SendInPieces(reply, byte_by_byte ? every_byte : std::vector<std::size_t>{}),
                      Expect("DELE 1"), Send("+OK\r\n")},
                     kQuit))});
      auto client = Client(server);
      client->Open();
      client->FetchMessage(1);
      EXPECT_EQ(client->Lines, c.lines);
      client->DeleteMessage(1);
      client->Close();
      server.Wait();
      EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    }
  }
}

// A summary's headers end at the same line; what a header holds beyond what a summary keeps is
// read and dropped, and a From cut short says so.
TEST_F(Pop3Client, SummariesEndOnlyAtTheExactEndLineAndKeepABoundedStart) {
  const std::string long_from(kMaxSummaryField + 100000, 'f');
  FakeServer server(
      {Then(Login("+OK\r\n1 300000\r\n2 300000\r\n.\r\n"),
            Then({Expect("CAPA"), Send("-ERR\r\n"), Expect("TOP 2 1"),
                  Send("+OK\r\nSubject: two\r\n\r.\r\nFrom: <b@x.org>\r\n.\r\n"), Expect("TOP 1 1"),
                  Send("+OK\r\nFrom: " + long_from + "\r\nSubject: " + long_from + "\r\n.\r\n")},
                 kQuit))});
  auto client = Client(server);
  client->Open();
  client->FetchHeaders();
  ASSERT_EQ(client->MessageList().size(), 2u);
  EXPECT_EQ(client->MessageList()[1].From, "<b@x.org>");
  EXPECT_FALSE(client->MessageList()[1].FromCut);
  EXPECT_EQ(client->MessageList()[0].From, long_from.substr(0, kMaxSummaryField));
  EXPECT_TRUE(client->MessageList()[0].FromCut);
  EXPECT_EQ(client->MessageList()[0].Subject, long_from.substr(0, kMaxSummaryField));
  client->Close();
  server.Wait();
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST_F(Pop3Client, AMessageAskedForAheadIsReadByItsFetchWithNothingBetween) {
  FakeServer server({Then(Login("+OK\r\n1 10\r\n2 10\r\n3 5000\r\n.\r\n"),
                          {Expect("RETR 2"), Send("+OK\r\nsecond\r\n.\r\n"), Expect("DELE 1"),
                           Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")})});
  auto client = Client(server);
  client->SetMaxMessageSize(1000);
  client->Open();
  client->AskForMessage(2);
  // Either would read the answer to RETR 2 as its own.
  EXPECT_THROW(client->DeleteMessage(1), std::logic_error);
  EXPECT_THROW(client->FetchMessage(1), std::logic_error);
  client->FetchMessage(2);
  EXPECT_EQ(client->Lines, std::vector<std::string>{"second"});
  client->AskForMessage(3);  // larger than allowed: not asked for, and refused by its fetch
  EXPECT_THROW(client->FetchMessage(3), ELimitExceeded);
  client->DeleteMessage(1);
  client->Close();
  ExpectClean(server, "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nRETR 2\r\nDELE 1\r\nQUIT\r\n");
}

TEST_F(Pop3Client, AMessageCutOffIsNeverTakenAsComplete) {
  const std::string message = "+OK\r\nSubject: x\r\n\r\nline one\r\nline two\r\n.\r\n";
  // Cut after the status line, inside a line, after a whole line, just before ".".
  for (std::size_t cut : {std::size_t{5}, std::size_t{20}, std::size_t{31}, message.size() - 3}) {
    FakeServer server({Then(Login("+OK\r\n1 10\r\n.\r\n"),
                            {Expect("RETR 1"), Send(message.substr(0, cut)), Hangup()})});
    auto client = Client(server);
    client->Open();
    try {
      client->FetchMessage(1);
      ADD_FAILURE() << "a message cut at byte " << cut << " was taken as complete";
    } catch (const EIncompleteReply& error) {
      EXPECT_EQ(std::string(error.what()),
                "Connection ended before the end of the reply to RETR from 127.0.0.1:" +
                    std::to_string(server.port()));
    }
  }
}

TEST_F(Pop3Client, FetchAndDeleteLogInFirstWhenNotConnected) {
  FakeServer server(
      {Then(Login("+OK\r\n1 10\r\n.\r\n"),
            {Expect("RETR 1"), Send("+OK\r\nx\r\n.\r\n"), Expect("QUIT"), Send("+OK\r\n")}),
       Then(Login("+OK\r\n.\r\n"),
            {Expect("DELE 3"), Send("+OK\r\n"), Expect("QUIT"), Send("+OK\r\n")})});
  auto client = Client(server);
  client->FetchMessage(1);
  EXPECT_EQ(client->Lines, std::vector<std::string>{"x"});
  client->Close();
  client->DeleteMessage(3);
  client.reset();
  ExpectClean(server,
              "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nRETR 1\r\nQUIT\r\n"
              "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nDELE 3\r\nQUIT\r\n");
}

TEST_F(Pop3Client, OpenWhileConnectedEndsTheOldSessionFirst) {
  FakeServer server({Then(Login("+OK\r\n1 10\r\n.\r\n"), kQuit),
                     Then(Login("+OK\r\n1 10\r\n2 20\r\n.\r\n"), kQuit)});
  auto client = Client(server);
  client->Open();
  client->Open();
  EXPECT_EQ(client->MessageList().size(), 2u) << "the new session's listing only";
  client.reset();
  ExpectClean(server,
              "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nQUIT\r\n"
              "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nQUIT\r\n");
}

TEST_F(Pop3Client, ARefusedQuitKeepsTheSessionOpen) {
  FakeServer server({Then(Login("+OK\r\n.\r\n"), {Expect("QUIT"), Send("-ERR cannot commit\r\n"),
                                                  Expect("QUIT"), Hangup()})});
  auto client = Client(server);
  client->Open();
  try {
    client->Close();
    FAIL() << "a refused QUIT passed";
  } catch (const EProtocolError& error) {
    EXPECT_EQ(error.ErrorCode, 500);
    EXPECT_STREQ(error.what(), "-ERR cannot commit");
  }
  EXPECT_TRUE(client->Connected());
  EXPECT_NE(client->Socket(), kNoSocket);
  const std::size_t traced = trace_.size();
  client.reset();  // sends QUIT again, meets the closed connection, completes
  EXPECT_EQ(trace_.size(), traced) << "destruction traces nothing";
  ExpectClean(server, "USER joe\r\nPASS secret\r\nLIST\r\nUIDL\r\nQUIT\r\nQUIT\r\n");
}

TEST_F(Pop3Client, TimeoutsNameTheAwaitedReplyAndEndTheSession) {
  struct Case {
    Script script;
    const char* awaited;
  };
  const Case cases[] = {
      {{Stall()}, ""},
      {{Send("+OK\r\n"), Expect("USER joe"), Stall()}, "the reply to USER from "},
      {Then(Login("+OK\r\n1 10\r\n.\r\n"), {Expect("RETR 1"), Send("+OK\r\nhalf a mess"), Stall()}),
       "the reply to RETR from "},
  };
  for (const Case& c : cases) {
    FakeServer server({c.script});
    auto client = Client(server);
    testing::Reconfigure(*client, [&](TConnectionSettings& s) { s.Timeout = 1; });
    try {
      client->FetchMessage(1);
      ADD_FAILURE() << "no timeout while waiting for " << c.awaited;
    } catch (const ETimeoutError& error) {
      EXPECT_EQ(std::string(error.what()), "Timed out after 1 s waiting for " +
                                               std::string(c.awaited) +
                                               "127.0.0.1:" + std::to_string(server.port()));
    }
    EXPECT_TRUE(client->IsClosed());
    const std::string before = server.received();
    // A late reply would be read as the answer to the next command: nothing more goes out.
    EXPECT_THROW(client->DeleteMessage(1), EConnectionEnded) << c.awaited;
    client.reset();
    server.Wait();
    EXPECT_EQ(server.received(), before) << c.awaited;
  }
}

// A stored login or password holding CR, LF or NUL would end its command early and start
// another ("DELE 1") on the server: the command is never sent, the session ends with an error
// that names the command and its stage but not the value, and nothing is deleted.
TEST_F(Pop3Client, ALoginOrPasswordThatWouldBreakItsLineIsNeverSent) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    const char* command;   // the one refused
    std::string received;  // all the server gets
  };
  const Case cases[] = {
      {"LoginWithCrLf", "joe\r\nDELE 1", "secret", "USER", ""},
      {"LoginWithLf", "joe\nDELE 1", "secret", "USER", ""},
      {"LoginWithCr", "joe\rDELE 1", "secret", "USER", ""},
      {"LoginWithNul", std::string("joe\0DELE 1", 10), "secret", "USER", ""},
      {"PasswordWithCrLf", "joe", "secret\r\nDELE 1", "PASS", "USER joe\r\n"},
      {"PasswordWithLf", "joe", "secret\nDELE 1", "PASS", "USER joe\r\n"},
      {"PasswordWithNul", "joe", std::string("secret\0DELE 1", 13), "PASS", "USER joe\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers enough for an injected command to be taken, so that one would show.
    FakeServer server({{Send("+OK ready\r\n+OK user\r\n-ERR refused\r\n")}});
    auto client = Client(server);
    client->SetLogin(c.user, c.password);
    try {
      client->Open();
      ADD_FAILURE() << "the log-in went on";
    } catch (const ETcpIpError& failure) {
      const std::string text = failure.what();
      EXPECT_TRUE(dynamic_cast<const EUnsafeCommand*>(&failure)) << text;
      EXPECT_EQ(text.rfind(std::string(c.command) + " was not sent to 127.0.0.1:", 0), 0u) << text;
      EXPECT_NE(text.find("in the login"), std::string::npos) << text;
      EXPECT_EQ(text.find("DELE"), std::string::npos) << "the value is not shown: " << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_TRUE(client->IsClosed()) << "the session ends";
    EXPECT_FALSE(client->LoginRefused()) << "the server refused nothing";
    client.reset();
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    EXPECT_EQ(server.received(), c.received);
  }
}

}  // namespace
}  // namespace kestrin
