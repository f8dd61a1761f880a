// Whole jobs of OAuth 2.0 accounts between servers no one here wrote: the mailbox on Dovecot,
// whose oauth2 passdb asks the test token service about each token, the destination on Postfix,
// which takes AUTH through that Dovecot. The accounts live in the real store and are read from it
// for every run, as the service does, so that a rotated or newly signed-in refresh token is what
// the next run uses. Each case says what the provider or the server does, and what the run must
// then have delivered, deleted, stored and logged.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_Setup.h"
#include "common/u_SetupKeys.h"
#include "platform/eventlog/eventlog.h"
#include "service/connect/u_AccessToken.h"
#include "service/mail/u_Mail.h"
#include "service/net/net_errors.h"
#include "service/oauth/u_OAuth.h"
#include "tests/service/mail/job_test_support.h"
#include "tests/support/real_servers.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"
#include "tests/support/token_service.h"

namespace kestrin {
namespace {

using testing::DovecotOAuth;
using testing::DovecotServer;
using testing::Entry;
using testing::PostfixServer;
using testing::ScopedTrust;
using testing::TestCertificate;
using testing::TestCertificates;
using testing::TokenService;

// The mailbox and the destination sign in as applications of their own, so that the token
// service counts their refreshes apart and can refuse the tokens of one of them.
constexpr char kMailboxClient[] = "kestrin-mailbox";
constexpr char kDestinationClient[] = "kestrin-destination";
constexpr int kMessages = 3;

// Message n of run `run`: dot lines and 8-bit bytes, which must arrive unchanged.
std::string TestMessage(int run, int n) {
  return "From: alice@example.org\nX-Run: " + std::to_string(run) +
         "\nX-Seq: " + std::to_string(n) + "\nSubject: caf\xe9\n\n.\n..two\n\x80\xfe bytes\n";
}

// What a case does before the run it checks, after a first run that delivered when
// `first_run` is set.
enum class TBefore {
  Nothing,
  ExpireAtTheServer,        // every access token reads expired at introspection
  RefuseRefreshes,          // the provider answers invalid_grant to every refresh
  RevokeDestinationSignIn,  // the destination's refresh token is revoked
  RefuseMailboxTokens,      // the server refuses every token of the mailbox's application
  RefuseDestinationTokens,  // ... of the destination's
};

struct Case {
  const char* name;
  bool first_run;
  // Issued tokens expire this many seconds after they are issued (0: the service's hour).
  int expires_in;
  // The provider answers each refresh with a new refresh token and spends the one it was given.
  bool rotate;
  TBefore before;
  // What the checked run does.
  bool delivers;
  int mailbox_refreshes;
  int destination_refreshes;
  // A text every failure recorded by the checked run contains ("": none recorded), and the
  // class it is recorded under.
  const char* failure;
  const char* failure_class;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class OAuthJobTest : public testing::TempRootTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    KESTRIN_REQUIRE_SERVER(DovecotServer);
    KESTRIN_REQUIRE_SERVER(PostfixServer);
    tokens_.Start(certificate_);
    tokens_.RegisterClient(kMailboxClient);
    tokens_.RegisterClient(kDestinationClient);
    if (GetParam().expires_in) tokens_.SetExpiresIn(GetParam().expires_in);
    tokens_.SetRotateRefreshTokens(GetParam().rotate);
    dovecot_.StartWithOAuth(certificate_, {tokens_.url() + "/introspect", certificates_.ca_file()});
    postfix_.StartWithDovecotAuth(certificate_, dovecot_.auth_socket());
    SaveAccounts();
  }

  // The access tokens are held for the whole process: every case's accounts have keys of their
  // own, never seen by the cases before.
  std::string Key(const char* kind) const {
    return std::string("{OAuthJob.") + kind + "." +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "}";
  }

