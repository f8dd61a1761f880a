#include "common/u_Accounts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "common/u_Registry.h"
#include "common/u_Security.h"
#include "common/u_SetupKeys.h"

namespace kestrin {

namespace {

std::string SubkeyPath(const std::string& path, const std::string& name) {
  return path + "\\" + name;
}

// A login or password, whole at any length: one scrambled piece as hexadecimal text, as the
// original format stores it, or the pieces of a long one (kestrin-scramble writes either).
std::string ReadScrambled(TSafeRegistry& registry, const char* name) {
  return UnscrambleLongText(registry.ReadStringDef(name, std::string()));
}

// What a "Security", "Authentication" or "OAuthProvider" value of another type than REG_DWORD
// reads as: no choice has this number.
constexpr int32_t kUnreadableChoice = -1;

// A choice stored as a number: its default when missing; present but not a REG_DWORD, a number
// no choice has, which Validate turns into a disabled account rather than the default.
template <class TChoice>
TChoice ReadChoice(TSafeRegistry& registry, const char* name, TChoice def) {
  return registry.ValueExists(name)
             ? static_cast<TChoice>(registry.ReadIntegerDef(name, kUnreadableChoice))
             : def;
}

template <class TChoice>
void WriteChoice(TSafeRegistry& registry, const char* name, TChoice value, TChoice def) {
  if (value == def)
    registry.DeleteValue(name);
  else
    registry.WriteInteger(name, static_cast<int32_t>(value));
}

// A save keeps a long login or password whole (one stored by kestrin-scramble, say), never cut.
void WriteScrambled(TSafeRegistry& registry, const char* name, const std::string& text) {
  registry.WriteString(name, StoredForm(text));
}

// An optional value is stored only when it differs from its default; otherwise it is removed, so
// that no value left from an earlier save outlives the field.
void WriteOptionalString(TSafeRegistry& registry, const char* name, const std::string& text) {
  if (text.empty())
    registry.DeleteValue(name);
  else
    registry.WriteString(name, text);
}

// An optional number whose default is 0, stored in the same way.
void WriteOptionalInteger(TSafeRegistry& registry, const char* name, int32_t value) {
  if (value == 0)
    registry.DeleteValue(name);
  else
    registry.WriteInteger(name, value);
}

// The optional secrets of any length; up to 124 bytes their form is that of a scrambled password.
void WriteOptionalLongScrambled(TSafeRegistry& registry, const char* name,
                                const std::string& text) {
  WriteOptionalString(registry, name, ScrambleLongText(text));
}

std::string ReadLongScrambled(TSafeRegistry& registry, const char* name) {
  return UnscrambleLongText(registry.ReadStringDef(name, std::string()));
}

// A key's character with ASCII letters in upper case, as the store folds its key names.
char FoldKeyChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool SameAccountKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return FoldKeyChar(x) == FoldKeyChar(y); });
}

bool TAccountKeyLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(FoldKeyChar(x)) < static_cast<unsigned char>(FoldKeyChar(y));
  });
}

bool IsKnownProtocol(TDeliveryProtocol protocol) {
  switch (protocol) {
    case TDeliveryProtocol::Smtp:
    case TDeliveryProtocol::Lmtp:
      return true;
  }
  return false;
}

bool IsKnownSecurity(TSecurity security) {
  switch (security) {
    case TSecurity::None:
    case TSecurity::StartTls:
    case TSecurity::Tls:
      return true;
  }
  return false;
}

bool IsKnownAuthentication(TAuthentication authentication) {
  switch (authentication) {
    case TAuthentication::Password:
    case TAuthentication::OAuth2:
      return true;
  }
  return false;
}

bool IsLoopbackHost(std::string_view server) {
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']')
    server = server.substr(1, server.size() - 2);
  const std::string host(server);
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool IsKnownOAuthProvider(TOAuthProvider provider) {
  switch (provider) {
    case TOAuthProvider::Custom:
    case TOAuthProvider::Microsoft:
    case TOAuthProvider::Google:
      return true;
  }
  return false;
}

TOAuthEndpoints OAuthEndpoints(const TMailAccount& account) {
  switch (account.OAuthProvider) {
    case TOAuthProvider::Microsoft:
      return {"https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
              "https://login.microsoftonline.com/common/oauth2/v2.0/token",
              "https://outlook.office.com/POP.AccessAsUser.All "
              "https://outlook.office.com/SMTP.Send offline_access"};
    case TOAuthProvider::Google:
      return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
              "https://mail.google.com/"};
    case TOAuthProvider::Custom:
      break;
  }
  return {account.OAuthAuthorizeUrl, account.OAuthTokenUrl, account.OAuthScopes};
}

