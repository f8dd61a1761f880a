#include "service/ctl/u_CtlAccounts.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "common/u_SetupKeys.h"
#include "service/connect/u_AccountChecks.h"
#include "service/connect/u_Connect.h"
#include "service/connect/u_ServerTest.h"
#include "service/ctl/u_CtlRouting.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlStatus.h"
#include "service/ctl/u_CtlStore.h"

namespace kestrin {

namespace {

using nlohmann::ordered_json;

constexpr std::pair<const char*, TSecurity> kSecurities[] = {
    {"none", TSecurity::None}, {"starttls", TSecurity::StartTls}, {"tls", TSecurity::Tls}};
constexpr std::pair<const char*, TAuthentication> kAuthentications[] = {
    {"password", TAuthentication::Password}, {"oauth2", TAuthentication::OAuth2}};
constexpr std::pair<const char*, TDeliveryProtocol> kProtocols[] = {
    {"smtp", TDeliveryProtocol::Smtp}, {"lmtp", TDeliveryProtocol::Lmtp}};
constexpr std::pair<const char*, TOAuthProvider> kProviders[] = {
    {"microsoft", TOAuthProvider::Microsoft},
    {"google", TOAuthProvider::Google},
    {"custom", TOAuthProvider::Custom}};

template <class TChoice, std::size_t N>
std::string ChoiceName(const std::pair<const char*, TChoice> (&table)[N], TChoice value) {
  for (const auto& [name, choice] : table)
    if (choice == value) return name;
  return std::to_string(static_cast<int>(value));
}

template <class TChoice, std::size_t N>
bool ParseChoice(const std::pair<const char*, TChoice> (&table)[N], const std::string& text,
                 TChoice& value) {
  for (const auto& [name, choice] : table)
    if (text == name) {
      value = choice;
      return true;
    }
  return false;
}

// What add and set take; an option not given leaves its field as it is.
struct TAccountOptions {
  std::string Name;
  std::string NewName, Server, Security, Fingerprint, Login, Auth, Provider, AuthorizeUrl, TokenUrl,
      Scopes, ClientId, EMail, ForwardTo, Protocol, NoticeAddress;
  int Port = 0;
  TKeepOnServer Keep;
  bool HoldRefused = false;
  bool Password = false, PasswordStdin = false, ClientSecret = false, ClientSecretStdin = false;
  TRoutingOptions Routing;
  CLI::App* Command = nullptr;
  bool Given(const char* option) const {
    const CLI::Option* given = Command->get_option_no_throw(option);
    return given && given->count() > 0;
  }
};

// The kind's words, list and dialog check.
template <class T>
struct TKind;

template <>
struct TKind<TSMTPAccount> {
  static constexpr char kWord[] = "destination";
  static constexpr char kCapital[] = "Destination";
  static constexpr const TStandardPorts& kPorts = kSMTPPorts;
  static std::string IncompleteCaption() { return SMTPCheckCaption(TSMTPCheck::Name); }
  static TSMTPAccounts& List(TSetup& setup) { return setup.SMTPAccounts; }
  static TSMTPAccount* Find(const TSetup& setup, const std::string& name) {
    return FindDestination(setup, name);
  }
};

template <>
struct TKind<TPOP3Account> {
  static constexpr char kWord[] = "mailbox";
  static constexpr char kCapital[] = "Mailbox";
  static constexpr const TStandardPorts& kPorts = kPOP3Ports;
  static std::string IncompleteCaption() { return POP3CheckCaption(TPOP3Check::Name); }
  static TPOP3Accounts& List(TSetup& setup) { return setup.POP3Accounts; }
  static TPOP3Account* Find(const TSetup& setup, const std::string& name) {
    return FindMailbox(setup, name);
  }
};

std::string DestinationName(const TSetup& setup, const std::string& key) {
  const TSMTPAccount* destination = setup.SMTPAccounts.FindByKey(key);
  return destination ? destination->Name : std::string();
}

void AddCommonJson(const TMailAccount& account, ordered_json& json) {
  json["name"] = account.Name;
  json["key"] = account.Key;
  json["server"] = account.Server;
  json["port"] = account.Port;
  json["security"] = SecurityName(account.Security);
  json["fingerprint"] = account.Fingerprint;
  json["disabled"] = account.Disabled;
}

void AddOAuthJson(const TMailAccount& account, ordered_json& json) {
  json["authentication"] = AuthenticationName(account.Authentication);
  if (account.Authentication != TAuthentication::OAuth2) return;
  json["provider"] = ProviderName(account.OAuthProvider);
  const TOAuthEndpoints endpoints = OAuthEndpoints(account);
  json["authorize_url"] = endpoints.AuthorizeUrl;
  json["token_url"] = endpoints.TokenUrl;
  json["scopes"] = endpoints.Scopes;
  json["client_id"] = account.OAuthClientId;
  json["client_secret_stored"] = !account.OAuthClientSecret.empty();
  json["signed_in"] = !account.OAuthRefreshToken.empty();
}

// The show text: one "Label: value" line per field of the JSON form.
void PrintFields(const ordered_json& json) {
  for (const auto& [label, value] : json.items())
    std::cout << label << ": " << (value.is_string() ? value.get<std::string>() : value.dump())
              << "\n";
}

void PrintListLine(const TSMTPAccount& destination, const TSetup&) {
  std::cout << destination.Name << "\t";
  if (destination.Protocol != TDeliveryProtocol::Smtp)
    std::cout << ProtocolName(destination.Protocol) << " ";
  std::cout << destination.Server;
  if (!IsSocketPath(destination.Server)) std::cout << ":" << destination.Port;
  std::cout << "\t" << destination.EMail << "\n";
}

void PrintListLine(const TPOP3Account& mailbox, const TSetup& setup) {
  std::cout << mailbox.Name << "\t" << mailbox.Server << ":" << mailbox.Port << "\t-> "
            << DestinationName(setup, mailbox.ForwardTo) << "\n";
}

[[noreturn]] void Refuse(const std::string& caption, const std::string& text) {
  throw ECtlError(caption + ": " + text);
}

void RequireKnown(bool parsed, const std::string& option, const std::string& text) {
  if (!parsed) throw ECtlError("Unknown value for " + option + ": " + text);
}

// The secrets an add or set takes; at most one of them from standard input.
void ReadSecrets(const TAccountOptions& options, const std::string& label, std::string* password,
                 std::string& secret, bool& password_given, bool& secret_given) {
  if (options.PasswordStdin && options.ClientSecretStdin)
    throw ECtlError("Only one secret can come from standard input at a time.");
  if (password && (options.Password || options.PasswordStdin)) {
    *password = ReadSecret("Password for " + label + ": ", options.PasswordStdin);
    password_given = true;
  }
  if (options.ClientSecret || options.ClientSecretStdin) {
    secret = ReadSecret("Client secret for " + label + ": ", options.ClientSecretStdin);
    secret_given = true;
  }
}

// The options given, laid over the account.
template <class T>
void ApplyCommon(const TAccountOptions& options, T& account) {
  if (options.Given("--name")) account.Name = options.NewName;
  if (options.Given("--server")) account.Server = options.Server;
  if (options.Given("--port")) account.Port = options.Port;
  if (options.Given("--security")) {
    TSecurity security = account.Security;
    RequireKnown(ParseSecurity(options.Security, security), "--security", options.Security);
    // As the dialog's security box does: the mode's standard port, unless one was chosen.
    if (!options.Given("--port"))
      account.Port = ProposedPort(TKind<T>::kPorts, account.Security, security, account.Port);
    account.Security = security;
  }
  if (options.Given("--fingerprint")) account.Fingerprint = options.Fingerprint;
  if (options.Given("--login")) account.Login = options.Login;
  const TOAuthProvider was_provider = account.OAuthProvider;
  const std::string was_token_url = account.OAuthTokenUrl, was_client = account.OAuthClientId;
  if (options.Given("--auth")) {
    TAuthentication authentication = account.Authentication;
    RequireKnown(ParseAuthentication(options.Auth, authentication), "--auth", options.Auth);
    account.Authentication = authentication;
  }
  if (options.Given("--provider")) {
    TOAuthProvider provider = account.OAuthProvider;
    RequireKnown(ParseProvider(options.Provider, provider), "--provider", options.Provider);
    account.OAuthProvider = provider;
  }
  if (options.Given("--authorize-url")) account.OAuthAuthorizeUrl = options.AuthorizeUrl;
  if (options.Given("--token-url")) account.OAuthTokenUrl = options.TokenUrl;
  if (options.Given("--scopes")) account.OAuthScopes = options.Scopes;
  if (options.Given("--client-id")) account.OAuthClientId = options.ClientId;
  // A refresh token belongs to one client of one provider, and one not in use is not kept: as
  // the dialogs store it.
  if (account.Authentication != TAuthentication::OAuth2 || account.OAuthProvider != was_provider ||
      account.OAuthTokenUrl != was_token_url || account.OAuthClientId != was_client)
    account.OAuthRefreshToken.clear();
}

void ApplyKind(const TAccountOptions& options, const TSetup&, TSMTPAccount& destination) {
  if (options.Given("--email")) destination.EMail = options.EMail;
  if (options.Given("--protocol")) {
    TDeliveryProtocol protocol = destination.Protocol;
    RequireKnown(ParseProtocol(options.Protocol, protocol), "--protocol", options.Protocol);
    // As the dialog's protocol box does: LMTP's port for SMTP's standard one, unless one was
    // chosen.
    if (!options.Given("--port"))
      destination.Port =
          ProtocolPort(destination.Protocol, protocol, destination.Security, destination.Port);
    destination.Protocol = protocol;
  }
}

// What a mailbox does with what it forwarded.
void ApplyKeep(const TAccountOptions& options, TKeepOnServer& keep) {
  if (options.Given("--leave-on-server")) keep.LeaveOnServer = options.Keep.LeaveOnServer;
  if (options.Given("--delete-after-days")) keep.DeleteAfterDays = options.Keep.DeleteAfterDays;
  if (options.Given("--delete-larger-than")) keep.DeleteLargerThan = options.Keep.DeleteLargerThan;
}

// What becomes of a message refused for good.
void ApplyHold(const TAccountOptions& options, TPOP3Account& mailbox) {
  if (options.Given("--hold-refused")) mailbox.HoldRefused = options.HoldRefused;
  if (options.Given("--notice-address")) mailbox.NoticeAddress = options.NoticeAddress;
}

void ApplyKind(const TAccountOptions& options, const TSetup& setup, TPOP3Account& mailbox) {
  ApplyKeep(options, mailbox.Keep);
  ApplyRoutingOptions(options.Routing, *options.Command, mailbox);
  ApplyHold(options, mailbox);
  if (!options.Given("--forward-to")) return;
  const TSMTPAccount* destination = FindDestination(setup, options.ForwardTo);
  if (!destination) throw ECtlError("No destination is named \"" + options.ForwardTo + "\".");
  mailbox.ForwardTo = destination->Key;
}

// The dialog's OK: its checks in its order, its sentences; an empty password asked about as the
// dialog asks, on the terminal.
void CheckFields(const TSetup&, const TSMTPAccount& destination, bool password_given) {
  const TSMTPCheck check = CheckSMTPFields(destination.Name, destination.EMail, destination.Server,
                                           destination.Login, destination.Password, password_given,
                                           destination.Authentication == TAuthentication::Password);
  if (check == TSMTPCheck::NoPassword ? !AskYesNo(kNoPasswordText) : check != TSMTPCheck::Ok)
    Refuse(SMTPCheckCaption(check), SMTPCheckText(check));
  const TProtocolCheck protocol =
      CheckProtocolServer(destination.Protocol, destination.Server, destination.Security);
  if (protocol != TProtocolCheck::Ok)
    Refuse(SMTPCheckCaption(TSMTPCheck::Server), ProtocolCheckText(protocol, destination.Server));
}

void CheckFields(const TSetup& setup, const TPOP3Account& mailbox, bool password_given) {
  const TPOP3Check check =
      CheckPOP3Fields(mailbox.Name, mailbox.Server, mailbox.Login,
                      setup.SMTPAccounts.FindByKey(mailbox.ForwardTo) != nullptr, mailbox.Password,
                      password_given, mailbox.Authentication == TAuthentication::Password);
  if (check != TPOP3Check::Ok && !(check == TPOP3Check::NoPassword && AskYesNo(kNoPasswordText)))
    Refuse(POP3CheckCaption(check), POP3CheckText(check));
  // The notice address is checked with the fields it follows, as the dialog does.
  if (!NoticeAddressAcceptable(mailbox.NoticeAddress))
    Refuse(kNoticeAddressCaption, kNoticeAddressText);
}

void CheckKeep(const TPOP3Account& mailbox) {
  const TKeepCheck check = CheckKeepFields(mailbox.Keep);
  if (check != TKeepCheck::Ok) Refuse(kKeepCheckCaption, KeepCheckText(check));
}

void CheckKeep(const TSMTPAccount&) {}

void CheckKind(const TSetup&, const TSMTPAccount&) {}
void CheckKind(const TSetup& setup, const TPOP3Account& mailbox) {
  CheckRoutingOptions(setup, mailbox);
}

// A pin that Security None would leave unchecked: asked as the dialogs ask, on the terminal.
void CheckPin(const TMailAccount& account) {
  if (!PinNeedsTls(account.Fingerprint, account.Security)) return;
  if (AskYesNo(std::string(kPinNeedsTlsText) + "\n" + kPinNeedsTlsQuestion)) return;
  Refuse(kPinNeedsTlsCaption, kPinNeedsTlsText);
}

template <class T>
void CheckOAuth(const T& account, bool secret_given) {
  if (account.Authentication != TAuthentication::OAuth2) return;
  const TOAuthCheck check =
      CheckOAuthFields(account.Login, account.OAuthProvider, account.OAuthAuthorizeUrl,
                       account.OAuthTokenUrl, account.OAuthClientId, account.OAuthClientSecret,
                       secret_given, !account.OAuthRefreshToken.empty());
  if (check == TOAuthCheck::Ok) return;
  if (check == TOAuthCheck::NotSignedIn) {
    std::cerr << "Not signed in: the service cannot log in to this account until you sign in "
                 "(kestrinctl sign-in \""
              << account.Name << "\").\n";
    return;
  }
  Refuse(check == TOAuthCheck::SecretTooLong ? kDataTooLong : TKind<T>::IncompleteCaption(),
         OAuthCheckText(check));
}

// The name given must be one account's, and a new or renamed one no other's of the kind.
template <class T>
T& Named(const TSetup& setup, const std::string& name) {
  T* account = TKind<T>::Find(setup, name);
  if (!account)
    throw ECtlError(std::string("No ") + TKind<T>::kWord + " is named \"" + name + "\".");
  return *account;
}

template <class T>
void EnsureUnique(const TSetup& setup, const std::string& name, const T* self) {
  const T* other = TKind<T>::Find(setup, name);
  if (other && other != self)
    throw ECtlError(std::string("A ") + TKind<T>::kWord + " named \"" + name +
                    "\" exists already: names tell accounts apart.");
}

// What ends a line on the wire, or the text of a C string.
constexpr std::string_view kLineBreaking{"\0\r\n", 3};

bool BreaksLine(const std::string& text) {
  return text.find_first_of(kLineBreaking) != std::string::npos;
}

// The fields both kinds have, by the names the options give them.
std::string UnsoundCommon(const TMailAccount& account, const std::string& login,
                          const std::string& password) {
  if (std::any_of(account.Name.begin(), account.Name.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "name";
  const std::pair<const char*, const std::string*> fields[] = {
      {"server", &account.Server},
      {"fingerprint", &account.Fingerprint},
      {"login", &login},
      {"password", &password},
      {"authorize-url", &account.OAuthAuthorizeUrl},
      {"token-url", &account.OAuthTokenUrl},
      {"scopes", &account.OAuthScopes},
      {"client-id", &account.OAuthClientId},
      {"client-secret", &account.OAuthClientSecret},
      {"refresh-token", &account.OAuthRefreshToken}};
  for (const auto& [name, text] : fields)
    if (BreaksLine(*text)) return name;
  return {};
}

void RequireSound(const std::string& field) {
  if (!field.empty())
    throw ECtlError("The " + field +
                    " holds a line break, a NUL byte or (a name) a control character, which no "
                    "server or terminal takes as text: nothing was saved.");
}

template <class T>
void AddOrSet(const TAccountOptions& options, bool adding) {
  TCtlStore store;
  TSetup& setup = store.Edit();
  T* account = nullptr;
  std::unique_ptr<T> created;
  if (adding) {
    EnsureUnique<T>(setup, options.Name, nullptr);
    created = T::Create(NewAccountKey());
    created->Name = options.Name;
    account = created.get();
  } else {
    account = &Named<T>(setup, options.Name);
  }
  ApplyCommon(options, *account);
  ApplyKind(options, setup, *account);
  EnsureUnique<T>(setup, account->Name, account);
  bool password_given = false, secret_given = false;
  ReadSecrets(options, account->Name, &account->Password, account->OAuthClientSecret,
              password_given, secret_given);
  // A new account that logs in with a password asks for it when none was given, as the
  // dialog's empty box would be filled in.
  if (adding && !password_given && account->Authentication == TAuthentication::Password &&
      !account->Login.empty() && !options.PasswordStdin) {
    try {
      account->Password = ReadSecret("Password for " + account->Name + ": ", false);
      password_given = true;
    } catch (const ECtlError&) {
      // No terminal: the check below says what is missing.
    }
  }
  RequireSound(UnsoundField(*account));
  CheckFields(setup, *account, password_given);
  CheckOAuth(*account, secret_given);
  CheckPin(*account);
  CheckKeep(*account);
  CheckKind(setup, *account);
  if (created) TKind<T>::List(setup).Add(std::move(created));
  setup.LinkAccounts();
  store.Save();
  std::cout << TKind<T>::kCapital << " \"" << account->Name << "\" " << (adding ? "added" : "saved")
            << ".\n";
  NoteRestartIfRunning();
}

template <class T>
void Show(const std::string& name, bool json) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  const ordered_json shown = AccountJson(Named<T>(setup, name), setup);
  if (json)
    std::cout << JsonText(shown) << "\n";
  else
    PrintFields(shown);
}

template <class T>
void List(bool json) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  ordered_json all = ordered_json::array();
  for (const T& account : TKind<T>::List(setup)) {
    if (json)
      all.push_back(AccountJson(account, setup));
    else
      PrintListLine(account, setup);
  }
  if (json) std::cout << JsonText(all) << "\n";
}

// The mailboxes that forward to a destination, or route some recipients to it.
std::string Forwarders(const TSetup& setup, const TSMTPAccount& destination) {
  std::string names;
  for (const TPOP3Account& mailbox : setup.POP3Accounts) {
    const bool routed = std::any_of(
        mailbox.Routing.Routes.begin(), mailbox.Routing.Routes.end(),
        [&](const TRoute& route) { return SameAccountKey(route.Destination, destination.Key); });
    if (SameAccountKey(mailbox.ForwardTo, destination.Key) || routed)
      names += (names.empty() ? "\"" : ", \"") + mailbox.Name + "\"";
  }
  return names;
}

template <class T>
void Remove(const std::string& name) {
  TCtlStore store;
  TSetup& setup = store.Edit();
  T& account = Named<T>(setup, name);
  if constexpr (std::is_same_v<T, TSMTPAccount>) {
    if (const std::string users = Forwarders(setup, account); !users.empty())
      throw ECtlError("Destination \"" + name + "\" is where " + users +
                      " forward or route mail to: give them another destination first.");
  }
  TKind<T>::List(setup).Remove(&account);
  setup.LinkAccounts();
  store.Save();
  std::cout << TKind<T>::kCapital << " \"" << name << "\" removed.\n";
  NoteRestartIfRunning();
}

template <class T>
std::string RunTest(T& account, int32_t timeout) {
  TServerLogin login = ServerLogin(account, account.Login, account.Password, timeout);
  std::cout << "Testing " << ServerNameText(login) << "..." << std::endl;
  if (const std::string ended = AccessTokenTestText(account, login); !ended.empty()) return ended;
  if constexpr (std::is_same_v<T, TPOP3Account>) {
    login.LeavesMail = account.Keep.LeaveOnServer;
    return POP3TestText(login);
  } else {
    return SMTPTestText(login);
  }
}

int Test(const std::string& name) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  TPOP3Account* mailbox = FindMailbox(setup, name);
  TSMTPAccount* destination = FindDestination(setup, name);
  if (mailbox && destination)
    throw ECtlError("Both a mailbox and a destination are named \"" + name +
                    "\": rename one of them to test the other.");
  if (!mailbox && !destination)
    throw ECtlError("No mailbox or destination is named \"" + name + "\".");
  const std::string text =
      mailbox ? RunTest(*mailbox, setup.Timeout) : RunTest(*destination, setup.Timeout);
  std::cout << text << "\n";
  return TestSucceeded(text) ? 0 : 1;
}

void AddMailboxOptions(CLI::App& command, TAccountOptions& options) {
  command.add_option("--forward-to", options.ForwardTo, "the destination's name");
  command.add_option("--leave-on-server", options.Keep.LeaveOnServer,
                     "yes or no: keep forwarded messages on the server");
  command
      .add_option("--delete-after-days", options.Keep.DeleteAfterDays,
                  "delete a kept message that many days after it was forwarded (0: never)")
      ->check(CLI::Range(0, kMaxDeleteAfterDays));
  command
      .add_option("--delete-larger-than", options.Keep.DeleteLargerThan,
                  "delete a forwarded message larger than that many KB, kept or not (0: none)")
      ->check(CLI::Range(0, kMaxDeleteLargerThan));
  command.add_option("--hold-refused", options.HoldRefused,
                     "yes: hold a message refused for good (left on the server, one notice); "
                     "no: try it at every pass");
  command.add_option("--notice-address", options.NoticeAddress,
                     "where the notice of a held message goes (empty: the destination's "
                     "address)");
  AddRoutingOptions(command, options.Routing);
}

template <class T>
void AddKindCommands(CLI::App& app) {
  CLI::App* kind =
      app.add_subcommand(TKind<T>::kWord,
                         std::string("add, change, show, list or remove a ") + TKind<T>::kWord)
          ->require_subcommand(1);
  auto options = std::make_shared<TAccountOptions>();
  const auto account_options = [options](CLI::App* command, bool adding) {
    options->Command = command;
    command->add_option("NAME", options->Name, "the account's name")->required();
    if (!adding) command->add_option("--name", options->NewName, "a new name");
    command->add_option("--server", options->Server, "the server's host name");
    command->add_option("--port", options->Port, "the server's port")->check(CLI::Range(1, 65535));
    command->add_option("--security", options->Security, "none, starttls or tls");
    command->add_option("--fingerprint", options->Fingerprint,
                        "the SHA-256 of the one certificate trusted");
    command->add_option("--login", options->Login, "the login");
    command->add_flag("--password", options->Password, "ask for the password (not echoed)");
    command->add_flag("--password-stdin", options->PasswordStdin,
                      "read the password from standard input");
    command->add_option("--auth", options->Auth, "password or oauth2");
    command->add_option("--provider", options->Provider, "microsoft, google or custom");
    command->add_option("--authorize-url", options->AuthorizeUrl, "a custom provider's address");
    command->add_option("--token-url", options->TokenUrl, "a custom provider's token endpoint");
    command->add_option("--scopes", options->Scopes, "a custom provider's scopes");
    command->add_option("--client-id", options->ClientId, "the registered application's id");
    command->add_flag("--client-secret", options->ClientSecret,
                      "ask for the client secret (not echoed)");
    command->add_flag("--client-secret-stdin", options->ClientSecretStdin,
                      "read the client secret from standard input");
    if constexpr (std::is_same_v<T, TSMTPAccount>) {
      command->add_option("--email", options->EMail, "the address mail is delivered to");
      command->add_option("--protocol", options->Protocol,
                          "smtp or lmtp (with lmtp the server may be a socket path)");
    } else {
      AddMailboxOptions(*command, *options);
    }
  };
  CLI::App* add = kind->add_subcommand("add", std::string("adds a ") + TKind<T>::kWord);
  account_options(add, true);
  add->callback([options, add] {
    options->Command = add;
    AddOrSet<T>(*options, true);
  });
  CLI::App* set = kind->add_subcommand("set", "changes the options given, nothing else");
  account_options(set, false);
  set->callback([options, set] {
    options->Command = set;
    AddOrSet<T>(*options, false);
  });
  auto name = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* show = kind->add_subcommand("show", std::string("shows one ") + TKind<T>::kWord);
  show->add_option("NAME", *name, "the account's name")->required();
  show->add_flag("--json", *json, "as JSON");
  show->callback([name, json] { Show<T>(*name, *json); });
  CLI::App* list = kind->add_subcommand("list", std::string("lists every ") + TKind<T>::kWord);
  list->add_flag("--json", *json, "as JSON");
  list->callback([json] { List<T>(*json); });
  CLI::App* remove = kind->add_subcommand("remove", std::string("removes a ") + TKind<T>::kWord);
  remove->add_option("NAME", *name, "the account's name")->required();
  remove->callback([name] { Remove<T>(*name); });
}

}  // namespace

