#include "service/ctl/u_CtlConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "common/u_SetupKeys.h"
#include "common/u_SetupMerge.h"
#include "platform/scm/unique_fd.h"
#include "service/connect/u_AccountChecks.h"
#include "service/ctl/u_CtlAccounts.h"
#include "service/ctl/u_CtlSecrets.h"
#include "service/ctl/u_CtlStatus.h"
#include "service/ctl/u_CtlStore.h"

namespace kestrin {

namespace {

using platform::UniqueFd;

// What the file may hold, table by table.
const std::set<std::string> kSettingKeys = {"interval",    "max_threads", "max_per_host",
                                            "verbose",     "timeout",     "max_message_size",
                                            "metrics_port"};
const std::set<std::string> kAccountKeys = {
    "name",           "server",    "port",          "security",
    "fingerprint",    "login",     "password",      "password_file",
    "authentication", "provider",  "authorize_url", "token_url",
    "scopes",         "client_id", "client_secret", "client_secret_file",
    "refresh_token"};
const std::set<std::string> kDestinationKeys = {"email", "protocol"};
const std::set<std::string> kMailboxKeys = {"forward_to",
                                            "paused",
                                            "leave_on_server",
                                            "delete_after_days",
                                            "delete_larger_than",
                                            "hold_refused",
                                            "notice_address",
                                            "route_by_recipient",
                                            "recipient_headers",
                                            "recipient_to_cc",
                                            "route"};
const std::set<std::string> kRouteKeys = {"address", "destination", "rewrite"};

// ---- export

template <class T>
std::vector<const T*> ByName(const TAccountList<T>& accounts) {
  std::vector<const T*> sorted;
  for (const T& account : accounts) sorted.push_back(&account);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const T* a, const T* b) { return a->Name < b->Name; });
  return sorted;
}

void PutIfSet(toml::table& table, const char* key, const std::string& value) {
  if (!value.empty()) table.insert_or_assign(key, value);
}

toml::table CommonTable(const TMailAccount& account, const std::string& login,
                        const std::string& password, bool with_secrets) {
  toml::table table;
  table.insert_or_assign("name", account.Name);
  table.insert_or_assign("server", account.Server);
  table.insert_or_assign("port", account.Port);
  table.insert_or_assign("security", SecurityName(account.Security));
  PutIfSet(table, "fingerprint", account.Fingerprint);
  PutIfSet(table, "login", login);
  if (with_secrets) PutIfSet(table, "password", password);
  table.insert_or_assign("authentication", AuthenticationName(account.Authentication));
  if (account.Authentication == TAuthentication::OAuth2) {
    table.insert_or_assign("provider", ProviderName(account.OAuthProvider));
    PutIfSet(table, "authorize_url", account.OAuthAuthorizeUrl);
    PutIfSet(table, "token_url", account.OAuthTokenUrl);
    PutIfSet(table, "scopes", account.OAuthScopes);
    PutIfSet(table, "client_id", account.OAuthClientId);
    if (with_secrets) {
      PutIfSet(table, "client_secret", account.OAuthClientSecret);
      PutIfSet(table, "refresh_token", account.OAuthRefreshToken);
    }
  }
  return table;
}

// A mailbox's Keep values, each only when it differs from its default.
void ExportKeep(const TKeepOnServer& keep, toml::table& table) {
  if (keep.LeaveOnServer) table.insert_or_assign("leave_on_server", true);
  if (keep.DeleteAfterDays) table.insert_or_assign("delete_after_days", keep.DeleteAfterDays);
  if (keep.DeleteLargerThan) table.insert_or_assign("delete_larger_than", keep.DeleteLargerThan);
}

// What becomes of a mailbox's message refused for good, when it is not the default.
void PutHold(toml::table& table, const TPOP3Account& mailbox) {
  if (mailbox.HoldRefused) table.insert_or_assign("hold_refused", true);
  PutIfSet(table, "notice_address", mailbox.NoticeAddress);
}