// --- TMailAccount

TMailAccount::TMailAccount(std::string key, int32_t port)
    : Key(std::move(key)), Port(port), FDefaultPort(port) {}

void TMailAccount::Assign(const TMailAccount& source) {
  Key = source.Key;
  Server = source.Server;
  Port = source.Port;
  Disabled = source.Disabled;
  Name = source.Name;
  Security = source.Security;
  Fingerprint = source.Fingerprint;
  Authentication = source.Authentication;
  OAuthProvider = source.OAuthProvider;
  OAuthAuthorizeUrl = source.OAuthAuthorizeUrl;
  OAuthTokenUrl = source.OAuthTokenUrl;
  OAuthScopes = source.OAuthScopes;
  OAuthClientId = source.OAuthClientId;
  OAuthClientSecret = source.OAuthClientSecret;
  OAuthRefreshToken = source.OAuthRefreshToken;
}

void TMailAccount::LoadFromRegistry(TSafeRegistry& registry) {
  Server = registry.ReadStringDef(kValServer, std::string());
  Port = registry.ReadIntegerDef(kValPort, FDefaultPort);
  Disabled = registry.ReadBoolDef(kValDisabled, false);
  // Only a "Name" stored with another type takes this default; a missing one reads as empty.
  Name = registry.ReadStringDef(kValName, Server + ":" + std::to_string(Port));
}

void TMailAccount::LoadSecurity(TSafeRegistry& registry) {
  Security = ReadChoice(registry, kValSecurity, TSecurity::None);
  Fingerprint = registry.ReadStringDef(kValFingerprint, std::string());
}

void TMailAccount::SaveSecurity(TSafeRegistry& registry) const {
  WriteChoice(registry, kValSecurity, Security, TSecurity::None);
  WriteOptionalString(registry, kValFingerprint, Fingerprint);
}

void TMailAccount::LoadOAuth(TSafeRegistry& registry) {
  Authentication = ReadChoice(registry, kValAuthentication, TAuthentication::Password);
  OAuthProvider = ReadChoice(registry, kValOAuthProvider, TOAuthProvider::Custom);
  OAuthAuthorizeUrl = registry.ReadStringDef(kValOAuthAuthorizeUrl, std::string());
  OAuthTokenUrl = registry.ReadStringDef(kValOAuthTokenUrl, std::string());
  OAuthScopes = registry.ReadStringDef(kValOAuthScopes, std::string());
  OAuthClientId = registry.ReadStringDef(kValOAuthClientId, std::string());
  OAuthClientSecret = ReadLongScrambled(registry, kValOAuthClientSecret);
  OAuthRefreshToken = ReadLongScrambled(registry, kValOAuthRefreshToken);
}

void TMailAccount::SaveOAuth(TSafeRegistry& registry) const {
  WriteChoice(registry, kValAuthentication, Authentication, TAuthentication::Password);
  WriteChoice(registry, kValOAuthProvider, OAuthProvider, TOAuthProvider::Custom);
  WriteOptionalString(registry, kValOAuthAuthorizeUrl, OAuthAuthorizeUrl);
  WriteOptionalString(registry, kValOAuthTokenUrl, OAuthTokenUrl);
  WriteOptionalString(registry, kValOAuthScopes, OAuthScopes);
  WriteOptionalString(registry, kValOAuthClientId, OAuthClientId);
  WriteOptionalLongScrambled(registry, kValOAuthClientSecret, OAuthClientSecret);
  WriteOptionalLongScrambled(registry, kValOAuthRefreshToken, OAuthRefreshToken);
}

void TMailAccount::SaveToRegistry(TSafeRegistry& registry) const {
  registry.WriteString(kValServer, Server);
  registry.WriteInteger(kValPort, Port);
  registry.WriteBool(kValDisabled, Disabled);
  registry.WriteString(kValName, Name);
}

void TMailAccount::Validate() {
  if (Server.empty() || Port == 0 || !IsKnownSecurity(Security) ||
      !IsKnownAuthentication(Authentication))
    Disabled = true;
  // Without these no access token can be had; an unknown provider's endpoints are not guessed.
  if (Authentication == TAuthentication::OAuth2 &&
      (!IsKnownOAuthProvider(OAuthProvider) || OAuthEndpoints(*this).TokenUrl.empty() ||
       OAuthClientId.empty() || OAuthRefreshToken.empty()))
    Disabled = true;
  if (Authentication == TAuthentication::OAuth2 && Security == TSecurity::None &&
      !IsLoopbackHost(Server))
    Disabled = true;
}