std::string SecurityName(TSecurity security) { return ChoiceName(kSecurities, security); }
std::string AuthenticationName(TAuthentication authentication) {
  return ChoiceName(kAuthentications, authentication);
}
std::string ProviderName(TOAuthProvider provider) { return ChoiceName(kProviders, provider); }
std::string ProtocolName(TDeliveryProtocol protocol) { return ChoiceName(kProtocols, protocol); }
bool ParseProtocol(const std::string& text, TDeliveryProtocol& protocol) {
  return ParseChoice(kProtocols, text, protocol);
}
bool ParseSecurity(const std::string& text, TSecurity& security) {
  return ParseChoice(kSecurities, text, security);
}
bool ParseAuthentication(const std::string& text, TAuthentication& authentication) {
  return ParseChoice(kAuthentications, text, authentication);
}
bool ParseProvider(const std::string& text, TOAuthProvider& provider) {
  return ParseChoice(kProviders, text, provider);
}

ordered_json AccountJson(const TSMTPAccount& destination, const TSetup&) {
  ordered_json json;
  AddCommonJson(destination, json);
  json["email"] = destination.EMail;
  json["login"] = destination.Login;
  json["password_stored"] = !destination.Password.empty();
  AddOAuthJson(destination, json);
  json["protocol"] = ProtocolName(destination.Protocol);
  return json;
}

