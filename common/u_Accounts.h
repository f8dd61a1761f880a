// Mail accounts and the lists that own them.
//
// TMailAccount: what every account has (Key, Name, Server, Port, Disabled), and how its server
//   is reached: Security (plain, STARTTLS or TLS from the first byte) and Fingerprint (the
//   SHA-256 of the one certificate trusted instead of the authorities; empty: the authorities).
//   How it logs in: Authentication (a password, or OAuth 2.0 with an access token got from the
//   refresh token) and, for OAuth 2.0, OAuthProvider (a preset's endpoints, or the custom
//   OAuthAuthorizeUrl, OAuthTokenUrl and OAuthScopes), OAuthClientId, OAuthClientSecret (only
//   where the application's registration has one) and OAuthRefreshToken (from the last sign-in;
//   plain in memory, scrambled in pieces in the store, never shown). OAuthEndpoints(account)
//   gives the endpoints in force.
//   TPOP3Account, a source mailbox: Login, Password (plain in memory, scrambled in the store),
//     ForwardTo (the Key of its destination), Paused (set by the user: the service leaves the
//     mailbox alone; optional in the store, after the OAuth values), HoldRefused and
//     NoticeAddress (what becomes of a message that can never go: tried at every pass, or held
//     with one notice to NoticeAddress, empty for the destination's own address; optional, after
//     Paused), Routing (routing by recipient, u_Routing.h; optional in the store, last),
//     Destination (set by TSetup::LinkAccounts; not owned, not stored, not copied), and
//     Keep: whether forwarded messages are left on the server (LeaveOnServer), deleted
//     DeleteAfterDays days after they were forwarded (0 never) and deleted all the same when
//     larger than DeleteLargerThan KB (0 no limit); optional in the store, after Paused.
//   TSMTPAccount, a destination: EMail, and Login and Password (stored like a mailbox's) when
//     its server wants a login; an empty Login means none is sent. Protocol: SMTP, or LMTP to a
//     local delivery agent (optional in the store, after the OAuth values; an unknown number
//     disables the account).
//   Create(key): a new account of the class (Port 110 for a mailbox, 25 for a destination).
//   LoadFromRegistry(reg) / SaveToRegistry(reg): the fields from / into the open key, in the
//     order Server, Port, Disabled, Name, then Login, Password, ForwardTo or E-mail, then the
//     optional Security, Fingerprint (and a destination's Login, Password), then the optional
//     OAuth values. An optional value is written only when it differs from its default and
//     removed otherwise, so an account that uses none is stored exactly as one saved before they
//     existed, and a missing one reads as its default: plain, no fingerprint, no login, password.
//   Validate(): sets Disabled when a transfer lacks something it needs (with OAuth 2.0: the
//     login, client id, refresh token and a custom provider's token endpoint instead of the
//     password), or when Security, Authentication or an OAuth 2.0 account's OAuthProvider holds
//     a number this program does not know (guessing could send a secret where it does not
//     belong), or for OAuth 2.0 with Security None to a server off loopback (IsLoopbackHost: the
//     access token would cross the network in the clear); never clears it.
//   AccountsKey(): where accounts of the kind are stored (kPOP3AccountsKey, kSMTPAccountsKey).
//   Assign(source): copies Key, Server, Port, Disabled, Name, Security, Fingerprint and the
//     Authentication and OAuth fields from any account, and the fields of its own kind only from
//     an account of the same kind.
// TAccountList<T>: an ordered list that owns accounts of one kind T (TPOP3Account or
//   TSMTPAccount) and hands them out as that kind; a range-for over it yields T&.
//   Load(reg, path) appends the accounts stored under path; Save(reg, path) replaces everything
//   under path with the list's accounts (not atomic: a failure leaves what was written so far);
//   FindByKey(key) finds the first account whose key is the same (SameAccountKey).
// TPOP3Accounts / TSMTPAccounts: the two lists a configuration holds.
// SameAccountKey(a, b) / TAccountKeyLess: keys name the same account whatever their letter case,
//   as the store's key names do (ASCII letters folded); every comparison of keys, and every set
//   and map of keys, goes through these.
// SameRemoteMailbox(a, b): two mailbox accounts name one remote mailbox: the same server, port
//   and login, the server compared as a user would (its host name without regard to letter case,
//   a final dot and the brackets of an address literal left aside); the login compared exactly,
//   as servers may tell case apart. The service works such a mailbox once; the window refuses a
//   second account for it.
// ServerHost(server): the server's name as a user means it, as SameRemoteMailbox compares it:
//   lower case, without a final dot or the brackets of an address literal ("[::1]" is "::1",
//   "Pop.Example.NET." is "pop.example.net").
// SaveToRegistry and Save raise ERegistryException when the store refuses a write; loading never
// fails. Accounts and lists belong to one thread at a time.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/u_Routing.h"