// --- TPOP3Account

std::unique_ptr<TPOP3Account> TPOP3Account::Create(const std::string& key) {
  return std::make_unique<TPOP3Account>(key);
}

TPOP3Account::TPOP3Account(std::string key) : TMailAccount(std::move(key), kDefaultPort) {}

void TPOP3Account::Assign(const TMailAccount& source) {
  TMailAccount::Assign(source);
  if (const auto* mailbox = dynamic_cast<const TPOP3Account*>(&source)) {
    Login = mailbox->Login;
    Password = mailbox->Password;
    ForwardTo = mailbox->ForwardTo;
    Paused = mailbox->Paused;
    Keep = mailbox->Keep;
    Routing = mailbox->Routing;
    HoldRefused = mailbox->HoldRefused;
    NoticeAddress = mailbox->NoticeAddress;
  }
}

void TPOP3Account::LoadFromRegistry(TSafeRegistry& registry) {
  TMailAccount::LoadFromRegistry(registry);
  Login = ReadScrambled(registry, kValLogin);
  Password = ReadScrambled(registry, kValPassword);
  ForwardTo = registry.ReadStringDef(kValForwardTo, std::string());
  LoadSecurity(registry);
  LoadOAuth(registry);
  Paused = registry.ReadBoolDef(kValPaused, false);
  LoadKeep(registry);
  LoadHold(registry);
  LoadRouting(registry, Routing);
}

void TPOP3Account::SaveToRegistry(TSafeRegistry& registry) const {
  TMailAccount::SaveToRegistry(registry);
  WriteScrambled(registry, kValLogin, Login);
  WriteScrambled(registry, kValPassword, Password);
  registry.WriteString(kValForwardTo, ForwardTo);
  SaveSecurity(registry);
  SaveOAuth(registry);
  if (Paused)
    registry.WriteBool(kValPaused, true);
  else
    registry.DeleteValue(kValPaused);
  SaveKeep(registry);
  SaveHold(registry);
  SaveRouting(registry, Routing);
}

void TPOP3Account::LoadKeep(TSafeRegistry& registry) {
  Keep.LeaveOnServer = registry.ReadBoolDef(kValLeaveOnServer, false);
  // A negative count means nothing a user could have set: it reads as the default.
  Keep.DeleteAfterDays = std::max(0, registry.ReadIntegerDef(kValDeleteAfterDays, 0));
  Keep.DeleteLargerThan = std::max(0, registry.ReadIntegerDef(kValDeleteLargerThan, 0));
}

void TPOP3Account::SaveKeep(TSafeRegistry& registry) const {
  WriteOptionalInteger(registry, kValLeaveOnServer, Keep.LeaveOnServer ? 1 : 0);
  WriteOptionalInteger(registry, kValDeleteAfterDays, Keep.DeleteAfterDays);
  WriteOptionalInteger(registry, kValDeleteLargerThan, Keep.DeleteLargerThan);
}

void TPOP3Account::LoadHold(TSafeRegistry& registry) {
  HoldRefused = registry.ReadBoolDef(kValHoldRefused, kDefHoldRefused);
  NoticeAddress = registry.ReadStringDef(kValNoticeAddress, std::string());
}

void TPOP3Account::SaveHold(TSafeRegistry& registry) const {
  if (HoldRefused != kDefHoldRefused)
    registry.WriteBool(kValHoldRefused, HoldRefused);
  else
    registry.DeleteValue(kValHoldRefused);
  if (!NoticeAddress.empty())
    registry.WriteString(kValNoticeAddress, NoticeAddress);
  else
    registry.DeleteValue(kValNoticeAddress);
}

void TPOP3Account::Validate() {
  TMailAccount::Validate();
  // With OAuth 2.0 the access token takes the password's place.
  if (Login.empty() || ForwardTo.empty() ||
      (Authentication == TAuthentication::Password && Password.empty()))
    Disabled = true;
}

const char* TPOP3Account::AccountsKey() const { return kPOP3AccountsKey; }

// --- TSMTPAccount

std::unique_ptr<TSMTPAccount> TSMTPAccount::Create(const std::string& key) {
  return std::make_unique<TSMTPAccount>(key);
}

TSMTPAccount::TSMTPAccount(std::string key) : TMailAccount(std::move(key), kDefaultPort) {}