ordered_json AccountJson(const TPOP3Account& mailbox, const TSetup& setup) {
  ordered_json json;
  AddCommonJson(mailbox, json);
  json["login"] = mailbox.Login;
  json["password_stored"] = !mailbox.Password.empty();
  AddOAuthJson(mailbox, json);
  json["forward_to"] = DestinationName(setup, mailbox.ForwardTo);
  json["paused"] = mailbox.Paused;
  json["leave_on_server"] = mailbox.Keep.LeaveOnServer;
  json["delete_after_days"] = mailbox.Keep.DeleteAfterDays;
  json["delete_larger_than"] = mailbox.Keep.DeleteLargerThan;
  AddRoutingJson(mailbox, setup, json);
  json["hold_refused"] = mailbox.HoldRefused;
  json["notice_address"] = mailbox.NoticeAddress;
  return json;
}

std::string UnsoundField(const TSMTPAccount& destination) {
  if (BreaksLine(destination.EMail)) return "email";
  return UnsoundCommon(destination, destination.Login, destination.Password);
}

std::string UnsoundField(const TPOP3Account& mailbox) {
  if (BreaksLine(mailbox.NoticeAddress)) return "notice-address";
  return UnsoundCommon(mailbox, mailbox.Login, mailbox.Password);
}

std::string JsonText(const ordered_json& json) {
  return json.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

void AddAccountCommands(CLI::App& app, int& exit_code) {
  AddKindCommands<TSMTPAccount>(app);
  AddKindCommands<TPOP3Account>(app);
  AddRouteCommands(*app.get_subcommand("mailbox"));
  auto name = std::make_shared<std::string>();
  CLI::App* test = app.add_subcommand("test", "the Test of a mailbox or destination");
  test->add_option("NAME", *name, "the account's name")->required();
  test->callback([name, &exit_code] { exit_code = Test(*name); });
}

}  // namespace kestrin
