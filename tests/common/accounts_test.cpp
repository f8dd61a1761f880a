// Mail accounts and their lists against the real store: the stored form, defaults, validation,
// lookup and copying.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/u_Accounts.h"
#include "common/u_Registry.h"
#include "common/u_Security.h"
#include "common/u_SetupKeys.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

using platform::REG_DWORD;
using platform::REG_SZ;

std::string SubkeyPath(const char* list_key, const std::string& key) {
  return std::string(list_key) + "\\" + key;
}

class AccountsTest : public testing::TempRootTest {
 protected:
  // Stores one raw value under an account's subkey, as another tool might.
  void Store(const std::string& path, const std::string& name, uint32_t type,
             const std::string& data) {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(path, true)) << registry.LastError();
    registry.WriteValue(name, type, data);
  }
  void StoreString(const std::string& path, const std::string& name, const std::string& text) {
    Store(path, name, REG_SZ, text + '\0');
  }
  void StoreInteger(const std::string& path, const std::string& name, int32_t value) {
    Store(path, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value));
  }
  template <class T>
  std::unique_ptr<TAccountList<T>> LoadList(const char* path) {
    auto list = std::make_unique<TAccountList<T>>();
    TSafeRegistry registry;
    list->Load(registry, path);
    return list;
  }
  template <class T>
  void SaveList(const TAccountList<T>& list, const char* path) {
    TSafeRegistry registry;
    list.Save(registry, path);
  }
};

std::unique_ptr<TPOP3Account> CompleteMailbox(const std::string& key) {
  auto mailbox = std::make_unique<TPOP3Account>(key);
  mailbox->Name = "Inbox";
  mailbox->Server = "pop.example.net";
  mailbox->Port = 995;
  mailbox->Login = "user";
  mailbox->Password = "pass";
  mailbox->ForwardTo = "{dest}";
  return mailbox;
}

TEST_F(AccountsTest, SaveWritesEveryValueInOrderWithItsType) {
  TPOP3Accounts mailboxes;
  mailboxes.Add(CompleteMailbox("{m1}"));
  TSMTPAccounts destinations;
  auto* destination = destinations.Add(TSMTPAccount::Create("{dest}"));
  destination->EMail = "a@b";
  destination->Server = "smtp";
  SaveList(mailboxes, kPOP3AccountsKey);
  SaveList(destinations, kSMTPAccountsKey);

  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(SubkeyPath(kPOP3AccountsKey, "{m1}")));
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"Server", "Port", "Disabled", "Name", "Login", "Password",
                                      "ForwardTo"}));
  EXPECT_EQ(registry.ReadValue("Server")->data, std::string("pop.example.net\0", 16));
  EXPECT_EQ(registry.ReadValue("Port")->type, REG_DWORD);
  EXPECT_EQ(registry.ReadValue("Disabled")->data, std::string(4, '\0'));
  const std::string login = registry.ReadStringDef("Login", "");
  EXPECT_EQ(login.find_first_not_of("0123456789ABCDEF"), std::string::npos) << login;
  EXPECT_EQ(UnscrambleText(HexToText(login)), "user");

  ASSERT_TRUE(registry.OpenKeyReadOnly(SubkeyPath(kSMTPAccountsKey, "{dest}")));
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"Server", "Port", "Disabled", "Name", "E-mail"}));
}

TEST_F(AccountsTest, SaveAndLoadGiveBackEveryField) {
  TPOP3Accounts mailboxes;
  TPOP3Account* saved = mailboxes.Add(CompleteMailbox("{m1}"));
  saved->Disabled = true;
  SaveList(mailboxes, kPOP3AccountsKey);

  const auto loaded = LoadList<TPOP3Account>(kPOP3AccountsKey);
  ASSERT_EQ(loaded->Count(), 1);
  const TPOP3Account* mailbox = loaded->Items(0);
  ASSERT_NE(mailbox, nullptr);
  EXPECT_EQ(mailbox->Key, "{m1}");
  EXPECT_EQ(mailbox->Name, "Inbox");
  EXPECT_EQ(mailbox->Server, "pop.example.net");
  EXPECT_EQ(mailbox->Port, 995);
  EXPECT_TRUE(mailbox->Disabled);
  EXPECT_EQ(mailbox->Login, "user");
  EXPECT_EQ(mailbox->Password, "pass");
  EXPECT_EQ(mailbox->ForwardTo, "{dest}");
  EXPECT_EQ(mailbox->Destination, nullptr);
}

