#include "service/ctl/u_CtlSignIn.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "common/u_Setup.h"
#include "platform/control_text.h"
#include "service/connect/u_AccountChecks.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlStore.h"
#include "service/oauth/u_SignInGrant.h"

namespace kestrin {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> Stop{false};

void StopRequested(int) { Stop = true; }

// Ctrl+C and SIGTERM set the stop request while it lives; the handlers before come back after.
class TStopOnSignal {
 public:
  TStopOnSignal() {
    struct sigaction action {};
    action.sa_handler = StopRequested;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &FInterrupt);
    sigaction(SIGTERM, &action, &FTerminate);
  }
  ~TStopOnSignal() {
    sigaction(SIGINT, &FInterrupt, nullptr);
    sigaction(SIGTERM, &FTerminate, nullptr);
  }
  TStopOnSignal(const TStopOnSignal&) = delete;
  TStopOnSignal& operator=(const TStopOnSignal&) = delete;

 private:
  struct sigaction FInterrupt {};
  struct sigaction FTerminate {};
};

// The account of that name: a mailbox, else a destination.
TMailAccount& Account(const TSetup& setup, const std::string& name) {
  TPOP3Account* mailbox = FindMailbox(setup, name);
  TSMTPAccount* destination = FindDestination(setup, name);
  if (mailbox && destination)
    throw ECtlError("Both a mailbox and a destination are named \"" + name +
                    "\": rename one of them to sign in to the other.");
  if (mailbox) return *mailbox;
  if (destination) return *destination;
  throw ECtlError("No mailbox or destination is named \"" + name + "\".");
}

std::string Login(const TMailAccount& account) {
  if (const auto* mailbox = dynamic_cast<const TPOP3Account*>(&account)) return mailbox->Login;
  return static_cast<const TSMTPAccount&>(account).Login;
}

void CheckSignInFields(const TMailAccount& account) {
  if (account.Authentication != TAuthentication::OAuth2)
    throw ECtlError("\"" + account.Name +
                    "\" logs in with a password: give it --auth oauth2 first.");
  const TOAuthCheck check = CheckOAuthFields(
      Login(account), account.OAuthProvider, account.OAuthAuthorizeUrl, account.OAuthTokenUrl,
      account.OAuthClientId, account.OAuthClientSecret, false, true);
  if (check != TOAuthCheck::Ok) throw ECtlError(OAuthCheckText(check));
}

std::string DeviceSignIn(const TSignInClient& client, const std::string& device_url) {
  const TDeviceCode code = RequestDeviceCode(client, device_url);
  // The provider's texts reach the terminal with their control bytes made visible.
  std::cout << "To sign in " << client.Login << ", open "
            << platform::EscapeControls(code.VerificationUri)
            << " on any device and enter the code " << platform::EscapeControls(code.UserCode)
            << ".\n";
  if (!code.VerificationUriComplete.empty())
    std::cout << "(Or open " << platform::EscapeControls(code.VerificationUriComplete)
              << ", which holds the code.)\n";
  std::cout << "Waiting for the sign-in; Ctrl+C cancels it." << std::endl;
  return PollDeviceCode(client, code, Clock::now() + kDeviceSignInWait);
}

std::string BrowserSignIn(const TSignInClient& client) {
  TCodeSignIn sign_in(client);
  std::cout << "To sign in " << client.Login << ", open this address in a browser:\n"
            << sign_in.AuthorizationUrl() << "\n"
            << "A browser on this machine comes back by itself. A browser on another machine ends "
               "on an address that begins with "
            << sign_in.RedirectUri()
            << " (the page does not load there): paste that address here and press Enter.\n"
            << "Waiting for the sign-in; Ctrl+C cancels it." << std::endl;
  const std::string code =
      sign_in.Await(STDIN_FILENO, Clock::now() + kBrowserSignInWait,
                    [](const std::string& note) { std::cout << note << std::endl; });
  return sign_in.Exchange(code);
}

}  // namespace

int SignIn(const std::string& name, const std::string& device_url, bool browser) {
  TCtlStore store;
  TMailAccount& account = Account(store.Edit(), name);
  CheckSignInFields(account);
  const TOAuthEndpoints endpoints = OAuthEndpoints(account);
  const TSignInClient client{.AuthorizeUrl = endpoints.AuthorizeUrl,
                             .TokenUrl = endpoints.TokenUrl,
                             .Scopes = endpoints.Scopes,
                             .ClientId = account.OAuthClientId,
                             .ClientSecret = account.OAuthClientSecret,
                             .Login = Login(account),
                             .Timeout = store.Base().Timeout,
                             .StopRequest = &Stop};
  const std::string device = !device_url.empty() ? device_url
                             : account.OAuthProvider == TOAuthProvider::Microsoft
                                 ? std::string(kMicrosoftDeviceUrl)
                                 : std::string();
  std::string refresh_token;
  try {
    const TStopOnSignal stop_on_signal;
    refresh_token =
        !device.empty() && !browser ? DeviceSignIn(client, device) : BrowserSignIn(client);
  } catch (const EStopped&) {
    std::cout << "Sign-in cancelled: the stored sign-in of \"" << name << "\" is as it was.\n";
    return kSignInCancelled;
  } catch (const EOAuthError& error) {
    throw ECtlError(error.what());
  }
  account.OAuthRefreshToken = refresh_token;
  store.Save();
  std::cout << "Signed in: \"" << name << "\" can log in now.\n";
  return 0;
}

}  // namespace kestrin
