#include "common/u_SetupMerge.h"

#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrin {

namespace {

struct TField {
  std::string label;
  std::string value;
  bool secret = false;  // shown as "changed", never as its value
};

std::string SecurityText(TSecurity security) {
  switch (security) {
    case TSecurity::None:
      return "none";
    case TSecurity::StartTls:
      return "STARTTLS";
    case TSecurity::Tls:
      return "TLS";
  }
  return std::to_string(static_cast<int>(security));
}

std::string AuthenticationText(TAuthentication authentication) {
  switch (authentication) {
    case TAuthentication::Password:
      return "password";
    case TAuthentication::OAuth2:
      return "OAuth 2.0";
  }
  return std::to_string(static_cast<int>(authentication));
}

std::string ProviderText(TOAuthProvider provider) {
  switch (provider) {
    case TOAuthProvider::Custom:
      return "custom";
    case TOAuthProvider::Microsoft:
      return "Microsoft";
    case TOAuthProvider::Google:
      return "Google";
  }
  return std::to_string(static_cast<int>(provider));
}

std::string ProtocolText(TDeliveryProtocol protocol) {
  switch (protocol) {
    case TDeliveryProtocol::Smtp:
      return "SMTP";
    case TDeliveryProtocol::Lmtp:
      return "LMTP";
  }
  return std::to_string(static_cast<int>(protocol));
}

// The stored values every account has, in the order the account dialogs show them.
std::vector<TField> CommonFields(const TMailAccount& account) {
  return {{"Name", account.Name},
          {"Server", account.Server},
          {"Port", std::to_string(account.Port)},
          {"Security", SecurityText(account.Security)},
          {"Fingerprint", account.Fingerprint},
          {"Disabled", account.Disabled ? "yes" : "no"}};
}

// What becomes of a mailbox's message that can never go, as its dialog shows it.
void AddHoldFields(const TPOP3Account& mailbox, std::vector<TField>& fields) {
  fields.push_back(
      {"Messages refused for good", mailbox.HoldRefused ? "hold and notify" : "keep trying"});
  fields.push_back({"Notice address", mailbox.NoticeAddress});
}

// How an account logs in with OAuth 2.0, as the dialogs show it; the secret only as "changed".
// The sign-in (the refresh token) is merged on its own (MergedRefreshToken).
void AddOAuthFields(const TMailAccount& account, std::vector<TField>& fields) {
  fields.push_back({"Authentication", AuthenticationText(account.Authentication)});
  fields.push_back({"Provider", ProviderText(account.OAuthProvider)});
  fields.push_back({"Authorization URL", account.OAuthAuthorizeUrl});
  fields.push_back({"Token URL", account.OAuthTokenUrl});
  fields.push_back({"Scopes", account.OAuthScopes});
  fields.push_back({"Client ID", account.OAuthClientId});
  fields.push_back({"Client secret", account.OAuthClientSecret, true});
}

// What a mailbox does with what it forwarded, as its dialog shows it.
void AddKeepFields(const TKeepOnServer& keep, std::vector<TField>& fields) {
  fields.push_back({"Leave messages on the server", keep.LeaveOnServer ? "yes" : "no"});
  fields.push_back({"Delete after days", std::to_string(keep.DeleteAfterDays)});
  fields.push_back({"Delete larger than KB", std::to_string(keep.DeleteLargerThan)});
}

// Every stored value of a mailbox or destination, in the order its dialog shows them.
std::vector<TField> Fields(const TPOP3Account& mailbox) {
  std::vector<TField> fields = CommonFields(mailbox);
  fields.push_back({"Login", mailbox.Login});
  fields.push_back({"Password", mailbox.Password, true});
  AddOAuthFields(mailbox, fields);
  fields.push_back({"Forward to", mailbox.ForwardTo});
  fields.push_back({"Paused", mailbox.Paused ? "yes" : "no"});
  AddKeepFields(mailbox.Keep, fields);
  fields.push_back({"Route by recipient", mailbox.Routing.ByRecipient ? "yes" : "no"});
  fields.push_back({"Recipient headers", mailbox.Routing.Headers});
  fields.push_back({"To and Cc", mailbox.Routing.FromToCc ? "yes" : "no"});
  fields.push_back({"Routes", RoutesText(mailbox.Routing)});
  AddHoldFields(mailbox, fields);
  return fields;
}

std::vector<TField> Fields(const TSMTPAccount& destination) {
  std::vector<TField> fields = CommonFields(destination);
  fields.push_back({"E-mail address", destination.EMail});
  fields.push_back({"Login", destination.Login});
  fields.push_back({"Password", destination.Password, true});
  AddOAuthFields(destination, fields);
  fields.push_back({"Protocol", ProtocolText(destination.Protocol)});
  return fields;
}

bool SameFields(const std::vector<TField>& a, const std::vector<TField>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].label != b[i].label || a[i].value != b[i].value) return false;
  return true;
}