// What a mailbox's stored "Login" and "Password" become after a save and a load: whole at every
// length (a password past the 124 bytes one scrambled piece keeps, as kestrin-scramble stores
// it, is not cut by the next save), and up to 124 bytes one piece of the original format.
TEST_F(AccountsTest, CredentialsSurviveEverySaveWhole) {
  std::mt19937 generator(4242);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length : {0, 1, 17, 64, 124, 125, 128, 1500}) {
    std::string secret;
    for (std::size_t i = 0; i < length; ++i) secret.push_back(static_cast<char>(byte(generator)));
    std::set<std::string> stored_forms;
    for (int save = 0; save < 10; ++save) {
      TPOP3Accounts list;
      TPOP3Account* mailbox = list.Add(CompleteMailbox("{m}"));
      mailbox->Login = secret;
      mailbox->Password = secret;
      SaveList(list, kPOP3AccountsKey);

      TSafeRegistry registry;
      ASSERT_TRUE(registry.OpenKeyReadOnly(SubkeyPath(kPOP3AccountsKey, "{m}")));
      const std::string stored = registry.ReadStringDef("Password", "");
      stored_forms.insert(stored);
      if (length == 0) {
        EXPECT_GE(stored.size(), 4u);
        EXPECT_LE(stored.size(), 12u);
      }
      if (length <= kMaxStoredTextBytes) {
        EXPECT_EQ(stored.find(kLongTextSeparator), std::string::npos) << "length " << length;
      }
      const auto loaded = LoadList<TPOP3Account>(kPOP3AccountsKey);
      const TPOP3Account* back = loaded->Items(0);
      ASSERT_EQ(back->Login, secret) << "length " << length << ", save " << save;
      ASSERT_EQ(back->Password, secret) << "length " << length << ", save " << save;
    }
    EXPECT_GT(stored_forms.size(), 5u)
        << "saves of length " << length << " repeat their stored form";
  }
}