// A mailbox's routing by recipient, when it is not the default: its values, and its routes as
// [[mailbox.route]] tables naming their destinations by name.
void PutRouting(toml::table& table, const TPOP3Account& mailbox, const TSetup& setup) {
  const TRouting& routing = mailbox.Routing;
  if (routing.ByRecipient) table.insert_or_assign("route_by_recipient", true);
  if (routing.Headers != TRouting().Headers)
    table.insert_or_assign("recipient_headers", routing.Headers);
  if (routing.FromToCc) table.insert_or_assign("recipient_to_cc", true);
  toml::array routes;
  for (const TRoute& route : routing.Routes) {
    const TSMTPAccount* destination = setup.SMTPAccounts.FindByKey(route.Destination);
    toml::table entry{{"address", route.Address},
                      {"destination", destination ? destination->Name : route.Destination}};
    if (route.Rewrite) entry.insert_or_assign("rewrite", true);
    routes.push_back(std::move(entry));
  }
  if (!routes.empty()) table.insert_or_assign("route", std::move(routes));
}

std::string ConfigText(const TSetup& setup, bool with_secrets) {
  toml::table settings{
      {"interval", setup.Interval},       {"max_threads", setup.MaxThreads},
      {"max_per_host", setup.MaxPerHost}, {"verbose", setup.Verbose},
      {"timeout", setup.Timeout},         {"max_message_size", setup.MaxMessageSize},
      {"metrics_port", setup.MetricsPort}};
  toml::array destinations;
  for (const TSMTPAccount* destination : ByName(setup.SMTPAccounts)) {
    toml::table table =
        CommonTable(*destination, destination->Login, destination->Password, with_secrets);
    table.insert_or_assign("email", destination->EMail);
    // Written only for LMTP, so that a file of SMTP destinations reads as it always did.
    if (destination->Protocol != TDeliveryProtocol::Smtp)
      table.insert_or_assign("protocol", ProtocolName(destination->Protocol));
    destinations.push_back(std::move(table));
  }
  toml::array mailboxes;
  for (const TPOP3Account* mailbox : ByName(setup.POP3Accounts)) {
    toml::table table = CommonTable(*mailbox, mailbox->Login, mailbox->Password, with_secrets);
    const TSMTPAccount* destination = setup.SMTPAccounts.FindByKey(mailbox->ForwardTo);
    if (destination) table.insert_or_assign("forward_to", destination->Name);
    if (mailbox->Paused) table.insert_or_assign("paused", true);
    ExportKeep(mailbox->Keep, table);
    PutHold(table, *mailbox);
    PutRouting(table, *mailbox, setup);
    mailboxes.push_back(std::move(table));
  }
  toml::table file{{"settings", settings}};
  if (!destinations.empty()) file.insert_or_assign("destination", destinations);
  if (!mailboxes.empty()) file.insert_or_assign("mailbox", mailboxes);
  std::ostringstream text;
  text << "# Kestrin's configuration (kestrinctl config export"
       << (with_secrets ? " --with-secrets" : "") << ").\n"
       << file << "\n";
  return text.str();
}

// The text into a new file beside `file`, renamed into place: never half written, and with
// secrets private from its first byte.
void WriteNewFile(const std::string& file, const std::string& text, bool private_file) {
  std::string temp = file + ".XXXXXX";
  const UniqueFd fd(mkstemp(temp.data()));
  if (!fd) throw ECtlError("Cannot write " + file + ": " + std::strerror(errno));
  // A file without secrets is as private as the user's umask makes new files: it holds the
  // logins, which the store keeps scrambled.
  const mode_t mask = umask(0);
  umask(mask);
  bool written = fchmod(fd.get(), private_file ? 0600 : 0644 & ~mask) == 0;
  for (std::size_t at = 0; written && at < text.size();) {
    const ssize_t wrote = write(fd.get(), text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) at += static_cast<std::size_t>(wrote);
  }
  written = written && fsync(fd.get()) == 0 && rename(temp.c_str(), file.c_str()) == 0;
  if (!written) {
    const std::string reason = std::strerror(errno);
    unlink(temp.c_str());
    throw ECtlError("Cannot write " + file + ": " + reason);
  }
}

// ---- apply

// The largest configuration file read: a thousand accounts take well under a megabyte, and a
// file given by mistake (a log, an image) is refused before it is parsed.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// Up to `limit` bytes of a regular file (a symbolic link to one is followed) into `text`;
// empty, or why the file is refused: a FIFO, a device or a folder could block the apply or feed
// it without end, so only a regular file is read, and no more of it than asked.
std::string ReadRegularFile(const std::string& path, std::size_t limit, std::string& text) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (!fd || fstat(fd.get(), &status) != 0) return std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  text.assign(limit, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t read_now = read(fd.get(), text.data() + got, text.size() - got);
    if (read_now < 0 && errno == EINTR) continue;
    if (read_now < 0) return std::strerror(errno);
    if (read_now == 0) break;
    got += static_cast<std::size_t>(read_now);
  }
  text.resize(got);
  return {};
}