namespace kestrin {

class TSafeRegistry;
class TSMTPAccount;

// How an account's server is reached; the numbers are the stored "Security" values.
enum class TSecurity : int32_t {
  None = 0,      // plain text, as every account was before the others existed
  StartTls = 1,  // plain connect, then POP3 STLS or SMTP STARTTLS before anything else
  Tls = 2,       // TLS from the first byte (POP3S, SMTP submission over TLS)
};

// How an account logs in; the numbers are the stored "Authentication" values.
enum class TAuthentication : int32_t { Password = 0, OAuth2 = 1 };

// What a destination's server speaks; the numbers are the stored "Protocol" values.
enum class TDeliveryProtocol : int32_t {
  Smtp = 0,  // as every destination did before LMTP
  Lmtp = 1,  // a local delivery agent: its answer to a message's end comes once per recipient
};

// Whose OAuth 2.0 endpoints an account uses; the numbers are the stored "OAuthProvider" values.
enum class TOAuthProvider : int32_t { Custom = 0, Microsoft = 1, Google = 2 };

// An OAuth 2.0 provider's endpoints (https URLs) and the space-separated scopes asked for.
struct TOAuthEndpoints {
  std::string AuthorizeUrl, TokenUrl, Scopes;
};

bool SameAccountKey(std::string_view a, std::string_view b);

// Orders keys as SameAccountKey compares them, for sets and maps of account keys.
struct TAccountKeyLess {
  bool operator()(std::string_view a, std::string_view b) const;
};

// Whether a stored "Security" value names one of the modes above.
bool IsKnownSecurity(TSecurity security);
// Whether a stored "Protocol" value names one of the protocols above.
bool IsKnownProtocol(TDeliveryProtocol protocol);
// Whether a stored "Authentication" or "OAuthProvider" value names one of the choices above.
bool IsKnownAuthentication(TAuthentication authentication);
bool IsKnownOAuthProvider(TOAuthProvider provider);
// Whether a server name is this machine's loopback: "localhost", an address of 127.0.0.0/8 or
// ::1 (brackets allowed). Nothing is resolved: another name may lead anywhere.
bool IsLoopbackHost(std::string_view server);

class TMailAccount {
 public:
  virtual ~TMailAccount() = default;
  TMailAccount(const TMailAccount&) = delete;
  TMailAccount& operator=(const TMailAccount&) = delete;

  virtual void Assign(const TMailAccount& source);
  virtual void LoadFromRegistry(TSafeRegistry& registry);
  virtual void SaveToRegistry(TSafeRegistry& registry) const;
  virtual void Validate();
  // The store key under which accounts of this kind live: kPOP3AccountsKey or kSMTPAccountsKey.
  virtual const char* AccountsKey() const = 0;

  std::string Key;
  std::string Name;
  std::string Server;
  int32_t Port = 0;
  bool Disabled = false;
  TSecurity Security = TSecurity::None;
  std::string Fingerprint;
  TAuthentication Authentication = TAuthentication::Password;
  TOAuthProvider OAuthProvider = TOAuthProvider::Custom;
  std::string OAuthAuthorizeUrl;
  std::string OAuthTokenUrl;
  std::string OAuthScopes;
  std::string OAuthClientId;
  std::string OAuthClientSecret;
  std::string OAuthRefreshToken;

 protected:
  TMailAccount(std::string key, int32_t port);
  // The optional Security and Fingerprint values, read and written by each kind after its own.
  void LoadSecurity(TSafeRegistry& registry);
  void SaveSecurity(TSafeRegistry& registry) const;
  // The optional Authentication and OAuth values, read and written by each kind last.
  void LoadOAuth(TSafeRegistry& registry);
  void SaveOAuth(TSafeRegistry& registry) const;