// Two versions of an account, either of them missing (not added yet, or deleted).
template <class T>
bool SameAccount(const T* a, const T* b) {
  if (!a || !b) return a == b;
  return SameFields(Fields(*a), Fields(*b));
}

template <class T>
std::vector<std::string> AccountDifferences(const T* mine, const T* theirs) {
  if (!mine) return {"Here: deleted; in the store: changed"};
  if (!theirs) return {"Here: changed; in the store: deleted"};
  const std::vector<TField> here = Fields(*mine);
  const std::vector<TField> there = Fields(*theirs);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < here.size() && i < there.size(); ++i) {
    if (here[i].value == there[i].value) continue;
    lines.push_back(here[i].secret ? here[i].label + ": different here and in the store"
                                   : here[i].label + ": here \"" + here[i].value +
                                         "\", in the store \"" + there[i].value + "\"");
  }
  return lines;
}

// Which version of one value the result takes, given whether the window (mine) and the store
// (theirs) changed it since the window read it and whether they now agree; nullopt when the
// chooser cancelled.
template <class T>
std::optional<T> Pick(const T& mine, const T& theirs, bool mine_changed, bool theirs_changed,
                      bool agree, const std::function<TMergeConflict()>& conflict,
                      const TMergeChooser& choose) {
  if (!mine_changed) return theirs;
  if (!theirs_changed || agree) return mine;
  switch (choose(conflict())) {
    case TMergeChoice::Window:
      return mine;
    case TMergeChoice::Store:
      return theirs;
    case TMergeChoice::Cancel:
      break;
  }
  return std::nullopt;
}

template <class T>
bool MergeSetting(const std::string& subject, const T& base, const T& mine, const T& theirs,
                  const TMergeChooser& choose, T& result) {
  const auto text = [](const T& value) {
    if constexpr (std::is_same_v<T, bool>)
      return std::string(value ? "on" : "off");
    else
      return std::to_string(value);
  };
  const std::optional<T> picked = Pick(
      mine, theirs, mine != base, theirs != base, theirs == mine,
      [&] {
        return TMergeConflict{subject, {"Here " + text(mine) + ", in the store " + text(theirs)}};
      },
      choose);
  if (!picked) return false;
  result = *picked;
  return true;
}

// Whether a refresh token stored with one version of an account is one for the other: one
// provider, token URL and client id.
bool SameTokenOwner(const TMailAccount& a, const TMailAccount& b) {
  return a.OAuthProvider == b.OAuthProvider && a.OAuthTokenUrl == b.OAuthTokenUrl &&
         a.OAuthClientId == b.OAuthClientId;
}

// The refresh token of an account both the window and the store have, merged as `merged`: the
// window's when it signed in again (or dropped the sign-in), else the store's, which holds the
// newest (the service and the dialogs' Test write a token the provider rotated there at once).
// A token goes only with the client it was issued to; otherwise merged keeps its own.
std::string MergedRefreshToken(const TMailAccount& here, const TMailAccount& there,
                               bool signed_in_here, const TMailAccount& merged) {
  const TMailAccount& preferred = signed_in_here ? here : there;
  return SameTokenOwner(preferred, merged) ? preferred.OAuthRefreshToken : merged.OAuthRefreshToken;
}