// The first line of a secret's file, its line end dropped; empty, or why it is refused.
std::string ReadSecretFile(const std::string& path, std::string& line) {
  std::string text;
  if (std::string refused = ReadRegularFile(path, kMaxSecretLine + 2, text); !refused.empty())
    return refused;
  if (text.empty()) return "the file is empty";
  line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxSecretLine) return "longer than any secret that can be stored";
  return {};
}

// The configuration file's text; raises ECtlError naming the file when it cannot be had.
std::string ConfigFileText(const std::string& path) {
  std::string text;
  const std::string refused = ReadRegularFile(path, kMaxConfigBytes + 1, text);
  if (!refused.empty()) throw ECtlError(path + ": cannot read the file: " + refused);
  if (text.size() > kMaxConfigBytes)
    throw ECtlError(path + ": the file is larger than " + std::to_string(kMaxConfigBytes) +
                    " bytes, more than any configuration needs");
  return text;
}

// One table of the file, with where it is, for messages that name their line.
struct TEntry {
  const toml::table& Table;
  const std::string& File;
  std::string Folder;

  [[noreturn]] void Fail(const toml::node& at, const std::string& text) const {
    throw ECtlError(File + ":" + std::to_string(at.source().begin.line) + ": " + text);
  }
  [[noreturn]] void Fail(const std::string& text) const { Fail(Table, text); }

  void CheckKeys(const std::set<std::string>& common, const std::set<std::string>& own) const {
    for (const auto& [key, value] : Table)
      if (!common.contains(std::string(key.str())) && !own.contains(std::string(key.str())))
        Fail(value, "unknown key \"" + std::string(key.str()) + "\"");
  }

  template <class TValue>
  std::optional<TValue> Get(const char* key) const {
    const toml::node* node = Table.get(key);
    if (!node) return std::nullopt;
    if (const std::optional<TValue> value = node->value_exact<TValue>()) return value;
    Fail(*node, std::string("\"") + key + "\" has the wrong type");
  }

  std::string Text(const char* key, const std::string& def = {}) const {
    return Get<std::string>(key).value_or(def);
  }

  // A secret given as text or by reference; nullopt when neither is given.
  std::optional<std::string> Secret(const char* key, const std::string& file_key) const {
    const std::optional<std::string> text = Get<std::string>(key);
    const std::optional<std::string> path = Get<std::string>(file_key.c_str());
    if (text && path)
      Fail(*Table.get(key), std::string("give \"") + key + "\" or \"" + file_key + "\", not both");
    if (!path) return text;
    const std::string full = path->starts_with('/') ? *path : Folder + "/" + *path;
    std::string line;
    if (const std::string refused = ReadSecretFile(full, line); !refused.empty())
      Fail(*Table.get(file_key), "cannot read " + file_key + " \"" + *path + "\": " + refused);
    return line;
  }
};

template <class TChoice>
TChoice Choice(const TEntry& entry, const char* key, TChoice def,
               bool (*parse)(const std::string&, TChoice&)) {
  const std::optional<std::string> text = entry.Get<std::string>(key);
  if (!text) return def;
  TChoice value = def;
  if (!parse(*text, value))
    entry.Fail(*entry.Table.get(key), "unknown " + std::string(key) + " \"" + *text + "\"");
  return value;
}

