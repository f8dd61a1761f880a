// The access tokens of OAuth 2.0 accounts against the real token service and the real store:
// reuse until shortly before expiry, a rotated refresh token written back at once, a token
// forgotten after a refusal, and accounts asked for by several threads at once.
#include "service/connect/u_AccessToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/u_Registry.h"
#include "common/u_Security.h"
#include "common/u_SetupKeys.h"
#include "service/net/net_errors.h"
#include "tests/support/sync_counter.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_ca.h"
#include "tests/support/token_service.h"

namespace kestrin {
namespace {

using testing::ScopedTrust;
using testing::TestCertificates;
using testing::TokenService;

constexpr char kLogin[] = "joe@example.net";
constexpr char kClient[] = "kestrin-app";
constexpr char kSecret[] = "app-secret-0042";

class AccessTokenTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    service_.Start(authority_.Issue({"127.0.0.1"}));
    service_.RegisterClient(kClient, kSecret);
  }

  // A destination signed in at the token service, stored under a key of its own: the tokens
  // are held for the whole process, and every test's accounts must be new to it.
  std::unique_ptr<TSMTPAccount> SignedInDestination() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto account = TSMTPAccount::Create(std::string("{") + test->test_suite_name() + "." +
                                        test->name() + "." + std::to_string(++accounts_) + "}");
    account->Server = "smtp.example.net";
    account->EMail = "to@example.net";
    account->Login = kLogin;
    account->Authentication = TAuthentication::OAuth2;
    account->OAuthTokenUrl = service_.url() + "/token";
    account->OAuthClientId = kClient;
    account->OAuthClientSecret = kSecret;
    account->OAuthRefreshToken = service_.IssueTokens(kLogin, kClient).refresh;
    return account;
  }

  void Save(const TSMTPAccount& account) {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(std::string(kSMTPAccountsKey) + "\\" + account.Key, true));
    account.SaveToRegistry(registry);
  }

  std::string StoredRefreshToken(const TSMTPAccount& account) {
    TSMTPAccounts list;
    TSafeRegistry registry;
    list.Load(registry, kSMTPAccountsKey);
    const TSMTPAccount* stored = list.FindByKey(account.Key);
    return stored ? stored->OAuthRefreshToken : "(no account)";
  }

  TestCertificates authority_;
  ScopedTrust trust_{authority_.ca_file()};
  TokenService service_;
  int accounts_ = 0;
};

// Whether the token held is handed out again depends on how long it has left: reused while more
// than kAccessTokenMargin (60 s) remains, asked for anew otherwise.
TEST_F(AccessTokenTest, ATokenIsReusedUntilAMinuteBeforeItExpires) {
  struct Case {
    int expires_in;
    bool reused;
  };
  const Case cases[] = {{3600, true}, {120, true}, {60, false}, {30, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("expires_in " + std::to_string(c.expires_in));
    service_.SetExpiresIn(c.expires_in);
    const auto account = SignedInDestination();
    const int before = service_.refreshes();
    const std::string first = AccessTokenFor(*account, kLogin, 30);
    const std::string second = AccessTokenFor(*account, kLogin, 30);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first == second, c.reused);
    EXPECT_EQ(service_.refreshes() - before, c.reused ? 1 : 2);
  }
}

TEST_F(AccessTokenTest, ForgetAccessTokenMakesTheNextCallRefresh) {
  const auto account = SignedInDestination();
  const std::string first = AccessTokenFor(*account, kLogin, 30);
  EXPECT_EQ(AccessTokenFor(*account, kLogin, 30), first);
  ForgetAccessToken(*account);
  const std::string second = AccessTokenFor(*account, kLogin, 30);
  EXPECT_NE(second, first);
  EXPECT_EQ(service_.refreshes(), 2);
  EXPECT_EQ(AccessTokenFor(*account, kLogin, 30), second);
}

TEST_F(AccessTokenTest, ARotatedRefreshTokenIsStoredAtOnceAndCopiesOfTheAccountFollowIt) {
  const auto account = SignedInDestination();
  account->Password = "kept";
  Save(*account);
  // Another thread's copy of the same account, loaded before the rotation.
  TSMTPAccount copy(account->Key);
  copy.Assign(*account);
  const std::string used = account->OAuthRefreshToken;
  service_.SetRotateRefreshTokens(true);

  const std::string access = AccessTokenFor(*account, kLogin, 30);
  EXPECT_NE(account->OAuthRefreshToken, used);
  EXPECT_EQ(StoredRefreshToken(*account), account->OAuthRefreshToken);
  TSMTPAccounts list;
  TSafeRegistry registry;
  list.Load(registry, kSMTPAccountsKey);
  EXPECT_EQ(list.FindByKey(account->Key)->Password, "kept") << "only the refresh token is written";

  EXPECT_EQ(AccessTokenFor(copy, kLogin, 30), access);
  EXPECT_EQ(copy.OAuthRefreshToken, account->OAuthRefreshToken);
  EXPECT_EQ(service_.refreshes(), 1) << "the copy refreshed with a spent token";

  // The next rotation starts from the stored token.
  ForgetAccessToken(*account);
  const auto reloaded = TSMTPAccount::Create(account->Key);
  reloaded->Assign(*account);
  reloaded->OAuthRefreshToken = StoredRefreshToken(*account);
  EXPECT_FALSE(AccessTokenFor(*reloaded, kLogin, 30).empty());
  EXPECT_EQ(StoredRefreshToken(*account), reloaded->OAuthRefreshToken);
}