// The optional values: stored only when set, each read back as saved, removed again when reset.
TEST_F(AccountsTest, OptionalSecurityValuesAreStoredOnlyWhenSetAndReadBack) {
  struct Case {
    const char* label;
    bool mailbox;
    TSecurity security;
    std::string fingerprint;
    std::string login;     // destinations only
    std::string password;  // destinations only
    std::vector<std::string> extra_values;
  };
  const std::string fingerprint(64, 'a');
  const Case cases[] = {
      {"plain mailbox", true, TSecurity::None, "", "", "", {}},
      {"starttls mailbox", true, TSecurity::StartTls, "", "", "", {"Security"}},
      {"tls mailbox with fingerprint",
       true,
       TSecurity::Tls,
       fingerprint,
       "",
       "",
       {"Security", "Fingerprint"}},
      {"plain destination", false, TSecurity::None, "", "", "", {}},
      {"fingerprint alone", false, TSecurity::None, fingerprint, "", "", {"Fingerprint"}},
      {"submission with login",
       false,
       TSecurity::StartTls,
       "",
       "sender",
       "pass word",
       {"Security", "Login", "Password"}},
      {"login without password",
       false,
       TSecurity::Tls,
       "",
       "sender",
       "",
       {"Security", "Login", "Password"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* list_key = c.mailbox ? kPOP3AccountsKey : kSMTPAccountsKey;
    const std::unique_ptr<TPOP3Account> mailbox = CompleteMailbox("{a}");
    const std::unique_ptr<TSMTPAccount> destination = TSMTPAccount::Create("{a}");
    destination->EMail = "to@example.net";
    destination->Login = c.login;
    destination->Password = c.password;
    TMailAccount* account =
        c.mailbox ? static_cast<TMailAccount*>(mailbox.get()) : destination.get();
    account->Server = "mail.example.net";
    account->Security = c.security;
    account->Fingerprint = c.fingerprint;
    // A save over values left by an earlier one must not keep them.
    {
      TSafeRegistry registry;
      ASSERT_TRUE(registry.OpenKey(SubkeyPath(list_key, "{a}"), true));
      registry.WriteInteger("Security", 2);
      registry.WriteString("Fingerprint", "stale");
      account->SaveToRegistry(registry);
    }

    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(SubkeyPath(list_key, "{a}")));
    std::vector<std::string> names =
        c.mailbox ? std::vector<std::string>{"Server", "Port",     "Disabled", "Name",
                                             "Login",  "Password", "ForwardTo"}
                  : std::vector<std::string>{"Server", "Port", "Disabled", "Name", "E-mail"};
    names.insert(names.end(), c.extra_values.begin(), c.extra_values.end());
    EXPECT_EQ(registry.GetValueNames(), names);
    if (c.security != TSecurity::None) {
      EXPECT_EQ(registry.ReadValue("Security")->type, REG_DWORD);
    }
    if (!c.login.empty()) {
      const std::string stored = registry.ReadStringDef("Login", "");
      EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
      EXPECT_EQ(UnscrambleText(HexToText(stored)), c.login);
    }
    registry.CloseKey();

    const auto mailboxes = LoadList<TPOP3Account>(kPOP3AccountsKey);
    const auto destinations = LoadList<TSMTPAccount>(kSMTPAccountsKey);
    ASSERT_EQ((c.mailbox ? mailboxes->Count() : destinations->Count()), 1);
    const TMailAccount* back =
        c.mailbox ? static_cast<const TMailAccount*>(mailboxes->Items(0)) : destinations->Items(0);
    EXPECT_EQ(back->Security, c.security);
    EXPECT_EQ(back->Fingerprint, c.fingerprint);
    EXPECT_FALSE(back->Disabled);
    if (!c.mailbox) {
      EXPECT_EQ(destinations->Items(0)->Login, c.login);
      EXPECT_EQ(destinations->Items(0)->Password, c.password);
    }
  }
}

// A long refresh token, as Microsoft's are: well over the 124 bytes one scrambled value keeps.
std::string LongToken(std::size_t length) {
  std::mt19937 generator(1500);
  std::uniform_int_distribution<int> byte(33, 126);
  std::string token;
  for (std::size_t i = 0; i < length; ++i) token.push_back(static_cast<char>(byte(generator)));
  return token;
}

// Each OAuth value: stored only when set, with its type, read back as saved on either kind.
TEST_F(AccountsTest, OAuthValuesAreStoredOnlyWhenSetAndReadBack) {
  struct Case {
    const char* label;
    bool mailbox;
    std::function<void(TMailAccount&)> set;
    std::vector<std::string> extra_values;
  };
  const std::string token = LongToken(1500);
  const Case cases[] = {
      {"password, as before", true, [](TMailAccount&) {}, {}},
      {"oauth with a preset",
       true,
       [&](TMailAccount& a) {
         a.Authentication = TAuthentication::OAuth2;
         a.OAuthProvider = TOAuthProvider::Microsoft;
         a.OAuthClientId = "client-id";
         a.OAuthRefreshToken = token;
       },
       {"Authentication", "OAuthProvider", "OAuthClientId", "OAuthRefreshToken"}},
      {"custom provider on a destination",
       false,
       [&](TMailAccount& a) {
         a.Authentication = TAuthentication::OAuth2;
         a.OAuthAuthorizeUrl = "https://id.example.net/authorize";
         a.OAuthTokenUrl = "https://id.example.net/token";
         a.OAuthScopes = "mail offline";
         a.OAuthClientId = "c";
         a.OAuthClientSecret = "s3cret";
         a.OAuthRefreshToken = "short";
       },
       {"Login", "Password", "Authentication", "OAuthAuthorizeUrl", "OAuthTokenUrl", "OAuthScopes",
        "OAuthClientId", "OAuthClientSecret", "OAuthRefreshToken"}},
      {"google preset without a sign-in yet",
       false,
       [](TMailAccount& a) {
         a.Authentication = TAuthentication::OAuth2;
         a.OAuthProvider = TOAuthProvider::Google;
       },
       {"Login", "Password", "Authentication", "OAuthProvider"}},
      {"oauth values kept under password",
       true,
       [](TMailAccount& a) { a.OAuthClientId = "kept"; },
       {"OAuthClientId"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const char* list_key = c.mailbox ? kPOP3AccountsKey : kSMTPAccountsKey;
    const std::unique_ptr<TPOP3Account> mailbox = CompleteMailbox("{a}");
    const std::unique_ptr<TSMTPAccount> destination = TSMTPAccount::Create("{a}");
    destination->Server = "smtp.example.net";
    destination->EMail = "to@example.net";
    destination->Login = "sender";
    TMailAccount& account = c.mailbox ? static_cast<TMailAccount&>(*mailbox) : *destination;
    c.set(account);
    // A save over values left by an earlier one must not keep them.
    {
      TSafeRegistry registry;
      registry.DeleteKey(SubkeyPath(list_key, "{a}"));
      ASSERT_TRUE(registry.OpenKey(SubkeyPath(list_key, "{a}"), true));
      account.SaveToRegistry(registry);
      for (const char* name : {"Authentication", "OAuthProvider"}) registry.WriteInteger(name, 2);
      for (const char* name : {"OAuthAuthorizeUrl", "OAuthTokenUrl", "OAuthScopes", "OAuthClientId",
                               "OAuthClientSecret", "OAuthRefreshToken"})
        registry.WriteString(name, "stale");
      account.SaveToRegistry(registry);
    }

    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(SubkeyPath(list_key, "{a}")));
    std::vector<std::string> names =
        c.mailbox ? std::vector<std::string>{"Server", "Port",     "Disabled", "Name",
                                             "Login",  "Password", "ForwardTo"}
                  : std::vector<std::string>{"Server", "Port", "Disabled", "Name", "E-mail"};
    names.insert(names.end(), c.extra_values.begin(), c.extra_values.end());
    EXPECT_EQ(registry.GetValueNames(), names);
    for (const char* name : {"Authentication", "OAuthProvider"})
      if (registry.ValueExists(name)) {
        EXPECT_EQ(registry.ReadValue(name)->type, REG_DWORD) << name;
      }
    for (const char* name : {"OAuthClientSecret", "OAuthRefreshToken"}) {
      const std::string stored = registry.ReadStringDef(name, "");
      EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF-"), std::string::npos)
          << name << ": " << stored;
    }
    registry.CloseKey();

    const auto mailboxes = LoadList<TPOP3Account>(kPOP3AccountsKey);
    const auto destinations = LoadList<TSMTPAccount>(kSMTPAccountsKey);
    ASSERT_EQ((c.mailbox ? mailboxes->Count() : destinations->Count()), 1);
    const TMailAccount& back = c.mailbox ? static_cast<const TMailAccount&>(*mailboxes->Items(0))
                                         : *destinations->Items(0);
    EXPECT_EQ(back.Authentication, account.Authentication);
    EXPECT_EQ(back.OAuthProvider, account.OAuthProvider);
    EXPECT_EQ(back.OAuthAuthorizeUrl, account.OAuthAuthorizeUrl);
    EXPECT_EQ(back.OAuthTokenUrl, account.OAuthTokenUrl);
    EXPECT_EQ(back.OAuthScopes, account.OAuthScopes);
    EXPECT_EQ(back.OAuthClientId, account.OAuthClientId);
    EXPECT_EQ(back.OAuthClientSecret, account.OAuthClientSecret);
    EXPECT_EQ(back.OAuthRefreshToken, account.OAuthRefreshToken);
  }
}

TEST(AccountTest, OAuthEndpointsAreThePresetsOrTheAccountsOwn) {
  TPOP3Account account("{a}");
  account.OAuthAuthorizeUrl = "https://id.example.net/authorize";
  account.OAuthTokenUrl = "https://id.example.net/token";
  account.OAuthScopes = "mail";
  struct Case {
    TOAuthProvider provider;
    const char* authorize;
    const char* token;
    const char* scopes;
  };
  const Case cases[] = {
      {TOAuthProvider::Custom, "https://id.example.net/authorize", "https://id.example.net/token",
       "mail"},
      {TOAuthProvider::Microsoft, "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://outlook.office.com/POP.AccessAsUser.All https://outlook.office.com/SMTP.Send "
       "offline_access"},
      {TOAuthProvider::Google, "https://accounts.google.com/o/oauth2/v2/auth",
       "https://oauth2.googleapis.com/token", "https://mail.google.com/"},
  };
  for (const Case& c : cases) {
    account.OAuthProvider = c.provider;
    const TOAuthEndpoints endpoints = OAuthEndpoints(account);
    EXPECT_EQ(endpoints.AuthorizeUrl, c.authorize);
    EXPECT_EQ(endpoints.TokenUrl, c.token);
    EXPECT_EQ(endpoints.Scopes, c.scopes);
  }
}

// "Paused" is a mailbox's own optional value: stored as 1 only while paused, removed on resume,
// read back, and copied by Assign.
TEST_F(AccountsTest, APausedMailboxStoresPausedOnlyWhilePaused) {
  const std::string path = SubkeyPath(kPOP3AccountsKey, "{box}");
  for (const bool paused : {true, false, true, false}) {
    TPOP3Accounts list;
    list.Add(CompleteMailbox("{box}"))->Paused = paused;
    SaveList(list, kPOP3AccountsKey);
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(path));
    const std::optional<platform::RegValue> stored = registry.ReadValue(kValPaused);
    ASSERT_EQ(stored.has_value(), paused);
    if (paused) {
      EXPECT_EQ(platform::IntegerOf(*stored), 1);
    }
    const auto back = LoadList<TPOP3Account>(kPOP3AccountsKey);
    EXPECT_EQ(back->Items(0)->Paused, paused);
    TPOP3Account copy("{copy}");
    copy.Assign(*back->Items(0));
    EXPECT_EQ(copy.Paused, paused);
  }
}

// "HoldRefused" and "NoticeAddress" are stored only while they differ from their defaults (keep
// trying, no address), so a mailbox that uses neither is stored as before; read back and copied.
TEST_F(AccountsTest, HoldRefusedAndNoticeAddressAreStoredOnlyWhenSet) {
  const std::string path = SubkeyPath(kPOP3AccountsKey, "{box}");
  struct Case {
    bool hold;
    std::string address;
  };
  for (const Case& c : {Case{true, ""}, Case{true, "postmaster@example.org"}, Case{false, ""},
                        Case{false, "pm@example.org"}, Case{false, ""}}) {
    TPOP3Accounts list;
    TPOP3Account* mailbox = list.Add(CompleteMailbox("{box}"));
    mailbox->HoldRefused = c.hold;
    mailbox->NoticeAddress = c.address;
    SaveList(list, kPOP3AccountsKey);
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(path));
    const std::optional<platform::RegValue> hold = registry.ReadValue(kValHoldRefused);
    ASSERT_EQ(hold.has_value(), c.hold);
    if (c.hold) {
      EXPECT_EQ(hold->type, platform::REG_DWORD);
      EXPECT_EQ(platform::IntegerOf(*hold), 1);
    }
    EXPECT_EQ(registry.ReadValue(kValNoticeAddress).has_value(), !c.address.empty());
    const auto back = LoadList<TPOP3Account>(kPOP3AccountsKey);
    EXPECT_EQ(back->Items(0)->HoldRefused, c.hold);
    EXPECT_EQ(back->Items(0)->NoticeAddress, c.address);
    TPOP3Account copy("{copy}");
    copy.Assign(*back->Items(0));
    EXPECT_EQ(copy.HoldRefused, c.hold);
    EXPECT_EQ(copy.NoticeAddress, c.address);
  }
}

