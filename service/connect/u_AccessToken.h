// The access tokens of OAuth 2.0 accounts, kept for the whole process: each account (its key
// and kind) has one, got from its refresh token (service/oauth/u_OAuth.h) and reused until
// kAccessTokenMargin before it expires.
//
// AccessTokenFor(account, login, timeout, stop, waiting): the access token for the account's
//   refresh token, asked of its provider (OAuthEndpoints) when none is held or the one held is
//   about to expire (`waiting`, when given, is called with the token endpoint's host just
//   before the provider is asked, so the caller can say whom it waits for), with `timeout` seconds
//   for the request (kDefTimeout when not positive) and the calling thread's stop request (nullptr:
//   none; see TTokenRequest); empty for an account that logs in with a password. Before asking, the
//   refresh token the account's key holds now replaces the account's own when they differ (a
//   sign-in saved, or a token another program rotated, since the account was read), unless it is
//   one this process rotated away. When the provider rotates the refresh token, the new one is
//   written at once to the account's key in the store (that value alone, in a commit synced to
//   disk, and only while the key still holds the token that was used, so a newer sign-in saved
//   meanwhile is kept) and put into `account`. A copy of the account that still holds a token
//   rotated away meanwhile (another thread's) is given the new one instead of refreshing with a
//   spent token. Callers for the same account wait for one another, so only one of them asks
//   the provider; other accounts are not held up.
// ForgetAccessToken(account): drops the access token held for the account, so that the next
//   AccessTokenFor refreshes it: for a server that refused it.
//
// AccessTokenFor raises EStopped (a stop request), EOAuthError (the provider unreachable or
// refusing; InvalidGrant when only a new sign-in helps) and ERegistryException (the store refused
// the rotated token; the new token is still in `account` and held). Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/u_Accounts.h"

namespace kestrin {

// How long before its expiry an access token is no longer handed out: time enough for a login
// that starts with it to reach the server.
inline constexpr std::chrono::seconds kAccessTokenMargin{60};

// Called with the token endpoint's host before a request to it.
using TTokenWait = std::function<void(const std::string& provider_host)>;

std::string AccessTokenFor(TMailAccount& account, const std::string& login, int32_t timeout,
                           const std::atomic<bool>* stop = nullptr, const TTokenWait& waiting = {});
void ForgetAccessToken(const TMailAccount& account);

}  // namespace kestrin