 private:
  // The port the constructor set, which a missing "Port" value reads as.
  int32_t FDefaultPort;
};

// What a mailbox does with the messages it forwarded; the defaults delete each once accepted.
struct TKeepOnServer {
  bool LeaveOnServer = false;
  int32_t DeleteAfterDays = 0;
  int32_t DeleteLargerThan = 0;  // KB
  bool operator==(const TKeepOnServer&) const = default;
};

class TPOP3Account : public TMailAccount {
 public:
  static constexpr int32_t kDefaultPort = 110;
  static std::unique_ptr<TPOP3Account> Create(const std::string& key);
  explicit TPOP3Account(std::string key);

  void Assign(const TMailAccount& source) override;
  void LoadFromRegistry(TSafeRegistry& registry) override;
  void SaveToRegistry(TSafeRegistry& registry) const override;
  void Validate() override;
  const char* AccountsKey() const override;

  std::string Login;
  std::string Password;
  std::string ForwardTo;
  bool Paused = false;
  TKeepOnServer Keep;
  // Routing by recipient (common/u_Routing.h); by default every message goes to ForwardTo.
  TRouting Routing;
  // A message refused for good: held (true) or tried again at every pass; where its notice goes.
  bool HoldRefused = false;
  std::string NoticeAddress;
  TSMTPAccount* Destination = nullptr;

 private:
  // The optional Keep values, read and written after Paused.
  void LoadKeep(TSafeRegistry& registry);
  void SaveKeep(TSafeRegistry& registry) const;
  // The optional HoldRefused and NoticeAddress values.
  void LoadHold(TSafeRegistry& registry);
  void SaveHold(TSafeRegistry& registry) const;
};

class TSMTPAccount : public TMailAccount {
 public:
  static constexpr int32_t kDefaultPort = 25;
  static std::unique_ptr<TSMTPAccount> Create(const std::string& key);
  explicit TSMTPAccount(std::string key);

  void Assign(const TMailAccount& source) override;
  void LoadFromRegistry(TSafeRegistry& registry) override;
  void SaveToRegistry(TSafeRegistry& registry) const override;
  void Validate() override;
  const char* AccountsKey() const override;

  std::string EMail;
  std::string Login;
  std::string Password;

  // What its server speaks, and the value in the store (written only when it is not SMTP).
  TDeliveryProtocol Protocol = TDeliveryProtocol::Smtp;

 private:
  void LoadProtocol(TSafeRegistry& registry);
  void SaveProtocol(TSafeRegistry& registry) const;
};

// The endpoints an account's OAuth 2.0 sign-in uses: its provider's, or its own when custom.
TOAuthEndpoints OAuthEndpoints(const TMailAccount& account);

template <class T>
class TAccountList {
  using TItems = std::vector<std::unique_ptr<T>>;

 public:
  // Walks the accounts in order, as T&.
  class TIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;
    TIterator() = default;
    explicit TIterator(typename TItems::const_iterator at) : FAt(at) {}
    T& operator*() const { return **FAt; }
    T* operator->() const { return FAt->get(); }
    TIterator& operator++() {
      ++FAt;
      return *this;
    }
    TIterator operator++(int) { return TIterator(FAt++); }
    bool operator==(const TIterator&) const = default;

   private:
    typename TItems::const_iterator FAt;
  };

  TAccountList() = default;
  TAccountList(const TAccountList&) = delete;
  TAccountList& operator=(const TAccountList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  T* Items(int index) const { return FItems.at(index).get(); }
  TIterator begin() const { return TIterator(FItems.begin()); }
  TIterator end() const { return TIterator(FItems.end()); }
  T* Add(std::unique_ptr<T> account);
  // Removes the account at index, or the given account, and destroys it.
  void Delete(int index);
  void Remove(const TMailAccount* account);

  void Load(TSafeRegistry& registry, const std::string& path);
  void Save(TSafeRegistry& registry, const std::string& path) const;
  T* FindByKey(const std::string& key) const;

 private:
  TItems FItems;
};

extern template class TAccountList<TPOP3Account>;
extern template class TAccountList<TSMTPAccount>;
using TPOP3Accounts = TAccountList<TPOP3Account>;

bool SameRemoteMailbox(const TPOP3Account& a, const TPOP3Account& b);
std::string ServerHost(std::string_view server);
using TSMTPAccounts = TAccountList<TSMTPAccount>;

}  // namespace kestrin