TEST_F(AccessTokenTest, TheRotatedTokenIsOnDiskWhenTheCallReturns) {
  const auto account = SignedInDestination();
  Save(*account);
  service_.SetRotateRefreshTokens(true);
  testing::SyncCounter counter;
  // The counter sees the connections opened after it: those of a thread started now.
  std::thread([&] { AccessTokenFor(*account, kLogin, 30); }).join();
  EXPECT_GE(counter.syncs(), 1);
  EXPECT_EQ(StoredRefreshToken(*account), account->OAuthRefreshToken);
}

// The service's copy of an account is read at its start; a sign-in saved since, or a token
// another program (the window's Test) rotated, is in the store. The refresh takes the stored
// token, not the copy's, which may be spent, and never writes the copy's over it.
TEST_F(AccessTokenTest, ARefreshTakesTheTokenTheStoreHoldsNowAndNeverWritesOverIt) {
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotated" : "kept");
    const auto account = SignedInDestination();
    const auto signed_in_again = SignedInDestination();
    signed_in_again->Key = account->Key;
    Save(*signed_in_again);
    service_.Revoke(account->OAuthRefreshToken);
    service_.SetRotateRefreshTokens(rotate);

    EXPECT_FALSE(AccessTokenFor(*account, kLogin, 30).empty());
    EXPECT_EQ(StoredRefreshToken(*account), account->OAuthRefreshToken);
    if (rotate)
      EXPECT_NE(account->OAuthRefreshToken, signed_in_again->OAuthRefreshToken);
    else
      EXPECT_EQ(account->OAuthRefreshToken, signed_in_again->OAuthRefreshToken);
  }
}

TEST_F(AccessTokenTest, ThreadsAskingAtOnceMakeOneRefreshAndGetTheSameToken) {
  for (const bool rotate : {false, true}) {
    SCOPED_TRACE(rotate ? "rotating" : "not rotating");
    service_.SetRotateRefreshTokens(rotate);
    const auto account = SignedInDestination();
    Save(*account);
    const int before = service_.refreshes();
    constexpr int kThreads = 6;
    std::vector<std::unique_ptr<TSMTPAccount>> copies;
    for (int i = 0; i < kThreads; ++i) {
      copies.push_back(TSMTPAccount::Create(account->Key));
      copies.back()->Assign(*account);
    }
    std::vector<std::string> tokens(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        tokens[i] = AccessTokenFor(*copies[i], kLogin, 30);
      });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(service_.refreshes() - before, 1);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_FALSE(tokens[i].empty());
      EXPECT_EQ(tokens[i], tokens[0]);
      EXPECT_EQ(copies[i]->OAuthRefreshToken, copies[0]->OAuthRefreshToken);
    }
    EXPECT_EQ(StoredRefreshToken(*account), copies[0]->OAuthRefreshToken);
  }
}

TEST_F(AccessTokenTest, WhatNeedsNoRequestOrCannotHaveATokenAsksNothing) {
  struct Case {
    const char* label;
    void (*arrange)(TSMTPAccount&);
    bool raises;
  };
  const Case cases[] = {
      {"password account", [](TSMTPAccount& a) { a.Authentication = TAuthentication::Password; },
       false},
      {"never signed in", [](TSMTPAccount& a) { a.OAuthRefreshToken.clear(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto account = SignedInDestination();
    c.arrange(*account);
    const int before = service_.refreshes();
    if (c.raises) {
      try {
        AccessTokenFor(*account, kLogin, 30);
        ADD_FAILURE() << "no error";
      } catch (const EOAuthError& error) {
        EXPECT_TRUE(error.InvalidGrant);
        EXPECT_NE(std::string(error.what()).find("sign in again"), std::string::npos)
            << error.what();
      }
    } else {
      EXPECT_EQ(AccessTokenFor(*account, kLogin, 30), "");
    }
    EXPECT_EQ(service_.refreshes(), before);
  }
}

TEST_F(AccessTokenTest, ARefusedRefreshHoldsNothingAndIsAskedAgainNextTime) {
  const auto account = SignedInDestination();
  const std::string first = AccessTokenFor(*account, kLogin, 30);
  ForgetAccessToken(*account);
  service_.SetRefuseRefreshes(true);
  try {
    AccessTokenFor(*account, kLogin, 30);
    ADD_FAILURE() << "no error";
  } catch (const EOAuthError& error) {
    EXPECT_TRUE(error.InvalidGrant);
    EXPECT_EQ(std::string(error.what()).find(account->OAuthRefreshToken), std::string::npos);
  }
  service_.SetRefuseRefreshes(false);
  const std::string again = AccessTokenFor(*account, kLogin, 30);
  EXPECT_FALSE(again.empty());
  EXPECT_NE(again, first);
  EXPECT_EQ(service_.refreshes(), 3);
}

}  // namespace
}  // namespace kestrin