// "Protocol" is a destination's own optional value: stored only for LMTP, removed for SMTP (so an
// SMTP destination is stored as before), read back and copied by Assign; a number that names no
// protocol disables the destination.
TEST_F(AccountsTest, ADestinationsProtocolIsStoredOnlyForLmtp) {
  const std::string path = SubkeyPath(kSMTPAccountsKey, "{dest}");
  for (const TDeliveryProtocol protocol :
       {TDeliveryProtocol::Lmtp, TDeliveryProtocol::Smtp, TDeliveryProtocol::Lmtp}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    TSMTPAccounts list;
    TSMTPAccount* destination = list.Add(std::make_unique<TSMTPAccount>("{dest}"));
    destination->Name = "Local";
    destination->Server = "/run/dovecot/lmtp";
    destination->EMail = "joe@example.org";
    destination->Protocol = protocol;
    SaveList(list, kSMTPAccountsKey);
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly(path));
    const std::optional<platform::RegValue> stored = registry.ReadValue(kValProtocol);
    ASSERT_EQ(stored.has_value(), protocol == TDeliveryProtocol::Lmtp);
    if (stored) {
      EXPECT_EQ(stored->type, REG_DWORD);
      EXPECT_EQ(platform::IntegerOf(*stored), 1);
    }
    const auto back = LoadList<TSMTPAccount>(kSMTPAccountsKey);
    EXPECT_EQ(back->Items(0)->Protocol, protocol);
    back->Items(0)->Validate();
    EXPECT_FALSE(back->Items(0)->Disabled);
    TSMTPAccount copy("{copy}");
    copy.Assign(*back->Items(0));
    EXPECT_EQ(copy.Protocol, protocol);
  }
  StoreInteger(path, kValProtocol, 7);
  const auto unknown = LoadList<TSMTPAccount>(kSMTPAccountsKey);
  unknown->Items(0)->Validate();
  EXPECT_TRUE(unknown->Items(0)->Disabled) << "an unknown protocol is not guessed";
}