  // Both accounts signed in at the token service, saved to the store.
  void SaveAccounts() {
    TSetup setup;
    auto destination = TSMTPAccount::Create(Key("destination"));
    destination->Server = "127.0.0.1";
    destination->Port = postfix_.port();
    destination->Security = TSecurity::StartTls;
    destination->EMail = "dest@example.org";
    destination->Login = dovecot_.user();
    SignIn(*destination, kDestinationClient);
    auto mailbox = TPOP3Account::Create(Key("mailbox"));
    mailbox->Server = dovecot_.address();
    mailbox->Port = dovecot_.port();
    mailbox->Security = TSecurity::StartTls;
    mailbox->Login = dovecot_.user();
    mailbox->ForwardTo = destination->Key;
    SignIn(*mailbox, kMailboxClient);
    setup.SMTPAccounts.Add(std::move(destination));
    setup.POP3Accounts.Add(std::move(mailbox));
    setup.Save();
  }

  void SignIn(TMailAccount& account, const char* client) {
    account.Authentication = TAuthentication::OAuth2;
    account.OAuthProvider = TOAuthProvider::Custom;
    account.OAuthAuthorizeUrl = tokens_.url() + "/authorize";
    account.OAuthTokenUrl = tokens_.url() + "/token";
    account.OAuthClientId = client;
    account.OAuthRefreshToken = tokens_.IssueTokens(dovecot_.user(), client).refresh;
  }

  // A new sign-in of the stored account, as the account dialog saves it.
  void SignInAgain(const char* kind, const char* client) {
    TSafeRegistry registry;
    const bool mailbox = std::string(kind) == "mailbox";
    ASSERT_TRUE(registry.OpenKey(
        std::string(mailbox ? kPOP3AccountsKey : kSMTPAccountsKey) + "\\" + Key(kind), false));
    const std::string refresh = tokens_.IssueTokens(dovecot_.user(), client).refresh;
    if (mailbox) {
      TPOP3Account account(Key(kind));
      account.LoadFromRegistry(registry);
      account.OAuthRefreshToken = refresh;
      account.SaveToRegistry(registry);
    } else {
      TSMTPAccount account(Key(kind));
      account.LoadFromRegistry(registry);
      account.OAuthRefreshToken = refresh;
      account.SaveToRegistry(registry);
    }
  }

  // The mailbox filled with this run's messages, then one run of the job on the accounts as
  // the store holds them (copies, as the service's worker has), as the worker drives it.
  void Run(int run) {
    for (int n = 0; n < kMessages; ++n) dovecot_.AddMessage(TestMessage(run, n));
    TSetup setup;
    setup.Load();
    const TPOP3Account* stored_mailbox = setup.POP3Accounts.FindByKey(Key("mailbox"));
    ASSERT_TRUE(stored_mailbox);
    ASSERT_TRUE(stored_mailbox->Destination);
    TPOP3Account mailbox(stored_mailbox->Key);
    mailbox.Assign(*stored_mailbox);
    TSMTPAccount destination(stored_mailbox->Destination->Key);
    destination.Assign(*stored_mailbox->Destination);
    mailbox.Destination = &destination;
    ASSERT_FALSE(mailbox.Disabled);
    ASSERT_FALSE(destination.Disabled);

    TMailTransfer job(&testing::kServiceEvents, testing::Settings(60, true), destination, mailbox);
    job.POP3->SetTrace([this](const std::string& line, TTraceLevel) { trace_.push_back(line); });
    job.Run();
    used_.push_back(mailbox.OAuthRefreshToken);
    used_.push_back(destination.OAuthRefreshToken);
  }

  // The refresh token the store holds for the account of this kind.
  std::string StoredRefreshToken(const char* kind) {
    TSetup setup;
    setup.Load();
    const TMailAccount* account =
        std::string(kind) == "mailbox"
            ? static_cast<const TMailAccount*>(setup.POP3Accounts.FindByKey(Key(kind)))
            : setup.SMTPAccounts.FindByKey(Key(kind));
    return account ? account->OAuthRefreshToken : "(no account)";
  }

