// kestrinctl sign-in: an OAuth 2.0 account's sign-in from a terminal, stored as the window
// stores one.
//
// SignIn(name, device_url, browser): the mailbox, or else the destination, of that name, which
//   must log in with OAuth 2.0 and pass the dialogs' OAuth 2.0 checks. Where the provider offers
//   the device authorization grant (Microsoft's endpoint, or device_url for another provider)
//   and browser is false: prints the address to open on any device and the code to enter there,
//   and waits for the sign-in, polling as the provider asks. Otherwise the loopback redirect
//   with PKCE: prints the address to open, and takes the redirect at the loopback port (a
//   browser on this machine) or the redirected address pasted on standard input (a browser
//   elsewhere). The refresh token then goes into the account by the merge rule. Waits no longer
//   than kDeviceSignInWait or kBrowserSignInWait. Ctrl+C (SIGINT) or SIGTERM ends the wait and
//   leaves the stored sign-in as it was: returns kSignInCancelled. Returns 0 when signed in.
// kMicrosoftDeviceUrl: Microsoft's device authorization endpoint (Google offers none for mail).
// Raises ECtlError with the provider's refusal in words. Main thread only.
#pragma once

#include <chrono>
#include <string>

namespace kestrin {

inline constexpr char kMicrosoftDeviceUrl[] =
    "https://login.microsoftonline.com/common/oauth2/v2.0/devicecode";
// How long a sign-in may wait for the user: the provider's pages, a second factor, a phone.
inline constexpr std::chrono::minutes kDeviceSignInWait{15};
inline constexpr std::chrono::minutes kBrowserSignInWait{5};
// The exit status of a sign-in ended by Ctrl+C, as a shell reports a SIGINT.
inline constexpr int kSignInCancelled = 130;

int SignIn(const std::string& name, const std::string& device_url, bool browser);

}  // namespace kestrin