TEST_F(AccountsTest, AnAccountStoredWithoutTheOptionalValuesIsPlainWithoutLogin) {
  const std::string path = SubkeyPath(kSMTPAccountsKey, "{old}");
  StoreString(path, "Server", "smtp.example.net");
  StoreInteger(path, "Port", 25);
  StoreString(path, "E-mail", "to@example.net");
  StoreString(path, "Name", "Office");
  const auto list = LoadList<TSMTPAccount>(kSMTPAccountsKey);
  ASSERT_EQ(list->Count(), 1);
  const TSMTPAccount* destination = list->Items(0);
  EXPECT_EQ(destination->Security, TSecurity::None);
  EXPECT_EQ(destination->Fingerprint, "");
  EXPECT_EQ(destination->Login, "");
  EXPECT_EQ(destination->Password, "");
  EXPECT_EQ(destination->Authentication, TAuthentication::Password);
  EXPECT_EQ(destination->OAuthProvider, TOAuthProvider::Custom);
  EXPECT_EQ(destination->OAuthAuthorizeUrl + destination->OAuthTokenUrl + destination->OAuthScopes +
                destination->OAuthClientId + destination->OAuthClientSecret +
                destination->OAuthRefreshToken,
            "");
  EXPECT_FALSE(destination->Disabled);
}

struct LoadCase {
  const char* label;
  bool mailbox;
  // Values stored beside a complete account (which stays enabled by itself); a type of 0 removes.
  std::vector<std::tuple<std::string, uint32_t, std::string>> values;
  std::string name;
  int32_t port;
  bool disabled;
};