// The entry laid over the account as the store has it (or a new one): every value from the
// file or its default, but the secrets the file leaves out stay.
template <class T>
void ReadCommon(const TEntry& entry, const TStandardPorts& ports, T& account) {
  account.Server = entry.Text("server");
  account.Security = Choice(entry, "security", TSecurity::None, ParseSecurity);
  const int64_t port =
      entry.Get<int64_t>("port").value_or(ports[static_cast<int>(account.Security)]);
  if (port < 1 || port > 65535) entry.Fail(*entry.Table.get("port"), "port out of range");
  account.Port = static_cast<int32_t>(port);
  account.Fingerprint = entry.Text("fingerprint");
  account.Login = entry.Text("login");
  const TOAuthProvider was_provider = account.OAuthProvider;
  const std::string was_token_url = account.OAuthTokenUrl, was_client = account.OAuthClientId;
  account.Authentication =
      Choice(entry, "authentication", TAuthentication::Password, ParseAuthentication);
  account.OAuthProvider = Choice(entry, "provider", TOAuthProvider::Custom, ParseProvider);
  account.OAuthAuthorizeUrl = entry.Text("authorize_url");
  account.OAuthTokenUrl = entry.Text("token_url");
  account.OAuthScopes = entry.Text("scopes");
  account.OAuthClientId = entry.Text("client_id");
  if (const auto secret = entry.Secret("client_secret", "client_secret_file"))
    account.OAuthClientSecret = *secret;
  if (const auto token = entry.Get<std::string>("refresh_token")) {
    account.OAuthRefreshToken = *token;
  } else if (account.Authentication != TAuthentication::OAuth2 ||
             account.OAuthProvider != was_provider || account.OAuthTokenUrl != was_token_url ||
             account.OAuthClientId != was_client) {
    // A sign-in belongs to one client of one provider, as the dialogs keep it.
    account.OAuthRefreshToken.clear();
  }
}

template <class T>
void CheckOAuthEntry(const TEntry& entry, const T& account, const std::string& caption,
                     bool secret_given) {
  if (account.Authentication != TAuthentication::OAuth2) return;
  const TOAuthCheck check =
      CheckOAuthFields(account.Login, account.OAuthProvider, account.OAuthAuthorizeUrl,
                       account.OAuthTokenUrl, account.OAuthClientId, account.OAuthClientSecret,
                       secret_given, !account.OAuthRefreshToken.empty());
  if (check == TOAuthCheck::Ok || check == TOAuthCheck::NotSignedIn) return;
  entry.Fail((check == TOAuthCheck::SecretTooLong ? std::string(kDataTooLong) : caption) + ": " +
             OAuthCheckText(check));
}

std::string Unasked(const std::string& text, bool no_password) {
  return no_password ? text + " (give password or password_file)" : text;
}

template <class T>
void CheckSound(const TEntry& entry, const T& account) {
  std::string field = UnsoundField(account);
  if (field.empty()) return;
  std::replace(field.begin(), field.end(), '-', '_');
  entry.Fail("\"" + field +
             "\" holds a line break, a NUL byte or (a name) a control character, which no server "
             "or terminal takes as text");
}

void ReadDestination(const TEntry& entry, TSMTPAccount& destination) {
  entry.CheckKeys(kAccountKeys, kDestinationKeys);
  ReadCommon(entry, kSMTPPorts, destination);
  destination.EMail = entry.Text("email");
  destination.Protocol = Choice(entry, "protocol", TDeliveryProtocol::Smtp, ParseProtocol);
  if (!entry.Table.contains("port"))
    destination.Port = ProtocolPort(TDeliveryProtocol::Smtp, destination.Protocol,
                                    destination.Security, destination.Port);
  const auto password = entry.Secret("password", "password_file");
  if (password) destination.Password = *password;
  if (destination.Login.empty()) destination.Password.clear();
  CheckSound(entry, destination);
  const TSMTPCheck check =
      CheckSMTPFields(destination.Name, destination.EMail, destination.Server, destination.Login,
                      destination.Password, password.has_value(),
                      destination.Authentication == TAuthentication::Password);
  if (check != TSMTPCheck::Ok)
    entry.Fail(SMTPCheckCaption(check) + ": " +
               Unasked(SMTPCheckText(check), check == TSMTPCheck::NoPassword));
  const TProtocolCheck protocol =
      CheckProtocolServer(destination.Protocol, destination.Server, destination.Security);
  if (protocol != TProtocolCheck::Ok)
    entry.Fail(SMTPCheckCaption(TSMTPCheck::Server) + ": " +
               ProtocolCheckText(protocol, destination.Server));
  CheckOAuthEntry(
      entry, destination, SMTPCheckCaption(TSMTPCheck::Name),
      entry.Table.contains("client_secret") || entry.Table.contains("client_secret_file"));
}

