#include "common/u_Accounts.h"

#include <algorithm>

#include "common/u_Registry.h"
#include "common/u_Security.h"
#include "common/u_SetupKeys.h"

namespace kestrin {

namespace {

std::string SubkeyPath(const std::string& path, const std::string& name) { return path + "\\" + name; }

// The stored form of a login or password: the scrambled bytes as hexadecimal text.
std::string ReadScrambled(TSafeRegistry& registry, const char* name) {
  return UnscrambleText(HexToText(registry.ReadStringDef(name, std::string())));
}

// What a "Security" value of another type than REG_DWORD reads as: no mode has this number.
constexpr int32_t kUnreadableSecurity = -1;

void WriteScrambled(TSafeRegistry& registry, const char* name, const std::string& text) {
  registry.WriteString(name, TextToHex(ScrambleText(text)));
}

// An optional value is stored only when it differs from its default; otherwise it is removed, so
// that no value left from an earlier save outlives the field.
void WriteOptionalString(TSafeRegistry& registry, const char* name, const std::string& text) {
  if (text.empty())
    registry.DeleteValue(name);
  else
    registry.WriteString(name, text);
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

bool IsKnownSecurity(TSecurity security) {
  switch (security) {
    case TSecurity::None:
    case TSecurity::StartTls:
    case TSecurity::Tls:
      return true;
  }
  return false;
}

// --- TMailAccount

TMailAccount::TMailAccount(std::string key, int32_t port)
    : Key(std::move(key)), Port(port), default_port_(port) {}

void TMailAccount::Assign(const TMailAccount& source) {
  Key = source.Key;
  Server = source.Server;
  Port = source.Port;
  Disabled = source.Disabled;
  Name = source.Name;
  Security = source.Security;
  Fingerprint = source.Fingerprint;
}

void TMailAccount::LoadFromRegistry(TSafeRegistry& registry) {
  Server = registry.ReadStringDef(kValServer, std::string());
  Port = registry.ReadIntegerDef(kValPort, default_port_);
  Disabled = registry.ReadBoolDef(kValDisabled, false);
  // Only a "Name" stored with another type takes this default; a missing one reads as empty.
  Name = registry.ReadStringDef(kValName, Server + ":" + std::to_string(Port));
}

void TMailAccount::LoadSecurity(TSafeRegistry& registry) {
  // Missing, the account is plain as it always was; present but not a REG_DWORD, it reads as an
  // unknown mode, which Validate turns into a disabled account rather than a plain one.
  Security = registry.ValueExists(kValSecurity)
                 ? static_cast<TSecurity>(registry.ReadIntegerDef(kValSecurity, kUnreadableSecurity))
                 : TSecurity::None;
  Fingerprint = registry.ReadStringDef(kValFingerprint, std::string());
}

void TMailAccount::SaveSecurity(TSafeRegistry& registry) const {
  if (Security == TSecurity::None)
    registry.DeleteValue(kValSecurity);
  else
    registry.WriteInteger(kValSecurity, static_cast<int32_t>(Security));
  WriteOptionalString(registry, kValFingerprint, Fingerprint);
}

void TMailAccount::SaveToRegistry(TSafeRegistry& registry) const {
  registry.WriteString(kValServer, Server);
  registry.WriteInteger(kValPort, Port);
  registry.WriteBool(kValDisabled, Disabled);
  registry.WriteString(kValName, Name);
}

void TMailAccount::Validate() {
  if (Server.empty() || Port == 0 || !IsKnownSecurity(Security)) Disabled = true;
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
  }
}

void TPOP3Account::LoadFromRegistry(TSafeRegistry& registry) {
  TMailAccount::LoadFromRegistry(registry);
  Login = ReadScrambled(registry, kValLogin);
  Password = ReadScrambled(registry, kValPassword);
  ForwardTo = registry.ReadStringDef(kValForwardTo, std::string());
  LoadSecurity(registry);
}

void TPOP3Account::SaveToRegistry(TSafeRegistry& registry) const {
  TMailAccount::SaveToRegistry(registry);
  WriteScrambled(registry, kValLogin, Login);
  WriteScrambled(registry, kValPassword, Password);
  registry.WriteString(kValForwardTo, ForwardTo);
  SaveSecurity(registry);
}

void TPOP3Account::Validate() {
  TMailAccount::Validate();
  if (Login.empty() || Password.empty() || ForwardTo.empty()) Disabled = true;
}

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
  }
}

void TSMTPAccount::LoadFromRegistry(TSafeRegistry& registry) {
  TMailAccount::LoadFromRegistry(registry);
  EMail = registry.ReadStringDef(kValEMail, std::string());
  LoadSecurity(registry);
  // Missing values read as empty: a destination without them sends no login.
  Login = ReadScrambled(registry, kValLogin);
  Password = ReadScrambled(registry, kValPassword);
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
}

void TSMTPAccount::Validate() {
  TMailAccount::Validate();
  if (EMail.find('@') == std::string::npos) Disabled = true;
}

// --- TAccountList

template <class T>
T* TAccountList<T>::Add(std::unique_ptr<T> account) {
  items_.push_back(std::move(account));
  return items_.back().get();
}

template <class T>
void TAccountList<T>::Delete(int index) {
  items_.at(index);  // raises std::out_of_range for an index outside the list
  items_.erase(items_.begin() + index);
}

template <class T>
void TAccountList<T>::Remove(const TMailAccount* account) {
  std::erase_if(items_, [account](const auto& item) { return item.get() == account; });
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
  for (const auto& account : items_) {
    registry.OpenKey(SubkeyPath(path, account->Key), true);
    account->SaveToRegistry(registry);
    registry.CloseKey();
  }
}

template <class T>
T* TAccountList<T>::FindByKey(const std::string& key) const {
  for (const auto& account : items_)
    if (SameAccountKey(account->Key, key)) return account.get();
  return nullptr;
}

template class TAccountList<TPOP3Account>;
template class TAccountList<TSMTPAccount>;

}  // namespace kestrin