  // Whether the stored accounts are still enabled, read as the service reads them.
  void ExpectEnabled() {
    TSetup setup;
    setup.Load();
    for (TPOP3Account& mailbox : setup.POP3Accounts) {
      mailbox.Validate();
      EXPECT_FALSE(mailbox.Disabled) << mailbox.Key;
    }
    for (TSMTPAccount& destination : setup.SMTPAccounts) {
      destination.Validate();
      EXPECT_FALSE(destination.Disabled) << destination.Key;
    }
  }

  // What Postfix delivered, each without our "Received:" line, in the order it took them.
  std::vector<std::string> Delivered() {
    std::vector<std::string> delivered;
    for (const testing::StoredMessage& message : postfix_.Messages()) {
      EXPECT_EQ(message.bytes.rfind("Received: from ", 0), 0u) << message.bytes.substr(0, 200);
      const std::size_t end = message.bytes.find('\n');
      delivered.push_back(end == std::string::npos ? message.bytes : message.bytes.substr(end + 1));
      EXPECT_EQ(message.mail_from, "alice@example.org");
    }
    return delivered;
  }

  // Run `run` went through: every message delivered byte for byte, the mailbox empty.
  void ExpectDelivered(int run) {
    postfix_.AwaitMessages(kMessages);
    std::vector<std::string> expected;
    for (int n = 0; n < kMessages; ++n) expected.push_back(TestMessage(run, n));
    EXPECT_EQ(Delivered(), expected);
    EXPECT_TRUE(dovecot_.Mailbox().empty());
    EXPECT_TRUE(testing::TempFiles().empty());
    EXPECT_FALSE(trace_.empty()) << "the mailbox's session was not traced";
    postfix_.RemoveMessages();
  }

  // Entries written since `first`, none of them a warning or an error.
  void ExpectNoFailureLogged(std::size_t first) {
    const std::vector<Entry> entries = testing::ServiceEntries();
    for (std::size_t n = first; n < entries.size(); ++n)
      EXPECT_EQ(entries[n].type, platform::EVENTLOG_INFORMATION_TYPE) << entries[n];
  }

  // No token in any entry, recorded failure or line of the mailbox's trace: none of the shape
  // the token service gives out ("at-" or "rt-" and 32 random characters), none the accounts held.
  void ExpectNoTokenShown() {
    std::vector<std::string> texts;
    for (const Entry& entry : testing::ServiceEntries()) texts.push_back(entry.text);
    for (const auto& [name, messages] : testing::Failures(Key("mailbox")))
      for (const auto& [message, count] : messages) texts.push_back(message);
    texts.insert(texts.end(), trace_.begin(), trace_.end());
    const std::regex token(R"((at|rt)-[A-Za-z0-9_-]{30})");
    for (const std::string& text : texts) {
      EXPECT_FALSE(std::regex_search(text, token)) << text;
      for (const std::string& used : used_) EXPECT_EQ(text.find(used), std::string::npos) << text;
    }
  }

  // Whether the provider refuses the refresh token of the application for good.
  bool Spent(const std::string& refresh, const char* client) {
    try {
      RefreshAccessToken({.TokenUrl = tokens_.url() + "/token",
                          .ClientId = client,
                          .ClientSecret = "",
                          .RefreshToken = refresh,
                          .Scopes = "",
                          .Login = dovecot_.user(),
                          .Timeout = 30});
      return false;
    } catch (const EOAuthError& error) {
      return error.InvalidGrant;
    }
  }