// A mailbox's Keep values, each with its default when the file leaves it out.
void ReadKeep(const TEntry& entry, TKeepOnServer& keep) {
  keep.LeaveOnServer = entry.Get<bool>("leave_on_server").value_or(false);
  const auto number = [&](const char* key, int32_t most) {
    const int64_t value = entry.Get<int64_t>(key).value_or(0);
    if (value < 0 || value > most)
      entry.Fail(*entry.Table.get(key), std::string(key) + " must be 0 to " + std::to_string(most));
    return static_cast<int32_t>(value);
  };
  keep.DeleteAfterDays = number("delete_after_days", kMaxDeleteAfterDays);
  keep.DeleteLargerThan = number("delete_larger_than", kMaxDeleteLargerThan);
}

void ReadHold(const TEntry& entry, TPOP3Account& mailbox) {
  mailbox.HoldRefused = entry.Get<bool>("hold_refused").value_or(kDefHoldRefused);
  mailbox.NoticeAddress = entry.Text("notice_address");
  if (!NoticeAddressAcceptable(mailbox.NoticeAddress))
    entry.Fail(*entry.Table.get("notice_address"), kNoticeAddressText);
}

void ReadRouting(const TEntry& entry, const TSetup& setup, TPOP3Account& mailbox) {
  TRouting& routing = mailbox.Routing;
  routing = TRouting();
  routing.ByRecipient = entry.Get<bool>("route_by_recipient").value_or(false);
  routing.Headers = entry.Text("recipient_headers", routing.Headers);
  routing.FromToCc = entry.Get<bool>("recipient_to_cc").value_or(false);
  if (const toml::node* node = entry.Table.get("route")) {
    const toml::array* routes = node->as_array();
    if (!routes) entry.Fail(*node, "\"route\" must be [[mailbox.route]] tables");
    for (const toml::node& item : *routes) {
      if (!item.as_table()) entry.Fail(item, "\"route\" must be [[mailbox.route]] tables");
      const TEntry route{*item.as_table(), entry.File, entry.Folder};
      route.CheckKeys(kRouteKeys, {});
      const std::string name = route.Text("destination");
      const TSMTPAccount* destination = FindDestination(setup, name);
      if (!destination) route.Fail("no destination is named \"" + name + "\"");
      routing.Routes.push_back(
          {route.Text("address"), destination->Key, route.Get<bool>("rewrite").value_or(false)});
    }
  }
  const TRoutingProblem problem = CheckRouting(routing, setup.SMTPAccounts);
  if (problem.Check != TRoutingCheck::Ok)
    entry.Fail(std::string(kRoutingCaption) + ": " + RoutingCheckText(problem));
}

void ReadMailbox(const TEntry& entry, const TSetup& setup, TPOP3Account& mailbox) {
  entry.CheckKeys(kAccountKeys, kMailboxKeys);
  ReadCommon(entry, kPOP3Ports, mailbox);
  const auto password = entry.Secret("password", "password_file");
  if (password) mailbox.Password = *password;
  mailbox.Paused = entry.Get<bool>("paused").value_or(false);
  ReadKeep(entry, mailbox.Keep);
  ReadHold(entry, mailbox);
  ReadRouting(entry, setup, mailbox);
  const std::string forward_to = entry.Text("forward_to");
  const TSMTPAccount* destination =
      forward_to.empty() ? nullptr : FindDestination(setup, forward_to);
  if (!forward_to.empty() && !destination)
    entry.Fail(*entry.Table.get("forward_to"), "no destination is named \"" + forward_to + "\"");
  mailbox.ForwardTo = destination ? destination->Key : std::string();
  CheckSound(entry, mailbox);
  const TPOP3Check check = CheckPOP3Fields(
      mailbox.Name, mailbox.Server, mailbox.Login, destination != nullptr, mailbox.Password,
      password.has_value(), mailbox.Authentication == TAuthentication::Password);
  if (check != TPOP3Check::Ok)
    entry.Fail(POP3CheckCaption(check) + ": " +
               Unasked(POP3CheckText(check), check == TPOP3Check::NoPassword));
  CheckOAuthEntry(
      entry, mailbox, POP3CheckCaption(TPOP3Check::Name),
      entry.Table.contains("client_secret") || entry.Table.contains("client_secret_file"));
}

