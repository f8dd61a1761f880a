// The Test of an account: one session with its server as the service would have it, and the
// sentence that tells the user what it found. The window's dialogs and kestrinctl both show it.
//
// ServerNameText(login): "host:port", or the path of a local socket.
// POP3TestText(login): logs in as the service does (the security mode, STLS, the certificate or
//   its fingerprint, USER/PASS or the access token, LIST), logs out and says "Logged in: 12
//   messages, 3.4 MB", or what failed.
// SMTPTestText(login): connects (the TLS handshake when the destination uses TLS from the first
//   byte), greets and logs in, says QUIT and says "Connected: 220 ...", or what failed.
// AccessTokenTestText(account, login): for an OAuth 2.0 account, a new access token for its
//   refresh token into login.AccessToken (AccessTokenFor after ForgetAccessToken: every Test asks
//   the provider; a refresh token the provider rotated lands in `account`, and in the store
//   while the account's key there still holds the one used). Empty when the Test may go on
//   (also for an account that logs in with a password), else the sentence that ends it.
// With a fingerprint and Security None, both Tests end their sentence with " (the stored
//   fingerprint was not checked: a pin needs TLS)".
// TestFailureSentence says "The server refused: ..." only for what a server refused; a server
//   found unusable without a refusal (no login this client speaks) is told in the client's words.
// TestSucceeded(text): whether a sentence of the Tests above is a success ("Logged in",
//   "Connected").
// ByteSizeText(bytes), MailboxSummaryText(messages, bytes, secured), TestFailureSentence(error,
//   server): the sentences' parts. What they quote of a server has its control bytes as
//   visible escapes (platform::EscapeControls).
// Never raise; block for as long as the Timeout in login allows. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "service/connect/u_Connect.h"

namespace kestrin {

std::string ServerNameText(const TServerLogin& login);
std::string ByteSizeText(int64_t bytes);
std::string MailboxSummaryText(std::size_t messages, int64_t bytes, bool secured);
std::string TestFailureSentence(const std::exception& error, const std::string& server);

// refused, when given, receives the SHA-256 fingerprint of a server certificate the session
// refused (not trusted, or not the pinned one), which a user may choose to trust; left empty
// otherwise.
std::string POP3TestText(const TServerLogin& login, std::string* refused = nullptr);
std::string SMTPTestText(const TServerLogin& login, std::string* refused = nullptr);
std::string AccessTokenTestText(TMailAccount& account, TServerLogin& login);
bool TestSucceeded(const std::string& text);

}  // namespace kestrin