  TestCertificates certificates_;
  // Dovecot listens on 127.0.0.2, Postfix and the token service on 127.0.0.1.
  TestCertificate certificate_ = certificates_.Issue({"127.0.0.1", "127.0.0.2"});
  // The job's TLS and the token client trust the test authority as a system authority.
  ScopedTrust trust_{certificates_.ca_file()};
  TokenService tokens_;
  DovecotServer dovecot_;
  PostfixServer postfix_;
  std::vector<std::string> trace_;
  // The refresh tokens the runs' accounts held afterwards.
  std::vector<std::string> used_;
};

TEST_P(OAuthJobTest, ARunDeliversWhatItCanAndRecordsWhatItCannot) {
  const Case& c = GetParam();
  const std::string issued_mailbox = StoredRefreshToken("mailbox");
  const std::string issued_destination = StoredRefreshToken("destination");
  if (c.first_run) {
    Run(1);
    ExpectDelivered(1);
    EXPECT_TRUE(testing::Failures(Key("mailbox")).empty());
  }
  if (c.rotate) {
    // Each account's rotated token is in the store, and the one it replaced is spent.
    EXPECT_NE(StoredRefreshToken("mailbox"), issued_mailbox);
    EXPECT_NE(StoredRefreshToken("destination"), issued_destination);
    EXPECT_FALSE(StoredRefreshToken("mailbox").empty());
    EXPECT_TRUE(Spent(issued_mailbox, kMailboxClient));
    EXPECT_TRUE(Spent(issued_destination, kDestinationClient));
    // The next run starts without the access tokens, as a restarted service does: it must
    // refresh with what the store holds.
    TPOP3Account mailbox(Key("mailbox"));
    TSMTPAccount destination(Key("destination"));
    ForgetAccessToken(mailbox);
    ForgetAccessToken(destination);
  }
  switch (c.before) {
    case TBefore::Nothing:
      break;
    case TBefore::ExpireAtTheServer:
      tokens_.ExpireAccessTokens();
      break;
    case TBefore::RefuseRefreshes:
      tokens_.SetRefuseRefreshes(true);
      break;
    case TBefore::RevokeDestinationSignIn:
      tokens_.Revoke(StoredRefreshToken("destination"));
      break;
    case TBefore::RefuseMailboxTokens:
      tokens_.SetInactiveClient(kMailboxClient);
      break;
    case TBefore::RefuseDestinationTokens:
      tokens_.SetInactiveClient(kDestinationClient);
      break;
  }
  const int mailbox_before = tokens_.refreshes(kMailboxClient);
  const int destination_before = tokens_.refreshes(kDestinationClient);
  const std::size_t entries_before = testing::ServiceEntries().size();
  const std::string stored_mailbox = StoredRefreshToken("mailbox");
  const std::string stored_destination = StoredRefreshToken("destination");

  Run(2);

  EXPECT_EQ(tokens_.refreshes(kMailboxClient) - mailbox_before, c.mailbox_refreshes);
  EXPECT_EQ(tokens_.refreshes(kDestinationClient) - destination_before, c.destination_refreshes);
  if (c.delivers) {
    ExpectDelivered(2);
    EXPECT_TRUE(testing::Failures(Key("mailbox")).empty())
        << ::testing::PrintToString(testing::Failures(Key("mailbox")));
    ExpectNoFailureLogged(entries_before);
  } else {
    // Nothing went, nothing was deleted.
    EXPECT_TRUE(postfix_.Messages().empty());
    std::vector<std::string> kept;
    for (int n = 0; n < kMessages; ++n) kept.push_back(TestMessage(2, n));
    EXPECT_EQ(dovecot_.Mailbox(), kept);
    const auto failures = testing::Failures(Key("mailbox"));
    ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
    ASSERT_EQ(failures.count(c.failure_class), 1u) << ::testing::PrintToString(failures);
    for (const auto& [message, count] : failures.at(c.failure_class))
      EXPECT_NE(message.find(c.failure), std::string::npos) << message;
    const std::vector<Entry> entries = testing::ServiceEntries();
    int failed = 0;
    for (std::size_t n = entries_before; n < entries.size(); ++n) {
      if (entries[n].type == platform::EVENTLOG_INFORMATION_TYPE) continue;
      ++failed;
      EXPECT_NE(entries[n].text.find(c.failure), std::string::npos) << entries[n];
    }
    EXPECT_GE(failed, 1);
  }
  // A rotated token is stored by the run that got it; the others stay as they were.
  EXPECT_EQ(StoredRefreshToken("mailbox") != stored_mailbox, c.rotate);
  EXPECT_EQ(StoredRefreshToken("destination") != stored_destination, c.rotate);
  ExpectEnabled();
  ExpectNoTokenShown();
  if (c.delivers) return;

  // The provider or the server takes the accounts again after a new sign-in: the next run
  // delivers, with what the store then holds, the messages the failed run left and its own,
  // each once (a message the failed run had sent would show here twice).
  tokens_.SetRefuseRefreshes(false);
  tokens_.SetInactiveClient("");
  SignInAgain("mailbox", kMailboxClient);
  SignInAgain("destination", kDestinationClient);
  Run(3);
  postfix_.AwaitMessages(2 * kMessages);
  std::vector<std::string> expected;
  for (int run : {2, 3})
    for (int n = 0; n < kMessages; ++n) expected.push_back(TestMessage(run, n));
  EXPECT_EQ(Delivered(), expected);
  EXPECT_TRUE(dovecot_.Mailbox().empty());
  ExpectNoTokenShown();
}

const Case kCases[] = {
    {"ValidTokens", false, 0, false, TBefore::Nothing, true, 1, 1, "", ""},
    // The server no longer takes the token held: refused once, renewed, taken.
    {"AccessTokenExpiredAtTheServer", true, 0, false, TBefore::ExpireAtTheServer, true, 1, 1, "",
     ""},
    // The token held runs out within the margin: renewed before the log-in.
    {"AccessTokenAboutToExpire", true, 30, false, TBefore::Nothing, true, 1, 1, "", ""},
    {"RotatedRefreshToken", true, 0, true, TBefore::Nothing, true, 1, 1, "", ""},
    {"RefreshRefused", false, 0, false, TBefore::RefuseRefreshes, false, 1, 0, "sign in again",
     "EOAuthError"},
    {"DestinationSignInRevoked", false, 0, false, TBefore::RevokeDestinationSignIn, false, 1, 1,
     "sign in again", "EOAuthError"},
    // Dovecot's own refusal text.
    {"MailboxTokensRefused", false, 0, false, TBefore::RefuseMailboxTokens, false, 2, 0,
     "Authentication failed", "ELoginRefused"},
    {"DestinationTokensRefused", false, 0, false, TBefore::RefuseDestinationTokens, false, 1, 2,
     "refused", "EProtocolError"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OAuthJobTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the job waits on the provider's token endpoint, the activity page's state names the
// provider, not the mailbox's server: a provider that accepts the connection and never answers.
class ProviderWaitTest : public testing::TempRootTest {};

TEST_F(ProviderWaitTest, TheStateNamesTheProviderWhileItsTokenEndpointIsAsked) {
  const int silent_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent_fd, 4), 0);
  ASSERT_EQ(::getsockname(silent_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  testing::TestAccounts accounts("{M1}", "pop.mail.example", 995, "127.0.0.1",
                                 testing::ClosedPort());
  accounts.mailbox.Authentication = TAuthentication::OAuth2;
  accounts.mailbox.OAuthClientId = "kestrin-app";
  accounts.mailbox.OAuthRefreshToken = "rt-never-answered";
  accounts.mailbox.OAuthTokenUrl =
      "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/token";
  std::atomic<bool> done{false};
  std::thread job_thread([&] {
    TMailTransfer job(&testing::kServiceEvents, testing::Settings(5), accounts.destination,
                      accounts.mailbox);
    EXPECT_FALSE(job.OpenMailbox());
    done = true;
  });
  TActivity record("{M1}");
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    const std::string state = record.ReadState().Description;
    if (state.find("access token") != std::string::npos) seen = state;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  job_thread.join();
  ::close(silent_fd);
  EXPECT_EQ(seen, "getting an access token for 'joe' from 127.0.0.1");
  EXPECT_EQ(record.ReadState().Description.find("access token"), std::string::npos)
      << "the state goes back to the job's own afterwards";
}

}  // namespace
}  // namespace kestrin