void TSMTPAccount::Assign(const TMailAccount& source) {
  TMailAccount::Assign(source);
  if (const auto* destination = dynamic_cast<const TSMTPAccount*>(&source)) {
    EMail = destination->EMail;
    Login = destination->Login;
    Password = destination->Password;
    Protocol = destination->Protocol;
  }
}

void TSMTPAccount::LoadFromRegistry(TSafeRegistry& registry) {
  TMailAccount::LoadFromRegistry(registry);
  EMail = registry.ReadStringDef(kValEMail, std::string());
  LoadSecurity(registry);
  // Missing values read as empty: a destination without them sends no login.
  Login = ReadScrambled(registry, kValLogin);
  Password = ReadScrambled(registry, kValPassword);
  LoadOAuth(registry);
  LoadProtocol(registry);
}

void TSMTPAccount::SaveToRegistry(TSafeRegistry& registry) const {
  TMailAccount::SaveToRegistry(registry);
  registry.WriteString(kValEMail, EMail);
  SaveSecurity(registry);
  if (Login.empty() && Password.empty()) {
    registry.DeleteValue(kValLogin);
    registry.DeleteValue(kValPassword);
  } else {
    WriteScrambled(registry, kValLogin, Login);
    WriteScrambled(registry, kValPassword, Password);
  }
  SaveOAuth(registry);
  SaveProtocol(registry);
}

void TSMTPAccount::LoadProtocol(TSafeRegistry& registry) {
  Protocol = ReadChoice(registry, kValProtocol, TDeliveryProtocol::Smtp);
}

void TSMTPAccount::SaveProtocol(TSafeRegistry& registry) const {
  WriteChoice(registry, kValProtocol, Protocol, TDeliveryProtocol::Smtp);
}

void TSMTPAccount::Validate() {
  TMailAccount::Validate();
  // An access token is always presented with the login it was issued for.
  // An unknown protocol is not guessed: SMTP to an LMTP server would lose the recipients'
  // answers.
  if (EMail.find('@') == std::string::npos ||
      (Authentication == TAuthentication::OAuth2 && Login.empty()) || !IsKnownProtocol(Protocol))
    Disabled = true;
}

const char* TSMTPAccount::AccountsKey() const { return kSMTPAccountsKey; }

// --- TAccountList

template <class T>
T* TAccountList<T>::Add(std::unique_ptr<T> account) {
  FItems.push_back(std::move(account));
  return FItems.back().get();
}

template <class T>
void TAccountList<T>::Delete(int index) {
  FItems.at(index);  // raises std::out_of_range for an index outside the list
  FItems.erase(FItems.begin() + index);
}

template <class T>
void TAccountList<T>::Remove(const TMailAccount* account) {
  std::erase_if(FItems, [account](const auto& item) { return item.get() == account; });
}

template <class T>
void TAccountList<T>::Load(TSafeRegistry& registry, const std::string& path) {
  registry.OpenKeyReadOnly(path);
  const std::vector<std::string> names = registry.GetKeyNames();
  registry.CloseKey();
  for (const std::string& name : names) {
    if (!registry.OpenKeyReadOnly(SubkeyPath(path, name))) continue;
    std::unique_ptr<T> account = T::Create(name);
    account->LoadFromRegistry(registry);
    account->Validate();
    Add(std::move(account));
    registry.CloseKey();
  }
}

template <class T>
void TAccountList<T>::Save(TSafeRegistry& registry, const std::string& path) const {
  registry.OpenKey(path, true);
  const std::vector<std::string> names = registry.GetKeyNames();
  registry.CloseKey();
  for (const std::string& name : names) registry.DeleteKey(SubkeyPath(path, name));
  for (const auto& account : FItems) {
    registry.OpenKey(SubkeyPath(path, account->Key), true);
    account->SaveToRegistry(registry);
    registry.CloseKey();
  }
}

template <class T>
T* TAccountList<T>::FindByKey(const std::string& key) const {
  for (const auto& account : FItems)
    if (SameAccountKey(account->Key, key)) return account.get();
  return nullptr;
}

template class TAccountList<TPOP3Account>;
template class TAccountList<TSMTPAccount>;

std::string ServerHost(std::string_view server) {
  if (server.size() >= 2 && server.front() == '[' && server.back() == ']')
    server = server.substr(1, server.size() - 2);
  if (server.size() > 1 && server.back() == '.') server.remove_suffix(1);
  std::string host(server);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool SameRemoteMailbox(const TPOP3Account& a, const TPOP3Account& b) {
  return a.Port == b.Port && a.Login == b.Login && ServerHost(a.Server) == ServerHost(b.Server);
}

}  // namespace kestrin