std::string Dword(int32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
std::string Sz(const std::string& text) { return text + '\0'; }

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

std::string Scrambled(const std::string& text) { return TextToHex(ScrambleText(text)); }

// The values of an account signed in with OAuth 2.0 at the given provider, over TLS (its token
// never goes to a server off loopback in the clear), then `more`.
std::vector<std::tuple<std::string, uint32_t, std::string>> OAuthValues(
    int32_t provider, std::vector<std::tuple<std::string, uint32_t, std::string>> more) {
  std::vector<std::tuple<std::string, uint32_t, std::string>> values = {
      {"Security", REG_DWORD, Dword(2)},
      {"Authentication", REG_DWORD, Dword(1)},
      {"OAuthProvider", REG_DWORD, Dword(provider)},
      {"OAuthClientId", REG_SZ, Sz("client")},
      {"OAuthRefreshToken", REG_SZ, Sz(ScrambleLongText(std::string(300, 'r')))}};
  values.insert(values.end(), more.begin(), more.end());
  return values;
}

class AccountLoadTest : public AccountsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(AccountLoadTest, MissingAndMalformedValuesGiveTheirDefaults) {
  const LoadCase& c = GetParam();
  const char* list_key = c.mailbox ? kPOP3AccountsKey : kSMTPAccountsKey;
  const std::string path = SubkeyPath(list_key, "{a}");
  {
    TPOP3Accounts mailboxes;
    TSMTPAccounts destinations;
    TMailAccount* account = c.mailbox
                                ? static_cast<TMailAccount*>(mailboxes.Add(CompleteMailbox("{a}")))
                                : destinations.Add(TSMTPAccount::Create("{a}"));
    account->Name = "Named";
    account->Server = "mail.example.net";
    account->Port = 1025;
    if (!c.mailbox) destinations.Items(0)->EMail = "to@example.net";
    if (c.mailbox)
      SaveList(mailboxes, list_key);
    else
      SaveList(destinations, list_key);
  }
  {
    TSafeRegistry registry;
    ASSERT_TRUE(registry.OpenKey(path, true));
    for (const auto& [name, type, data] : c.values) {
      if (type == 0)
        registry.DeleteValue(name);
      else
        registry.WriteValue(name, type, data);
    }
  }
  const auto mailboxes = LoadList<TPOP3Account>(kPOP3AccountsKey);
  const auto destinations = LoadList<TSMTPAccount>(kSMTPAccountsKey);
  ASSERT_EQ((c.mailbox ? mailboxes->Count() : destinations->Count()), 1);
  const TMailAccount* account =
      c.mailbox ? static_cast<const TMailAccount*>(mailboxes->Items(0)) : destinations->Items(0);
  EXPECT_EQ(account->Name, c.name);
  EXPECT_EQ(account->Port, c.port);
  EXPECT_EQ(account->Disabled, c.disabled);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, AccountLoadTest,
    ::testing::Values(
        LoadCase{"complete_mailbox", true, {}, "Named", 1025, false},
        LoadCase{"complete_destination", false, {}, "Named", 1025, false},
        LoadCase{"name_missing_reads_empty", true, {{"Name", 0, ""}}, "", 1025, false},
        LoadCase{"name_as_integer_joins_server_and_port",
                 true,
                 {{"Name", REG_DWORD, Dword(3)}},
                 "mail.example.net:1025",
                 1025,
                 false},
        LoadCase{"mailbox_port_missing_is_110", true, {{"Port", 0, ""}}, "Named", 110, false},
        LoadCase{"destination_port_missing_is_25", false, {{"Port", 0, ""}}, "Named", 25, false},
        LoadCase{"port_as_string_is_the_default",
                 false,
                 {{"Port", REG_SZ, Sz("587")}},
                 "Named",
                 25,
                 false},
        LoadCase{"port_zero_disables", true, {{"Port", REG_DWORD, Dword(0)}}, "Named", 0, true},
        LoadCase{"server_missing_disables", true, {{"Server", 0, ""}}, "Named", 1025, true},
        LoadCase{"stored_disabled_stays",
                 true,
                 {{"Disabled", REG_DWORD, Dword(2)}},
                 "Named",
                 1025,
                 true},
        LoadCase{"email_without_at_disables",
                 false,
                 {{"E-mail", REG_SZ, Sz("nobody.example.net")}},
                 "Named",
                 1025,
                 true},
        LoadCase{"email_missing_disables", false, {{"E-mail", 0, ""}}, "Named", 1025, true},
        LoadCase{"login_missing_disables", true, {{"Login", 0, ""}}, "Named", 1025, true},
        LoadCase{"password_not_hex_disables",
                 true,
                 {{"Password", REG_SZ, Sz("12XY")}},
                 "Named",
                 1025,
                 true},
        LoadCase{"forward_to_missing_disables", true, {{"ForwardTo", 0, ""}}, "Named", 1025, true},
        LoadCase{"security_tls_stays_enabled",
                 false,
                 {{"Security", REG_DWORD, Dword(2)}},
                 "Named",
                 1025,
                 false},
        LoadCase{"security_unknown_mode_disables",
                 true,
                 {{"Security", REG_DWORD, Dword(3)}},
                 "Named",
                 1025,
                 true},
        LoadCase{"security_negative_disables",
                 false,
                 {{"Security", REG_DWORD, Dword(-1)}},
                 "Named",
                 1025,
                 true},
        LoadCase{"security_as_string_disables",
                 true,
                 {{"Security", REG_SZ, Sz("2")}},
                 "Named",
                 1025,
                 true},
        LoadCase{"destination_password_not_hex_stays_enabled",
                 false,
                 {{"Password", REG_SZ, Sz("12XY")}},
                 "Named",
                 1025,
                 false},
        LoadCase{"authentication_password_stays_enabled",
                 true,
                 {{"Authentication", REG_DWORD, Dword(0)}},
                 "Named",
                 1025,
                 false},
        LoadCase{"authentication_unknown_disables",
                 false,
                 {{"Authentication", REG_DWORD, Dword(2)}},
                 "Named",
                 1025,
                 true},
        LoadCase{"authentication_negative_disables",
                 true,
                 {{"Authentication", REG_DWORD, Dword(-1)}},
                 "Named",
                 1025,
                 true},
        LoadCase{"authentication_as_string_disables",
                 true,
                 {{"Authentication", REG_SZ, Sz("1")}},
                 "Named",
                 1025,
                 true},
        LoadCase{"oauth_mailbox_signed_in_needs_no_password", true,
                 OAuthValues(1, {{"Password", 0, ""}}), "Named", 1025, false},
        LoadCase{"oauth_destination_signed_in", false,
                 OAuthValues(2, {{"Login", REG_SZ, Sz(Scrambled("me"))}}), "Named", 1025, false},
        LoadCase{"oauth_destination_without_login_disables", false, OAuthValues(2, {}), "Named",
                 1025, true},
        LoadCase{"oauth_without_refresh_token_disables", true,
                 OAuthValues(1, {{"OAuthRefreshToken", 0, ""}}), "Named", 1025, true},
        LoadCase{"oauth_without_client_id_disables", true,
                 OAuthValues(1, {{"OAuthClientId", 0, ""}}), "Named", 1025, true},
        LoadCase{"oauth_custom_without_token_url_disables", true, OAuthValues(0, {}), "Named", 1025,
                 true},
        LoadCase{"oauth_custom_with_token_url", true,
                 OAuthValues(0, {{"OAuthTokenUrl", REG_SZ, Sz("https://id.example.net/token")}}),
                 "Named", 1025, false},
        LoadCase{"oauth_unknown_provider_disables", true, OAuthValues(3, {}), "Named", 1025, true},
        LoadCase{"password_account_with_unknown_provider_stays_enabled",
                 true,
                 {{"OAuthProvider", REG_DWORD, Dword(3)}},
                 "Named",
                 1025,
                 false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AccountsTest, APasswordStoredAsNonHexTextReadsEmpty) {
  TPOP3Accounts list;
  list.Add(CompleteMailbox("{m}"));
  SaveList(list, kPOP3AccountsKey);
  StoreString(SubkeyPath(kPOP3AccountsKey, "{m}"), "Password", "not hex at all");

  const auto loaded = LoadList<TPOP3Account>(kPOP3AccountsKey);
  const TPOP3Account* mailbox = loaded->Items(0);
  EXPECT_EQ(mailbox->Password, "");
  EXPECT_EQ(mailbox->Login, "user");
  EXPECT_TRUE(mailbox->Disabled);
}

TEST_F(AccountsTest, LoadAppendsInTheStoresOrderAndSaveReplacesTheWholeSubtree) {
  StoreString(SubkeyPath(kSMTPAccountsKey, "b"), "E-mail", "b@x");
  StoreString(SubkeyPath(kSMTPAccountsKey, "A"), "E-mail", "a@x");
  StoreString(SubkeyPath(kSMTPAccountsKey, "A") + "\\Extra", "Foreign", "left by another tool");
  auto list = LoadList<TSMTPAccount>(kSMTPAccountsKey);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Items(0)->Key, "A");
  EXPECT_EQ(list->Items(1)->Key, "b");

  list->Delete(1);
  list->Add(TSMTPAccount::Create("c"));
  SaveList(*list, kSMTPAccountsKey);

  TSafeRegistry registry;
  ASSERT_TRUE(registry.OpenKeyReadOnly(kSMTPAccountsKey));
  EXPECT_EQ(registry.GetKeyNames(), (std::vector<std::string>{"A", "c"}));
  EXPECT_FALSE(registry.KeyExists(SubkeyPath(kSMTPAccountsKey, "A") + "\\Extra"));
  ASSERT_TRUE(registry.OpenKeyReadOnly(SubkeyPath(kSMTPAccountsKey, "A")));
  EXPECT_EQ(registry.GetValueNames(),
            (std::vector<std::string>{"Server", "Port", "Disabled", "Name", "E-mail"}));
}

TEST(AccountListTest, FindByKeyFindsTheKeyWhateverItsLetterCase) {
  TSMTPAccounts list;
  list.Add(TSMTPAccount::Create("{ab-CD}"));
  TSMTPAccount* second = list.Add(TSMTPAccount::Create("{EF}"));
  struct Case {
    const char* key;
    TSMTPAccount* found;
  };
  const Case cases[] = {{"{EF}", second},
                        {"{ef}", second},
                        {"{AB-CD}", list.Items(0)},
                        {"{EF} ", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) EXPECT_EQ(list.FindByKey(c.key), c.found) << '"' << c.key << '"';
  EXPECT_EQ(list.FindByKey("{ab-CD}"), list.Items(0));

  list.Remove(second);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.FindByKey("{EF}"), nullptr);
}

TEST(AccountKeyTest, KeysDifferingOnlyInLetterCaseNameTheSameAccount) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"{AB-cd-12}", "{ab-CD-12}", true},
      {"{AB}", "{AB}", true},
      {"", "", true},
      {"{AB}", "{AB} ", false},
      {"{AB}", "{AC}", false},
      {"{AB}", "{A}", false},
      {"[x]", "{X}", false},    // '[' and '{' lie 32 apart as letters' cases do, but are no letters
      {"\xC4", "\xE4", false},  // only ASCII letters fold, as in the store's key names
  };
  const TAccountKeyLess less;
  for (const Case& c : cases) {
    EXPECT_EQ(SameAccountKey(c.a, c.b), c.same) << '"' << c.a << "\" and \"" << c.b << '"';
    EXPECT_EQ(SameAccountKey(c.b, c.a), c.same) << '"' << c.b << "\" and \"" << c.a << '"';
    EXPECT_EQ(!less(c.a, c.b) && !less(c.b, c.a), c.same)
        << "ordered as the same key: \"" << c.a << "\" and \"" << c.b << '"';
  }
  EXPECT_TRUE(less("{a}", "{B}")) << "letters are ordered whatever their case";
}

