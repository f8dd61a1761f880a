#include "service/connect/u_AccessToken.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/u_Registry.h"
#include "common/u_Security.h"
#include "common/u_SetupKeys.h"
#include "service/net/net_errors.h"
#include "service/oauth/u_OAuth.h"

namespace kestrin {

namespace {

// How many refresh tokens rotated away an account remembers, to recognise a copy of the account
// that still holds one: copies live no longer than a pass, a few rotations cover them.
constexpr std::size_t kRememberedRotations = 4;

// What the process holds for one account; its lock is held while the token is asked for.
struct THeldToken {
  std::mutex Lock;
  // The refresh token the access token was got with, and those rotated away before it.
  std::string RefreshToken;
  std::deque<std::string> Replaced;
  std::string AccessToken;
  std::chrono::steady_clock::time_point ExpiresAt;
};

// The held tokens by account kind and key (letter case folded as keys are); never removed, as
// a process has few accounts.
std::shared_ptr<THeldToken> HeldTokenOf(const TMailAccount& account) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<THeldToken>, TAccountKeyLess> held;
  const std::lock_guard guard(lock);
  std::shared_ptr<THeldToken>& entry =
      held[std::string(account.AccountsKey()) + "\\" + account.Key];
  if (!entry) entry = std::make_shared<THeldToken>();
  return entry;
}

// Writes the account's new refresh token over `used` in its key, in a commit synced to disk;
// nothing when the key is gone or holds another token (a sign-in saved meanwhile).
void StoreRotatedToken(const TMailAccount& account, const std::string& used) {
  TSafeRegistry registry;
  registry.SetLazyWrite(false);
  if (!registry.OpenKey(std::string(account.AccountsKey()) + "\\" + account.Key, false)) return;
  if (UnscrambleLongText(registry.ReadStringDef(kValOAuthRefreshToken, std::string())) == used)
    registry.WriteString(kValOAuthRefreshToken, ScrambleLongText(account.OAuthRefreshToken));
  registry.CloseKey();
}

// The refresh token the account's key holds now; empty when the key or the value is gone.
std::string StoredRefreshToken(const TMailAccount& account) {
  TSafeRegistry registry;
  if (!registry.OpenKey(std::string(account.AccountsKey()) + "\\" + account.Key, false))
    return std::string();
  std::string token =
      UnscrambleLongText(registry.ReadStringDef(kValOAuthRefreshToken, std::string()));
  registry.CloseKey();
  return token;
}

}  // namespace

std::string AccessTokenFor(TMailAccount& account, const std::string& login, int32_t timeout,
                           const std::atomic<bool>* stop, const TTokenWait& waiting) {
  if (account.Authentication != TAuthentication::OAuth2) return std::string();
  const std::shared_ptr<THeldToken> held = HeldTokenOf(account);
  const std::lock_guard guard(held->Lock);
  if (std::find(held->Replaced.begin(), held->Replaced.end(), account.OAuthRefreshToken) !=
      held->Replaced.end())
    account.OAuthRefreshToken = held->RefreshToken;
  if (account.OAuthRefreshToken.empty())
    throw EOAuthError(login + " is not signed in: sign in again in the account's dialog", true);
  if (!held->AccessToken.empty() && held->RefreshToken == account.OAuthRefreshToken &&
      std::chrono::steady_clock::now() + kAccessTokenMargin < held->ExpiresAt)
    return held->AccessToken;

  held->AccessToken.clear();
  // The store may hold a newer token than this copy of the account, which was read when the
  // service started: one the window's sign-in saved, or one another program rotated (a Test).
  // The copy's may be spent by then.
  const std::string stored = StoredRefreshToken(account);
  if (!stored.empty() && stored != account.OAuthRefreshToken &&
      std::find(held->Replaced.begin(), held->Replaced.end(), stored) == held->Replaced.end())
    account.OAuthRefreshToken = stored;
  const TOAuthEndpoints endpoints = OAuthEndpoints(account);
  if (waiting) waiting(EndpointHost(endpoints.TokenUrl));
  const TTokenGrant grant = RefreshAccessToken({.TokenUrl = endpoints.TokenUrl,
                                                .ClientId = account.OAuthClientId,
                                                .ClientSecret = account.OAuthClientSecret,
                                                .RefreshToken = account.OAuthRefreshToken,
                                                .Scopes = endpoints.Scopes,
                                                .Login = login,
                                                .Timeout = timeout > 0 ? timeout : kDefTimeout,
                                                .StopRequest = stop});
  held->AccessToken = grant.AccessToken;
  held->ExpiresAt = grant.ExpiresAt;
  held->RefreshToken = account.OAuthRefreshToken;
  if (!grant.RefreshToken.empty()) {
    const std::string used = account.OAuthRefreshToken;
    held->Replaced.push_back(used);
    if (held->Replaced.size() > kRememberedRotations) held->Replaced.pop_front();
    held->RefreshToken = grant.RefreshToken;
    account.OAuthRefreshToken = grant.RefreshToken;
    StoreRotatedToken(account, used);
  }
  return held->AccessToken;
}

void ForgetAccessToken(const TMailAccount& account) {
  const std::shared_ptr<THeldToken> held = HeldTokenOf(account);
  const std::lock_guard guard(held->Lock);
  held->AccessToken.clear();
}

}  // namespace kestrin
