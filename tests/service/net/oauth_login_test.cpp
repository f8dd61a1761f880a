// The OAuth 2.0 log-in of the POP3 and SMTP clients against the scripted server: which mechanism
// is chosen, the exact messages on the wire, the answer to a server's error challenge, a server
// that offers no OAuth log-in, LoginRefused, and that the token shows in no trace and no error.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/net/ip_misc.h"
#include "service/net/pop3.h"
#include "service/net/sasl.h"
#include "service/net/smtp.h"
#include "tests/support/fake_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

using testing::Expect;
using testing::ExpectStart;
using testing::FakeServer;
using testing::Script;
using testing::Send;
using testing::Then;

constexpr char kToken[] = "ya29.a0-Token_of.joe";
// Long enough that no AUTH line holds its message: POP3 takes 255 bytes, SMTP 512.
const std::string kLongToken = "eyJ0eXAiOiJKV1Qi." + std::string(400, 'L');
// The longest token whose XOAUTH2 message for "joe" (180 bytes) still fits POP3's AUTH line:
// "AUTH XOAUTH2 ", 240 base64 characters and CR LF make 255 bytes.
const std::string kFittingToken(157, 'F');
const std::string kOneByteMore(158, 'M');

// An encoder of the test's own, so that the clients' messages are checked against the text
// written out here rather than against their own encoding.
std::string Encoded(const std::string& bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
  return encoded;
}

std::string BearerMessage(std::uint16_t port, const std::string& token) {
  return Encoded("n,a=joe,\1host=127.0.0.1\1port=" + std::to_string(port) + "\1auth=Bearer " +
                 token + "\1\1");
}

std::string XOAuth2Message(const std::string& token) {
  return Encoded("user=joe\1auth=Bearer " + token + "\1\1");
}

// The reason a provider gives in its error challenge, base64-encoded.
const std::string kErrorChallenge =
    Encoded(R"({"status":"invalid_token","schemes":"bearer","scope":"mail"})");

// `text` with "<bearer>", "<xoauth2>" and "<server>" replaced by what they stand for.
std::string Filled(std::string text, const std::string& token, std::uint16_t port) {
  const std::pair<std::string, std::string> fills[] = {
      {"<bearer>", BearerMessage(port, token)},
      {"<xoauth2>", XOAuth2Message(token)},
      {"<server>", "127.0.0.1:" + std::to_string(port)}};
  for (const auto& [mark, fill] : fills)
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), fill);
  return text;
}

// The exception's class and text, or "returned".
std::string Outcome(const std::function<void()>& run) {
  try {
    run();
  } catch (const EProtocolError& error) {
    return std::string("EProtocolError: ") + error.what();
  } catch (const EOutOfStep& error) {
    return std::string("EOutOfStep: ") + error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "returned";
}

struct Case {
  const char* name;
  std::string token;  // empty: the password
  std::string offer;  // POP3: CAPA's answer after "+OK"; SMTP: EHLO's answer
  Script exchange;    // the server's side from the log-in on
  std::string sent;   // what the client sent from the log-in on, with the marks of Filled
  std::string outcome;
  bool refused;                       // LoginRefused afterwards
  std::vector<std::string> commands;  // the command trace from the log-in on (a QUIT sent by
                                      // the destructor is not traced)
};

class OAuthLogin : public testing::TempRootTest {
 protected:
  template <typename Client>
  void Prepare(Client& client, const FakeServer& server, const Case& c) {
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
      s.Timeout = 20;  // a safety net only
    });
    client.SetAccessToken(c.token);
    // Set as a refusal of an earlier session would leave it: the new session starts afresh.
    client.LeaveLoginRefused();
    client.SetTrace([this](const std::string& s, TTraceLevel level) {
      if (level != tlSocket) trace_.push_back(std::to_string(level) + ":" + s);
    });
  }
  // Checks what crossed the wire, the trace and the outcome against the case.
  void Check(FakeServer& server, const Case& c, const std::string& greeting_sent,
             const std::string& outcome, bool refused) {
    // The greeting's command (CAPA, EHLO) is not part of the log-in.
    const std::size_t greeting_commands = greeting_sent.empty() ? 0 : 1;
    server.Wait();
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
    const std::uint16_t port = server.port();
    EXPECT_EQ(server.received(), greeting_sent + Filled(c.sent, c.token, port));
    EXPECT_EQ(outcome, Filled(c.outcome, c.token, port));
    EXPECT_EQ(refused, c.refused);
    std::vector<std::string> commands;
    for (const std::string& entry : trace_)
      if (entry[0] == '0') commands.push_back(entry.substr(2));
    commands.erase(commands.begin(),
                   commands.begin() + std::min(commands.size(), greeting_commands));
    EXPECT_EQ(commands, c.commands);
    if (!c.token.empty()) {
      for (const std::string& secret :
           {c.token, BearerMessage(port, c.token), XOAuth2Message(c.token)}) {
        for (const std::string& entry : trace_)
          EXPECT_EQ(entry.find(secret), std::string::npos) << "traced: " << entry;
        EXPECT_EQ(outcome.find(secret), std::string::npos) << outcome;
      }
    }
    trace_.clear();
  }
  std::vector<std::string> trace_;
};