TEST(AccountTest, CreateSetsTheKindsPortAndNothingElse) {
  const auto mailbox = TPOP3Account::Create("{k}");
  const auto destination = TSMTPAccount::Create("{k}");
  EXPECT_EQ(mailbox->Port, 110);
  EXPECT_EQ(destination->Port, 25);
  for (const TMailAccount* account : {static_cast<const TMailAccount*>(mailbox.get()),
                                      static_cast<const TMailAccount*>(destination.get())}) {
    EXPECT_EQ(account->Key, "{k}");
    EXPECT_TRUE(account->Name.empty() && account->Server.empty());
    EXPECT_FALSE(account->Disabled);
  }
}

TEST(AccountTest, AssignCopiesTheCommonFieldsAcrossKindsAndTheRestOnlyWithinOne) {
  TSMTPAccount destination("{d}");
  destination.Name = "Dest";
  destination.Server = "smtp.example.net";
  destination.Port = 587;
  destination.Disabled = true;
  destination.EMail = "to@example.net";
  destination.Security = TSecurity::StartTls;
  destination.Fingerprint = "AB:CD";
  destination.Login = "sender";
  destination.Password = "sender-password";
  destination.Authentication = TAuthentication::OAuth2;
  destination.OAuthProvider = TOAuthProvider::Custom;
  destination.OAuthAuthorizeUrl = "https://id.example.net/a";
  destination.OAuthTokenUrl = "https://id.example.net/t";
  destination.OAuthScopes = "smtp";
  destination.OAuthClientId = "dest-client";
  destination.OAuthClientSecret = "dest-secret";
  destination.OAuthRefreshToken = "dest-refresh";
  const auto source_mailbox = CompleteMailbox("{m}");
  source_mailbox->OAuthProvider = TOAuthProvider::Google;
  source_mailbox->OAuthClientId = "mailbox-client";
  source_mailbox->Destination = &destination;
  source_mailbox->Security = TSecurity::Tls;

  struct Case {
    const char* label;
    const TMailAccount& source;
    bool target_is_mailbox;
  };
  const Case cases[] = {{"destination to mailbox", destination, true},
                        {"mailbox to mailbox", *source_mailbox, true},
                        {"mailbox to destination", *source_mailbox, false},
                        {"destination to destination", destination, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TPOP3Account mailbox_target("{old}");
    mailbox_target.Login = "keep-login";
    mailbox_target.Password = "keep-password";
    mailbox_target.ForwardTo = "keep-forward";
    TSMTPAccount destination_target("{old}");
    destination_target.EMail = "keep@example.net";
    destination_target.Login = "keep-sender";
    destination_target.Password = "keep-sender-password";
    TMailAccount& target =
        c.target_is_mailbox ? static_cast<TMailAccount&>(mailbox_target) : destination_target;

    target.Assign(c.source);
    EXPECT_EQ(target.Key, c.source.Key);
    EXPECT_EQ(target.Name, c.source.Name);
    EXPECT_EQ(target.Server, c.source.Server);
    EXPECT_EQ(target.Port, c.source.Port);
    EXPECT_EQ(target.Disabled, c.source.Disabled);
    EXPECT_EQ(target.Security, c.source.Security);
    EXPECT_EQ(target.Fingerprint, c.source.Fingerprint);
    EXPECT_EQ(target.Authentication, c.source.Authentication);
    EXPECT_EQ(target.OAuthProvider, c.source.OAuthProvider);
    EXPECT_EQ(target.OAuthAuthorizeUrl, c.source.OAuthAuthorizeUrl);
    EXPECT_EQ(target.OAuthTokenUrl, c.source.OAuthTokenUrl);
    EXPECT_EQ(target.OAuthScopes, c.source.OAuthScopes);
    EXPECT_EQ(target.OAuthClientId, c.source.OAuthClientId);
    EXPECT_EQ(target.OAuthClientSecret, c.source.OAuthClientSecret);
    EXPECT_EQ(target.OAuthRefreshToken, c.source.OAuthRefreshToken);

    const auto* from_mailbox = dynamic_cast<const TPOP3Account*>(&c.source);
    const auto* from_destination = dynamic_cast<const TSMTPAccount*>(&c.source);
    if (c.target_is_mailbox) {
      EXPECT_EQ(mailbox_target.Login, from_mailbox ? from_mailbox->Login : "keep-login");
      EXPECT_EQ(mailbox_target.Password, from_mailbox ? from_mailbox->Password : "keep-password");
      EXPECT_EQ(mailbox_target.ForwardTo, from_mailbox ? from_mailbox->ForwardTo : "keep-forward");
      EXPECT_EQ(mailbox_target.Destination, nullptr);
    } else {
      EXPECT_EQ(destination_target.EMail,
                from_destination ? from_destination->EMail : "keep@example.net");
      EXPECT_EQ(destination_target.Login,
                from_destination ? from_destination->Login : "keep-sender");
      EXPECT_EQ(destination_target.Password,
                from_destination ? from_destination->Password : "keep-sender-password");
    }
  }
}

TEST(AccountTest, ValidateOnlyEverSetsDisabled) {
  auto mailbox = CompleteMailbox("{m}");
  mailbox->Validate();
  EXPECT_FALSE(mailbox->Disabled);
  mailbox->Disabled = true;
  mailbox->Validate();
  EXPECT_TRUE(mailbox->Disabled);
}

TEST(AccountTest, LoopbackHostsAreThoseOfThisMachineByAddressOrLocalhost) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.3.4.5", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"", "pop.example.net", "128.0.0.1", "10.0.0.1", "::2", "[::1",
                           "localhost.example.net", "127.0.0.1.example.net", "0.0.0.0"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// An OAuth 2.0 account's access token never crosses the network in the clear: with Security
// None it is usable only on this machine's loopback.
TEST(AccountTest, AnOAuthAccountWithoutTlsIsDisabledOffLoopback) {
  const struct {
    const char* server;
    TSecurity security;
    bool disabled;
  } cases[] = {{"pop.example.net", TSecurity::None, true},
               {"pop.example.net", TSecurity::StartTls, false},
               {"pop.example.net", TSecurity::Tls, false},
               {"127.0.0.1", TSecurity::None, false},
               {"localhost", TSecurity::None, false}};
  for (const auto& c : cases) {
    auto mailbox = CompleteMailbox("{m}");
    mailbox->Server = c.server;
    mailbox->Security = c.security;
    mailbox->Authentication = TAuthentication::OAuth2;
    mailbox->OAuthProvider = TOAuthProvider::Google;
    mailbox->OAuthClientId = "client";
    mailbox->OAuthRefreshToken = "refresh";
    mailbox->Validate();
    EXPECT_EQ(mailbox->Disabled, c.disabled) << c.server << " " << static_cast<int>(c.security);
    // A password account is not affected: its password is the user's choice to send.
    auto password = CompleteMailbox("{p}");
    password->Server = c.server;
    password->Security = c.security;
    password->Validate();
    EXPECT_FALSE(password->Disabled) << c.server;
  }
}

}  // namespace
}  // namespace kestrin