template <class T>
bool MergeAccounts(const std::string& kind, const TAccountList<T>& base,
                   const TAccountList<T>& mine, const TAccountList<T>& theirs,
                   const TMergeChooser& choose, TAccountList<T>& result) {
  std::vector<std::string> keys;
  std::set<std::string, TAccountKeyLess> seen;
  // An account the window deleted that the store changed since is asked about too.
  for (const TAccountList<T>* list : {&theirs, &mine, &base})
    for (const T& account : *list)
      if (seen.insert(account.Key).second) keys.push_back(account.Key);
  for (const std::string& key : keys) {
    const T* was = base.FindByKey(key);
    const T* here = mine.FindByKey(key);
    const T* there = theirs.FindByKey(key);
    const bool signed_in_here = here && was && here->OAuthRefreshToken != was->OAuthRefreshToken;
    // The refresh token is merged on its own; for the rest a sign-in here counts as a change
    // only against a deletion in the store, which would otherwise drop it unasked.
    const bool changed_here = !SameAccount(was, here) || (signed_in_here && !there);
    const std::optional<const T*> picked = Pick(
        here, there, changed_here, !SameAccount(was, there), SameAccount(here, there),
        [&] {
          const T* named = here ? here : there;
          return TMergeConflict{"The " + kind + " \"" + named->Name + "\"",
                                AccountDifferences(here, there)};
        },
        choose);
    if (!picked) return false;
    if (!*picked) continue;
    std::unique_ptr<T> copy = T::Create((*picked)->Key);
    copy->Assign(**picked);
    if (here && there)
      copy->OAuthRefreshToken = MergedRefreshToken(*here, *there, signed_in_here, **picked);
    result.Add(std::move(copy));
  }
  return true;
}

}  // namespace

bool MergeSetup(const TSetup& base, const TSetup& mine, const TSetup& theirs,
                const TMergeChooser& choose, TSetup& result) {
  const bool merged =
      MergeSetting("The interval", base.Interval, mine.Interval, theirs.Interval, choose,
                   result.Interval) &&
      MergeSetting("MaxThreads", base.MaxThreads, mine.MaxThreads, theirs.MaxThreads, choose,
                   result.MaxThreads) &&
      MergeSetting("MaxPerHost", base.MaxPerHost, mine.MaxPerHost, theirs.MaxPerHost, choose,
                   result.MaxPerHost) &&
      MergeSetting("Verbose", base.Verbose, mine.Verbose, theirs.Verbose, choose, result.Verbose) &&
      MergeSetting("Timeout", base.Timeout, mine.Timeout, theirs.Timeout, choose, result.Timeout) &&
      MergeSetting("MaxMessageSize", base.MaxMessageSize, mine.MaxMessageSize,
                   theirs.MaxMessageSize, choose, result.MaxMessageSize) &&
      MergeSetting("MetricsPort", base.MetricsPort, mine.MetricsPort, theirs.MetricsPort, choose,
                   result.MetricsPort) &&
      MergeAccounts("destination", base.SMTPAccounts, mine.SMTPAccounts, theirs.SMTPAccounts,
                    choose, result.SMTPAccounts) &&
      MergeAccounts("mailbox", base.POP3Accounts, mine.POP3Accounts, theirs.POP3Accounts, choose,
                    result.POP3Accounts);
  return merged;
}

namespace {

template <class T>
std::vector<std::string> Changes(const T& was, const T& now) {
  const std::vector<TField> before = Fields(was);
  const std::vector<TField> after = Fields(now);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i].value == after[i].value) continue;
    lines.push_back(before[i].secret ? before[i].label + ": changed"
                                     : before[i].label + ": \"" + before[i].value + "\" -> \"" +
                                           after[i].value + "\"");
  }
  if (was.OAuthRefreshToken != now.OAuthRefreshToken) lines.push_back("Sign-in: changed");
  return lines;
}

template <class T>
void CopyAccounts(const TAccountList<T>& from, TAccountList<T>& to) {
  for (const T& account : from) {
    std::unique_ptr<T> copy = T::Create(account.Key);
    copy->Assign(account);
    to.Add(std::move(copy));
  }
}

}  // namespace

std::string TMergeConflict::DifferencesText() const {
  std::string text;
  for (const std::string& line : Differences) text += (text.empty() ? "" : "\n") + line;
  return text;
}

std::vector<std::string> DescribeChanges(const TPOP3Account& was, const TPOP3Account& now) {
  return Changes(was, now);
}

std::vector<std::string> DescribeChanges(const TSMTPAccount& was, const TSMTPAccount& now) {
  return Changes(was, now);
}

void CopySetup(const TSetup& from, TSetup& to) {
  to.Interval = from.Interval;
  to.MaxThreads = from.MaxThreads;
  to.MaxPerHost = from.MaxPerHost;
  to.Verbose = from.Verbose;
  to.Timeout = from.Timeout;
  to.MaxMessageSize = from.MaxMessageSize;
  to.MetricsPort = from.MetricsPort;
  CopyAccounts(from.SMTPAccounts, to.SMTPAccounts);
  CopyAccounts(from.POP3Accounts, to.POP3Accounts);
  to.LinkAccounts();
}

}  // namespace kestrin