TEST(SaslMessages, AreWrittenAsTheMechanismsDefineThem) {
  EXPECT_EQ(OAuthBearerResponse("joe", "mail.example.net", 995, "t0k"),
            Encoded("n,a=joe,\1host=mail.example.net\1port=995\1auth=Bearer t0k\1\1"));
  // A login's "," and "=" would end or confuse the header's field.
  EXPECT_EQ(OAuthBearerResponse("a=b,c", "::1", 25, "t"),
            Encoded("n,a=a=3Db=2Cc,\1host=::1\1port=25\1auth=Bearer t\1\1"));
  EXPECT_EQ(XOAuth2Response("joe@example.org", "t0k"),
            Encoded("user=joe@example.org\1auth=Bearer t0k\1\1"));
  EXPECT_EQ(OAuthErrorAnswer(kOAuthBearer), "AQ==");
  EXPECT_EQ(OAuthErrorAnswer(kXOAuth2), "");
  for (const char* bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(Base64(bytes), Encoded(bytes)) << bytes;
}

TEST(SaslExchange, AnswersTheFirstChallengeAndOneErrorChallengeOnly) {
  // "AUTH XOAUTH2 abc" is 16 octets and 18 with its CR LF.
  const struct {
    std::size_t max_line;
    std::vector<std::string> lines;  // the AUTH line, then the answers, as traced
  } cases[] = {
      {18, {"AUTH XOAUTH2 *****", ""}},
      {17, {"AUTH XOAUTH2", "*****", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_line);
    TOAuthExchange exchange({kXOAuth2, "abc"}, c.max_line);
    std::vector<std::string> lines = {exchange.Command().Shown};
    EXPECT_EQ(exchange.Command().Secret, c.max_line == 18) << "the bare AUTH line holds no secret";
    while (const std::optional<TOAuthExchange::TLine> answer = exchange.Answer())
      lines.push_back(answer->Shown);
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(exchange.Answer()) << "a challenge after the error challenge is one too many";
  }
}

TEST_F(OAuthLogin, Pop3) {
  const Script listing = {Expect("LIST"),      Send("+OK\r\n.\r\n"), Expect("UIDL"),
                          Send("-ERR no\r\n"), Expect("QUIT"),       Send("+OK bye\r\n")};
  const std::string listed = "LIST\r\nUIDL\r\nQUIT\r\n";
  const Script quit = {Expect("QUIT"), Send("+OK bye\r\n")};
  const std::string both = "SASL PLAIN XOAUTH2 OAUTHBEARER\r\n";
  const Case cases[] = {
      {"OAUTHBEARER when offered",
       kToken,
       "TOP\r\n" + both,
       Then({ExpectStart("AUTH OAUTHBEARER "), Send("+OK in\r\n")}, listing),
       "AUTH OAUTHBEARER <bearer>\r\n" + listed,
       "returned",
       false,
       {"AUTH OAUTHBEARER *****", "LIST", "UIDL", "QUIT"}},
      {"XOAUTH2 otherwise, offers in any letter case",
       kToken,
       "sasl Plain xoauth2\r\n",
       Then({ExpectStart("AUTH XOAUTH2 "), Send("+OK in\r\n")}, listing),
       "AUTH XOAUTH2 <xoauth2>\r\n" + listed,
       "returned",
       false,
       {"AUTH XOAUTH2 *****", "LIST", "UIDL", "QUIT"}},
      {"a message that just fits the AUTH line",
       kFittingToken,
       "SASL XOAUTH2\r\n",
       Then({ExpectStart("AUTH XOAUTH2 "), Send("+OK in\r\n")}, listing),
       "AUTH XOAUTH2 <xoauth2>\r\n" + listed,
       "returned",
       false,
       {"AUTH XOAUTH2 *****", "LIST", "UIDL", "QUIT"}},
      {"one byte more goes after the empty challenge",
       kOneByteMore,
       "SASL XOAUTH2\r\n",
       Then({Expect("AUTH XOAUTH2"), Send("+ \r\n"), ExpectStart(""), Send("+OK in\r\n")}, listing),
       "AUTH XOAUTH2\r\n<xoauth2>\r\n" + listed,
       "returned",
       false,
       {"AUTH XOAUTH2", "*****", "LIST", "UIDL", "QUIT"}},
      {"a long token after a bare \"+\"",
       kLongToken,
       both,
       Then({Expect("AUTH OAUTHBEARER"), Send("+\r\n"), ExpectStart(""), Send("+OK in\r\n")},
            listing),
       "AUTH OAUTHBEARER\r\n<bearer>\r\n" + listed,
       "returned",
       false,
       {"AUTH OAUTHBEARER", "*****", "LIST", "UIDL", "QUIT"}},
      {"OAUTHBEARER's error challenge answered with ^A",
       kToken,
       both,
       Then({ExpectStart("AUTH OAUTHBEARER "), Send("+ " + kErrorChallenge + "\r\n"),
             Expect("AQ=="), Send("-ERR [AUTH] Authentication failed.\r\n")},
            quit),
       "AUTH OAUTHBEARER <bearer>\r\nAQ==\r\nQUIT\r\n",
       "EProtocolError: -ERR [AUTH] Authentication failed.",
       true,
       {"AUTH OAUTHBEARER *****", "AQ=="}},
      {"XOAUTH2's error challenge answered with an empty line",
       kToken,
       "SASL XOAUTH2\r\n",
       Then({ExpectStart("AUTH XOAUTH2 "), Send("+ " + kErrorChallenge + "\r\n"), Expect(""),
             Send("-ERR [AUTH] Authentication failed.\r\n")},
            quit),
       "AUTH XOAUTH2 <xoauth2>\r\n\r\nQUIT\r\n",
       "EProtocolError: -ERR [AUTH] Authentication failed.",
       true,
       {"AUTH XOAUTH2 *****", ""}},
      {"an error challenge after a message on its own line",
       kLongToken,
       "SASL XOAUTH2\r\n",
       Then({Expect("AUTH XOAUTH2"), Send("+ \r\n"), ExpectStart(""),
             Send("+ " + kErrorChallenge + "\r\n"), Expect(""), Send("-ERR expired\r\n")},
            quit),
       "AUTH XOAUTH2\r\n<xoauth2>\r\n\r\nQUIT\r\n",
       "EProtocolError: -ERR expired",
       true,
       {"AUTH XOAUTH2", "*****", ""}},
      {"refused at once, the reply echoing what it was sent",
       kToken,
       "SASL XOAUTH2\r\n",
       Then({ExpectStart("AUTH XOAUTH2 "),
             Send("-ERR bad AUTH XOAUTH2 " + XOAuth2Message(kToken) + " " + kToken + "\r\n")},
            quit),
       "AUTH XOAUTH2 <xoauth2>\r\nQUIT\r\n",
       "EProtocolError: -ERR bad AUTH XOAUTH2 ***** *****",
       true,
       {"AUTH XOAUTH2 *****"}},
      {"a challenge after the error challenge was answered",
       kToken,
       both,
       {ExpectStart("AUTH OAUTHBEARER "), Send("+ " + kErrorChallenge + "\r\n"), Expect("AQ=="),
        Send("+ more\r\n")},
       "AUTH OAUTHBEARER <bearer>\r\nAQ==\r\n",
       "EOutOfStep: <server> went on challenging AUTH OAUTHBEARER after its error challenge was "
       "answered",
       false,
       {"AUTH OAUTHBEARER *****", "AQ=="}},
      {"no OAuth mechanism offered",
       kToken,
       "SASL PLAIN LOGIN\r\nXOAUTH2\r\n",
       quit,
       "QUIT\r\n",
       "EProtocolError: <server> offers no OAuth login (SASL OAUTHBEARER or XOAUTH2)",
       false,
       {}},
      {"the password refused",
       "",
       "",
       {Expect("USER joe"), Send("+OK\r\n"), Expect("PASS Pa55word"), Send("-ERR [AUTH] no\r\n"),
        Expect("QUIT"), Send("+OK bye\r\n")},
       "USER joe\r\nPASS Pa55word\r\nQUIT\r\n",
       "EProtocolError: -ERR [AUTH] no",
       true,
       {"USER joe", "PASS *****"}},
      {"the password accepted",
       "",
       "",
       Then({Expect("USER joe"), Send("+OK\r\n"), Expect("PASS Pa55word"), Send("+OK\r\n")},
            listing),
       "USER joe\r\nPASS Pa55word\r\n" + listed,
       "returned",
       false,
       {"USER joe", "PASS *****", "LIST", "UIDL", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool with_token = !c.token.empty();
    Script script = {Send("+OK ready\r\n")};
    if (with_token) script = Then(script, {Expect("CAPA"), Send("+OK\r\n" + c.offer + ".\r\n")});
    FakeServer server({Then(script, c.exchange)});
    std::string outcome;
    bool refused = false;
    {
      testing::TTestPop3 client;
      Prepare(client, server, c);
      client.SetLogin("joe", "Pa55word");
      outcome = Outcome([&] {
        client.Open();
        client.Close();
      });
      refused = client.LoginRefused();
    }
    Check(server, c, with_token ? "CAPA\r\n" : "", outcome, refused);
  }
}

TEST_F(OAuthLogin, Smtp) {
  const Script quit = {Expect("QUIT"), Send("221 bye\r\n")};
  const std::string both = "250-AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER\r\n250 SIZE 1000\r\n";
  const std::string refusal = "535 5.7.8 Username and Password not accepted\r\n";
  const Case cases[] = {
      {"OAUTHBEARER when offered",
       kToken,
       both,
       {ExpectStart("AUTH OAUTHBEARER "), Send("235 2.7.0 Accepted\r\n"), Expect("QUIT"),
        Send("221 bye\r\n")},
       "AUTH OAUTHBEARER <bearer>\r\nQUIT\r\n",
       "returned",
       false,
       {"AUTH OAUTHBEARER *****", "QUIT"}},
      {"XOAUTH2 otherwise, offers in any letter case",
       kToken,
       "250 auth login xoauth2\r\n",
       Then({ExpectStart("AUTH XOAUTH2 "), Send("235 ok\r\n")}, quit),
       "AUTH XOAUTH2 <xoauth2>\r\nQUIT\r\n",
       "returned",
       false,
       {"AUTH XOAUTH2 *****", "QUIT"}},
      {"a long token after the empty 334",
       kLongToken,
       both,
       Then({Expect("AUTH OAUTHBEARER"), Send("334 \r\n"), ExpectStart(""), Send("235 ok\r\n")},
            quit),
       "AUTH OAUTHBEARER\r\n<bearer>\r\nQUIT\r\n",
       "returned",
       false,
       {"AUTH OAUTHBEARER", "*****", "QUIT"}},
      {"OAUTHBEARER's error challenge answered with ^A",
       kToken,
       both,
       {ExpectStart("AUTH OAUTHBEARER "), Send("334 " + kErrorChallenge + "\r\n"), Expect("AQ=="),
        Send(refusal)},
       "AUTH OAUTHBEARER <bearer>\r\nAQ==\r\n",
       "EProtocolError: Login as joe to <server> refused: 535 5.7.8 Username and Password not "
       "accepted",
       true,
       {"AUTH OAUTHBEARER *****", "AQ=="}},
      {"XOAUTH2's error challenge answered with an empty line",
       kLongToken,
       "250 AUTH XOAUTH2\r\n",
       {Expect("AUTH XOAUTH2"), Send("334 \r\n"), ExpectStart(""),
        Send("334 " + kErrorChallenge + "\r\n"), Expect(""), Send(refusal)},
       "AUTH XOAUTH2\r\n<xoauth2>\r\n\r\n",
       "EProtocolError: Login as joe to <server> refused: 535 5.7.8 Username and Password not "
       "accepted",
       true,
       {"AUTH XOAUTH2", "*****", ""}},
      {"refused at once, the reply echoing what it was sent",
       kToken,
       "250 AUTH XOAUTH2\r\n",
       {ExpectStart("AUTH XOAUTH2 "),
        Send("501 5.5.4 cannot decode " + XOAuth2Message(kToken) + "\r\n")},
       "AUTH XOAUTH2 <xoauth2>\r\n",
       "EProtocolError: Login as joe to <server> refused: 501 5.5.4 cannot decode *****",
       true,
       {"AUTH XOAUTH2 *****"}},
      {"a challenge after the error challenge was answered",
       kToken,
       both,
       {ExpectStart("AUTH OAUTHBEARER "), Send("334 " + kErrorChallenge + "\r\n"), Expect("AQ=="),
        Send("334 more\r\n")},
       "AUTH OAUTHBEARER <bearer>\r\nAQ==\r\n",
       "EOutOfStep: <server> went on challenging AUTH OAUTHBEARER after its error challenge was "
       "answered",
       false,
       {"AUTH OAUTHBEARER *****", "AQ=="}},
      {"no OAuth mechanism offered",
       kToken,
       "250-AUTH PLAIN LOGIN\r\n250 XOAUTH2\r\n",
       {},
       "",
       "EProtocolError: <server> offers no OAuth login (AUTH OAUTHBEARER or XOAUTH2)",
       false,
       {}},
      {"the password refused",
       "",
       both,
       {Expect("AUTH PLAIN " + Encoded(std::string("\0joe\0Pa55word", 13))), Send(refusal)},
       "AUTH PLAIN " + Encoded(std::string("\0joe\0Pa55word", 13)) + "\r\n",
       "EProtocolError: Login as joe to <server> refused: 535 5.7.8 Username and Password not "
       "accepted",
       true,
       {"AUTH PLAIN *****"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ehlo = "EHLO " + LocalHostName();
    FakeServer server(
        {Then({Send("220 ready\r\n"), Expect(ehlo), Send("250-hi\r\n" + c.offer)}, c.exchange)});
    std::string outcome;
    bool refused = false;
    {
      testing::TTestSMTP client;
      Prepare(client, server, c);
      client.SetLogin("joe", "Pa55word");
      outcome = Outcome([&] {
        client.OpenSession();
        client.Quit();
      });
      refused = client.LoginRefused();
    }
    Check(server, c, ehlo + "\r\n", outcome, refused);
  }
}

}  // namespace
}  // namespace kestrin