// The tables of one kind, as [[kind]] entries.
std::vector<const toml::table*> Tables(const toml::table& file, const std::string& path,
                                       const char* kind) {
  std::vector<const toml::table*> tables;
  const toml::node* node = file.get(kind);
  if (!node) return tables;
  const toml::array* array = node->as_array();
  if (!array)
    throw ECtlError(path + ":" + std::to_string(node->source().begin.line) + ": \"" + kind +
                    "\" must be [[" + kind + "]] tables");
  for (const toml::node& item : *array) {
    if (!item.as_table())
      throw ECtlError(path + ":" + std::to_string(item.source().begin.line) + ": \"" + kind +
                      "\" must be [[" + kind + "]] tables");
    tables.push_back(item.as_table());
  }
  return tables;
}

// The accounts of one kind as the file has them, each over the stored one of its name.
template <class T, class TRead>
void ReadAccounts(const toml::table& file, const std::string& path, const std::string& folder,
                  const char* kind, const TAccountList<T>& stored, TAccountList<T>& result,
                  TRead read) {
  std::set<std::string> names;
  for (const toml::table* table : Tables(file, path, kind)) {
    const TEntry entry{*table, path, folder};
    const std::string name = entry.Text("name");
    if (name.empty()) entry.Fail(std::string("a ") + kind + " needs a name");
    if (!names.insert(name).second)
      entry.Fail(std::string("a second ") + kind + " named \"" + name + "\"");
    const T* was = nullptr;
    for (const T& account : stored)
      if (account.Name == name) was = &account;
    std::unique_ptr<T> account = T::Create(was ? was->Key : NewAccountKey());
    if (was) account->Assign(*was);
    account->Name = name;
    read(entry, *account);
    result.Add(std::move(account));
  }
}

template <class T>
void Clear(TAccountList<T>& accounts) {
  while (accounts.Count() > 0) accounts.Delete(accounts.Count() - 1);
}

template <class T>
void AddPlan(const char* kind, const TAccountList<T>& was, const TAccountList<T>& now,
             std::vector<std::string>& plan, int counts[3]) {
  for (const T& account : now) {
    const T* before = was.FindByKey(account.Key);
    if (!before) {
      plan.push_back(std::string("add ") + kind + " \"" + account.Name + "\"");
      ++counts[0];
    } else if (const auto changes = DescribeChanges(*before, account); !changes.empty()) {
      std::string line = std::string("change ") + kind + " \"" + account.Name + "\":";
      for (const std::string& change : changes) line += "\n    " + change;
      plan.push_back(line);
      ++counts[1];
    }
  }
  for (const T& account : was)
    if (!now.FindByKey(account.Key)) {
      plan.push_back(std::string("remove ") + kind + " \"" + account.Name + "\"");
      ++counts[2];
    }
}

void AddSettingPlan(const char* name, int64_t was, int64_t now, std::vector<std::string>& plan,
                    int counts[3]) {
  if (was == now) return;
  plan.push_back(std::string("change setting ") + name + ": " + std::to_string(was) + " -> " +
                 std::to_string(now));
  ++counts[1];
}

// The OAuth 2.0 accounts the service cannot log in to until they are signed in.
template <class T>
void PrintUnsigned(const TAccountList<T>& accounts) {
  for (const T& account : accounts)
    if (account.Authentication == TAuthentication::OAuth2 && account.OAuthRefreshToken.empty())
      std::cout << "Not signed in: \"" << account.Name << "\" (kestrinctl sign-in \""
                << account.Name << "\").\n";
}

// A setting of at least 1 that the store holds as a 32-bit number: a larger one would be
// stored cut to another value.
int32_t Setting(const TEntry& entry, const char* key, int32_t def) {
  const int64_t value = entry.Get<int64_t>(key).value_or(def);
  if (value < 1 || value > std::numeric_limits<int32_t>::max())
    entry.Fail(*entry.Table.get(key), std::string(key) + " must be 1 to " +
                                          std::to_string(std::numeric_limits<int32_t>::max()));
  return static_cast<int32_t>(value);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void ExportConfig(const std::string& file, bool with_secrets) {
  CheckReadable();
  TSetup setup;
  setup.Load();
  const std::string text = ConfigText(setup, with_secrets);
  if (file.empty())
    std::cout << text;
  else
    WriteNewFile(file, text, with_secrets);
}

int ApplyConfig(const std::string& path, bool dry_run) {
  toml::table file;
  try {
    file = toml::parse(ConfigFileText(path), path);
  } catch (const toml::parse_error& error) {
    throw ECtlError(path + ":" + std::to_string(error.source().begin.line) + ": " +
                    std::string(error.description()));
  }
  const std::string folder = FolderOf(path);
  for (const auto& [key, value] : file)
    if (key != "settings" && key != "destination" && key != "mailbox")
      throw ECtlError(path + ":" + std::to_string(value.source().begin.line) +
                      ": unknown table \"" + std::string(key.str()) + "\"");
  TCtlStore store;
  TSetup& setup = store.Edit();
  if (const toml::node* node = file.get("settings")) {
    if (!node->as_table())
      throw ECtlError(path + ":" + std::to_string(node->source().begin.line) +
                      ": \"settings\" must be a table");
    const TEntry entry{*node->as_table(), path, folder};
    entry.CheckKeys(kSettingKeys, {});
    setup.Interval = Setting(entry, "interval", kDefInterval);
    setup.MaxThreads = Setting(entry, "max_threads", kDefMaxThreads);
    setup.MaxPerHost = Setting(entry, "max_per_host", kDefMaxPerHost);
    setup.Verbose = entry.Get<bool>("verbose").value_or(kDefVerbose);
    setup.Timeout = Setting(entry, "timeout", kDefTimeout);
    setup.MaxMessageSize = Setting(entry, "max_message_size", kDefMaxMessageSize);
    const int64_t metrics_port = entry.Get<int64_t>("metrics_port").value_or(kDefMetricsPort);
    if (metrics_port < 0 || metrics_port > 65535)
      entry.Fail(*entry.Table.get("metrics_port"), "metrics_port must be 0 (off) to 65535");
    setup.MetricsPort = static_cast<int32_t>(metrics_port);
  }
  TSMTPAccounts destinations;
  ReadAccounts(
      file, path, folder, "destination", setup.SMTPAccounts, destinations,
      [](const TEntry& entry, TSMTPAccount& destination) { ReadDestination(entry, destination); });
  Clear(setup.SMTPAccounts);
  for (const TSMTPAccount& destination : destinations) {
    std::unique_ptr<TSMTPAccount> copy = TSMTPAccount::Create(destination.Key);
    copy->Assign(destination);
    setup.SMTPAccounts.Add(std::move(copy));
  }
  TPOP3Accounts mailboxes;
  ReadAccounts(
      file, path, folder, "mailbox", setup.POP3Accounts, mailboxes,
      [&setup](const TEntry& entry, TPOP3Account& mailbox) { ReadMailbox(entry, setup, mailbox); });
  Clear(setup.POP3Accounts);
  for (const TPOP3Account& mailbox : mailboxes) {
    std::unique_ptr<TPOP3Account> copy = TPOP3Account::Create(mailbox.Key);
    copy->Assign(mailbox);
    setup.POP3Accounts.Add(std::move(copy));
  }
  setup.LinkAccounts();

  const TSetup& base = store.Base();
  std::vector<std::string> plan;
  int counts[3] = {0, 0, 0};
  AddSettingPlan("interval", base.Interval, setup.Interval, plan, counts);
  AddSettingPlan("max_threads", base.MaxThreads, setup.MaxThreads, plan, counts);
  AddSettingPlan("max_per_host", base.MaxPerHost, setup.MaxPerHost, plan, counts);
  AddSettingPlan("verbose", base.Verbose, setup.Verbose, plan, counts);
  AddSettingPlan("timeout", base.Timeout, setup.Timeout, plan, counts);
  AddSettingPlan("max_message_size", base.MaxMessageSize, setup.MaxMessageSize, plan, counts);
  AddSettingPlan("metrics_port", base.MetricsPort, setup.MetricsPort, plan, counts);
  AddPlan("destination", base.SMTPAccounts, setup.SMTPAccounts, plan, counts);
  AddPlan("mailbox", base.POP3Accounts, setup.POP3Accounts, plan, counts);
  if (plan.empty()) {
    std::cout << "Nothing to change: the store already matches " << path << ".\n";
    return 0;
  }
  for (const std::string& line : plan) std::cout << line << "\n";
  if (dry_run) {
    std::cout << "Dry run: nothing was written.\n";
    return 0;
  }
  store.Save();
  PrintUnsigned(setup.SMTPAccounts);
  PrintUnsigned(setup.POP3Accounts);
  std::cout << "Applied " << path << ": " << counts[0] << " added, " << counts[1] << " changed, "
            << counts[2] << " removed.\n";
  NoteRestartIfRunning();
  return 0;
}

}  // namespace kestrin
