#include "tests/support/real_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/test_ca.h"

extern char** environ;

namespace kestrin::testing {

namespace fs = std::filesystem;

std::string MakeFolder(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  return pattern;
}

std::string MakeFolderIn(const std::string& parent, const char* name) {
  std::string pattern = (fs::path(parent) / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a folder in " + parent);
  return pattern;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

namespace {

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDovecotLmtp = "/usr/lib/dovecot/lmtp";
constexpr const char* kSievePlugin = "/usr/lib/dovecot/modules/lib90_sieve_plugin.so";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostfixMaster = "/usr/lib/postfix/sbin/master";
constexpr const char* kLoopback = "127.0.0.1";
constexpr const char* kSecureLoopback = "127.0.0.2";
constexpr const char* kInstallHint = " (install it with: sudo scripts/bootstrap)";
// The name of the socket of Dovecot's authentication service that Postfix asks, in its base_dir.
constexpr const char* kDovecotAuthSocket = "auth-postfix";
// Dovecot will not give mail access to root; as root the mailbox belongs to "nobody".
constexpr uid_t kRootMailUid = 65534;
constexpr gid_t kRootMailGid = 65534;
// How long a server may take to accept connections, and to end after SIGTERM.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(20);

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// `host` (an IPv4 or IPv6 address) at `port`; its size.
socklen_t SocketAddress(const std::string& host, std::uint16_t port, sockaddr_storage& address) {
  address = {};
  if (host.find(':') != std::string::npos) {
    sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
    return sizeof(sockaddr_in6);
  }
  sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(address);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
  return sizeof(sockaddr_in);
}

// Whether a socket can be bound to `port` of `host` now; 0 asks for any port, which `port`
// then names.
bool Bindable(const std::string& host, std::uint16_t& port) {
  sockaddr_storage address{};
  socklen_t length = SocketAddress(host, port, address);
  const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (probe >= 0) ::close(probe);
  if (ok)
    port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(address).sin_port);
  return ok;
}

// The first port the system hands to outgoing connections.
int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return range >> first ? first : 0;
}

// A port of `host` that was free a moment ago; the server binds it right after. It is taken
// below the ports the system hands to outgoing connections, so that no test's client takes it in
// between, from a random start, so that two test programs seldom try the same one.
std::uint16_t FreePort(const std::string& host = kLoopback) {
  constexpr int kLowest = 10000;
  const int span = FirstEphemeralPort() - kLowest;
  if (span >= 1000) {
    thread_local std::minstd_rand random(std::random_device{}());
    const int start = static_cast<int>(random() % static_cast<unsigned>(span));
    for (int tried = 0; tried < 500; ++tried) {
      std::uint16_t port = static_cast<std::uint16_t>(kLowest + (start + tried) % span);
      if (Bindable(host, port)) return port;
    }
  }
  // A system that hands out (nearly) every port: any one it names.
  std::uint16_t any = 0;
  if (!Bindable(host, any)) throw std::runtime_error("no free port on " + host);
  return any;
}

bool Accepts(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  const socklen_t length = SocketAddress(host, port, address);
  const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok =
      probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), length) == 0;
  if (probe >= 0) ::close(probe);
  return ok;
}

bool MailNeedsOtherOwner() { return geteuid() == 0; }

void GiveToMailUser(const fs::path& path) {
  if (MailNeedsOtherOwner() && ::chown(path.c_str(), kRootMailUid, kRootMailGid) != 0)
    throw std::runtime_error("cannot hand " + path.string() + " to the mail user");
}

// Starts a program with no input and its output appended to a log file; raises when it cannot.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Runs a program to its end with its output in a log file; raises with the log when it fails.
void RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = Spawn(argv, log);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " " + argv.back() + " failed:\n" + ReadFile(log));
}

}  // namespace

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::uint16_t FreeLoopbackPort() { return FreePort(); }

// --- ServerProcess ---------------------------------------------------------------------------

void ServerProcess::Start(const std::vector<std::string>& argv, const std::string& log,
                          std::uint16_t port, const std::string& host) {
  pid_ = Spawn(argv, log);
  program_ = argv[0];
  AwaitPort(port, log, host);
}

void ServerProcess::AwaitPort(std::uint16_t port, const std::string& log, const std::string& host) {
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (!Accepts(host, port)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(program_ + " ended at start:\n" + ReadFile(log));
    }
    if (std::chrono::steady_clock::now() > limit) {
      Stop();
      throw std::runtime_error(program_ + " did not accept connections on port " +
                               std::to_string(port) + ":\n" + ReadFile(log));
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

std::string ServerProcess::StartAndAwaitLine(const std::vector<std::string>& argv,
                                             const std::string& log, const std::string& prefix) {
  pid_ = Spawn(argv, log);
  program_ = argv[0];
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    const std::string text = ReadFile(log);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      if (text.compare(at, prefix.size(), prefix) == 0)
        return text.substr(at + prefix.size(), end - at - prefix.size());
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(program_ + " ended at start:\n" + text);
    }
    if (std::chrono::steady_clock::now() > limit) {
      Stop();
      throw std::runtime_error(program_ + " did not say \"" + prefix + "\" in time:\n" + text);
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

std::vector<pid_t> ServerProcess::Processes() const {
  std::vector<pid_t> processes;
  if (pid_ <= 0) return processes;
  const pid_t master = pid_;
  processes.push_back(master);
  std::error_code ignored;
  for (fs::directory_iterator it("/proc", ignored), end; it != end; it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name in brackets may hold blanks, the rest follows it.
    const std::string stat = ReadFile((it->path() / "stat").string());
    const std::size_t after = stat.rfind(')');
    if (after == std::string::npos) continue;
    std::istringstream rest(stat.substr(after + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == master) processes.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return processes;
}

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
}

// --- DovecotServer ---------------------------------------------------------------------------

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string DovecotServer::Missing() {
  if (access(kDovecot, X_OK) == 0) return {};
  return std::string(
             "Dovecot is not installed: needs the Debian packages dovecot-core and "
             "dovecot-pop3d") +
         kInstallHint;
}

DovecotServer::DovecotServer() {
  folder_ = MakeFolder("kestrin-dovecot");
  // Dovecot's own unprivileged processes read the password file from here.
  ::chmod(folder_.c_str(), 0755);
  const fs::path root(folder_);
  maildir_ = (root / "Maildir").string();
  for (const char* sub : {"run", "state", "Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp"})
    fs::create_directories(root / sub);
  for (const char* sub : {"Maildir", "Maildir/cur", "Maildir/new", "Maildir/tmp"})
    GiveToMailUser(root / sub);
}

DovecotServer::~DovecotServer() {
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void DovecotServer::Start() { Launch(nullptr, kLoopback); }

void DovecotServer::StartLockingSessions() {
  lock_sessions_ = true;
  Launch(nullptr, kLoopback);
}

void DovecotServer::Kill() {
  // Its sessions first, so that none outlives the master to go on with a client.
  const std::vector<pid_t> processes = process_.Processes();
  for (auto it = processes.rbegin(); it != processes.rend(); ++it) ::kill(*it, SIGKILL);
  process_.Stop();
}

void DovecotServer::StartOnIPv6() { Launch(nullptr, "::1"); }

void DovecotServer::StartSecure(const TestCertificate& certificate) {
  Launch(&certificate, kSecureLoopback);
}

void DovecotServer::StartWithOAuth(const TestCertificate& certificate, const DovecotOAuth& oauth) {
  Launch(&certificate, kSecureLoopback, &oauth);
}

std::string DovecotServer::auth_socket() const {
  return (fs::path(folder_) / "run" / kDovecotAuthSocket).string();
}

void DovecotServer::Launch(const TestCertificate* certificate, const char* address,
                           const DovecotOAuth* oauth) {
  const fs::path root(folder_);
  WriteFile(root / "passwd", user_ + ":{PLAIN}" + password_ + "\n");
  ::chmod((root / "passwd").c_str(), 0644);
  // Dovecot takes a connection whose two ends have one address for a secure one and lets it log
  // in without TLS; the secure server listens where the clients' loopback address is not.
  address_ = address;
  const bool as_root = MailNeedsOtherOwner();
  const uid_t uid = as_root ? kRootMailUid : getuid();
  const gid_t gid = as_root ? kRootMailGid : getgid();
  port_ = FreePort(address_);
  std::ostringstream conf;
  conf << "base_dir = " << folder_ << "/run\n"
       << "state_dir = " << folder_ << "/state\n"
       << "log_path = " << folder_ << "/dovecot.log\n"
       << "protocols = pop3\n"
       << "listen = " << address_ << "\n";
  if (certificate) {
    tls_port_ = FreePort(address_);
    // Dovecot reads the files at start, as the user that starts it.
    conf << "ssl = required\n"
         << "ssl_cert = <" << certificate->cert_file << "\n"
         << "ssl_key = <" << certificate->key_file << "\n"
         << "disable_plaintext_auth = yes\n";
  } else {
    conf << "ssl = no\n"
         << "disable_plaintext_auth = no\n";
  }
  if (oauth) {
    // The passdb asks the token service about every token: nothing is cached or read locally.
    std::ostringstream oauth2;
    oauth2 << "introspection_url = " << oauth->introspection_url << "\n"
           << "introspection_mode = post\n"
           << "username_attribute = username\n"
           << "active_attribute = active\n"
           << "active_value = true\n"
           << "tls_ca_cert_file = " << oauth->ca_file << "\n";
    WriteFile(root / "dovecot-oauth2.conf.ext", oauth2.str());
    ::chmod((root / "dovecot-oauth2.conf.ext").c_str(), 0644);
    conf << "auth_mechanisms = " << oauth->mechanisms
         << "\n"
         // A refusal is answered at once.
         << "auth_failure_delay = 0\n"
         << "passdb {\n  driver = oauth2\n  args = " << folder_
         << "/dovecot-oauth2.conf.ext\n}\n"
         // Postfix's smtpd, running as its own user, asks here.
         << "service auth {\n  unix_listener " << kDovecotAuthSocket
         << " {\n    mode = 0666\n  }\n}\n";
  } else {
    conf << "auth_mechanisms = plain\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << folder_
         << "/passwd\n}\n";
  }
  conf << "first_valid_uid = 1\n"
       << "mail_location = maildir:" << maildir_ << "\n"
       << "pop3_uidl_format = %08Xu%08Xv\n"
       << (lock_sessions_ ? "pop3_lock_session = yes\n" : "")
       << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid
       << " home=" << folder_ << "\n}\n"
       << "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = " << address_
       << "\n"
       << "    port = " << port_ << "\n  }\n";
  if (certificate)
    conf << "  inet_listener pop3s {\n    address = " << address_ << "\n    port = " << tls_port_
         << "\n    ssl = yes\n  }\n";
  conf << "}\n"
       << "service anvil {\n  chroot =\n"
       // Without the listener the auth process delays no client for its earlier failures: the
       // tests refuse tokens on purpose, one after the other.
       << (oauth ? "  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n" : "") << "}\n"
       << "service imap-login {\n  chroot =\n}\n";
  if (!as_root) {
    // Without root, every Dovecot process runs as the current user.
    const passwd* self = getpwuid(getuid());
    const std::string name = self ? self->pw_name : "nobody";
    conf << "default_internal_user = " << name << "\n"
         << "default_login_user = " << name << "\n";
  }
  WriteFile(root / "dovecot.conf", conf.str());
  process_.Start({kDovecot, "-F", "-c", (root / "dovecot.conf").string()},
                 (root / "dovecot.out").string(), port_, address_);
  // Both listeners must be up before a test connects to either.
  if (certificate) process_.AwaitPort(tls_port_, (root / "dovecot.out").string(), address_);
}

void DovecotServer::AddMessage(const std::string& bytes) {
  ++added_;
  // Maildir delivery: written in tmp/, then moved into new/ whole. The names sort in the order
  // of adding, which is the order Dovecot numbers new messages in.
  std::string name = std::to_string(1000000000 + added_) + ".M" + std::to_string(added_) + "P" +
                     std::to_string(getpid()) + ".kestrin";
  // Dovecot's own delivery names a message's size and its size with CR LF line ends, so that a
  // listing need not read the message. Given here for text with LF line ends, whose second size
  // is plain to count; for any other, Dovecot counts as it reads.
  if (bytes.find_first_of(std::string_view("\r\0", 2)) == std::string::npos)
    name += ",S=" + std::to_string(bytes.size()) +
            ",W=" + std::to_string(bytes.size() + std::count(bytes.begin(), bytes.end(), '\n'));
  const fs::path temporary = fs::path(maildir_) / "tmp" / name;
  WriteFile(temporary, bytes);
  GiveToMailUser(temporary);
  fs::rename(temporary, fs::path(maildir_) / "new" / name);
}

std::vector<std::string> DovecotServer::Mailbox() const {
  std::vector<fs::path> files;
  for (const char* sub : {"new", "cur"})
    for (const auto& entry : fs::directory_iterator(fs::path(maildir_) / sub))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<std::string> messages;
  for (const fs::path& file : files) messages.push_back(ReadFile(file));
  return messages;
}

// --- DovecotLmtpServer -----------------------------------------------------------------------

std::string DovecotLmtpServer::Missing() {
  if (access(kDovecot, X_OK) == 0 && access(kDovecotLmtp, X_OK) == 0 &&
      access(kSievePlugin, R_OK) == 0)
    return {};
  return std::string(
             "Dovecot's LMTP server with Sieve is not installed: needs the Debian packages "
             "dovecot-core, dovecot-lmtpd and dovecot-sieve") +
         kInstallHint;
}

DovecotLmtpServer::DovecotLmtpServer() {
  folder_ = MakeFolder("kestrin-lmtp");
  ::chmod(folder_.c_str(), 0755);
  const fs::path root(folder_);
  for (const char* sub : {"run", "state", "home"}) fs::create_directories(root / sub);
  // The delivery runs as the mail user, which makes the users' homes and compiles the script.
  GiveToMailUser(root / "home");
}

DovecotLmtpServer::~DovecotLmtpServer() {
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string DovecotLmtpServer::socket_path() const {
  return (fs::path(folder_) / "run" / "lmtp").string();
}

void DovecotLmtpServer::Start(const std::string& sieve_script) {
  const fs::path root(folder_);
  fs::create_directories(root / "sieve");
  WriteFile(root / "sieve" / "filter.sieve", sieve_script);
  ::chmod((root / "sieve").c_str(), 0755);
  ::chmod((root / "sieve" / "filter.sieve").c_str(), 0644);
  GiveToMailUser(root / "sieve");
  GiveToMailUser(root / "sieve" / "filter.sieve");
  const bool as_root = MailNeedsOtherOwner();
  const uid_t uid = as_root ? kRootMailUid : getuid();
  const gid_t gid = as_root ? kRootMailGid : getgid();
  port_ = FreePort();
  std::ostringstream conf;
  conf << "base_dir = " << folder_ << "/run\n"
       << "state_dir = " << folder_ << "/state\n"
       << "log_path = " << folder_ << "/dovecot.log\n"
       << "info_log_path = " << folder_ << "/dovecot.log\n"
       << "protocols = lmtp\n"
       << "listen = " << kLoopback << "\n"
       << "ssl = no\n"
       << "postmaster_address = postmaster@example.org\n"
       << "first_valid_uid = 1\n"
       // Every local part is a user; its mail and its compiled script live in its home.
       << "passdb {\n  driver = static\n  args = nopassword=y\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid
       << " home=" << folder_ << "/home/%n allow_all_users=yes\n}\n"
       << "mail_location = maildir:~/Maildir\n"
       << "lda_mailbox_autocreate = yes\n"
       << "protocol lmtp {\n  mail_plugins = $mail_plugins sieve\n}\n"
       << "plugin {\n  sieve = file:~/sieve;active=" << folder_ << "/sieve/filter.sieve\n"
       << "  sieve_before =\n}\n"
       << "service lmtp {\n  unix_listener lmtp {\n    mode = 0666\n  }\n"
       << "  inet_listener lmtp {\n    address = " << kLoopback << "\n    port = " << port_
       << "\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n"
       << "service imap-login {\n  chroot =\n}\n"
       << "service pop3-login {\n  chroot =\n}\n";
  if (!as_root) {
    const passwd* self = getpwuid(getuid());
    const std::string name = self ? self->pw_name : "nobody";
    conf << "default_internal_user = " << name << "\n"
         << "default_login_user = " << name << "\n";
  }
  WriteFile(root / "dovecot.conf", conf.str());
  process_.Start({kDovecot, "-F", "-c", (root / "dovecot.conf").string()},
                 (root / "dovecot.out").string(), port_, kLoopback);
  // The socket is made with the TCP listener; waited for all the same.
  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(socket_path())) {
    if (std::chrono::steady_clock::now() > limit)
      throw std::runtime_error("Dovecot made no LMTP socket:\n" + Log());
    std::this_thread::sleep_for(kPollStep);
  }
}

std::vector<std::string> DovecotLmtpServer::Folder(const std::string& user,
                                                   const std::string& folder) const {
  // Maildir++: the inbox is the Maildir itself, another folder ".<name>" inside it.
  const fs::path maildir = fs::path(folder_) / "home" / user / "Maildir" /
                           (folder.empty() ? std::string() : "." + folder);
  std::vector<fs::path> files;
  std::error_code missing;
  for (const char* sub : {"new", "cur"})
    for (fs::directory_iterator it(maildir / sub, missing), end; it != end; it.increment(missing))
      files.push_back(it->path());
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<std::string> messages;
  for (const fs::path& file : files) messages.push_back(ReadFile(file.string()));
  return messages;
}

std::string DovecotLmtpServer::Log() const {
  return ReadFile((fs::path(folder_) / "dovecot.log").string()) +
         ReadFile((fs::path(folder_) / "dovecot.out").string());
}

// --- SmtpServer ------------------------------------------------------------------------------

std::string SmtpServer::Missing() {
  static const bool present =
      std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") == 0;
  if (present) return {};
  return std::string("aiosmtpd is not installed: needs the Debian package python3-aiosmtpd") +
         kInstallHint;
}

SmtpServer::SmtpServer() : folder_(MakeFolder("kestrin-smtp")) {
  fs::create_directories(fs::path(folder_) / "store");
}

SmtpServer::~SmtpServer() {
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void SmtpServer::Start(bool refuse_every_other) {
  std::vector<std::string> options;
  if (refuse_every_other) options.push_back("--refuse-every-other");
  Launch(std::move(options));
}

void SmtpServer::StartRefusing(const std::string& data_reply,
                               const std::string& refused_recipient) {
  std::vector<std::string> options = {"--refuse-marked", data_reply};
  if (!refused_recipient.empty()) {
    options.push_back("--refuse-recipient");
    options.push_back(refused_recipient);
  }
  Launch(std::move(options));
}

void SmtpServer::StartOnIPv6() {
  address_ = "::1";
  Launch({});
}

void SmtpServer::StartSecure(const TestCertificate& certificate, SmtpTls tls) {
  Launch({tls == SmtpTls::StartTls ? "--starttls" : "--tls", certificate.cert_file,
          certificate.key_file, "--auth", login_, password_});
}

void SmtpServer::Launch(std::vector<std::string> options) {
  // The server binds a port of the system's choosing and names it, so that no other server
  // can take it between a choice and the bind.
  std::vector<std::string> argv = {kPython,    KESTRIN_SMTP_STORE_SCRIPT,
                                   "0",        (fs::path(folder_) / "store").string(),
                                   "--listen", address_};
  argv.insert(argv.end(), options.begin(), options.end());
  const std::string log = (fs::path(folder_) / "smtp.log").string();
  std::istringstream port(process_.StartAndAwaitLine(argv, log, "ready "));
  if (!(port >> port_)) throw std::runtime_error("smtp_store.py named no port:\n" + ReadFile(log));
}

void SmtpServer::Stop() { process_.Stop(); }

std::vector<StoredMessage> SmtpServer::Messages() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fs::path(folder_) / "store"))
    if (entry.path().extension() == ".eml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<StoredMessage> messages;
  for (const fs::path& file : files) {
    StoredMessage message;
    message.bytes = ReadFile(file);
    std::istringstream envelope(ReadFile(fs::path(file).replace_extension(".env")));
    std::getline(envelope, message.mail_from);
    for (std::string recipient; std::getline(envelope, recipient);)
      message.recipients.push_back(recipient);
    messages.push_back(std::move(message));
  }
  return messages;
}

bool SmtpServer::AwaitSessionsEnded() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    std::istringstream counts(ReadFile(fs::path(folder_) / "sessions"));
    int opened = -1;
    int ended = -2;
    counts >> opened >> ended;
    if (opened == ended) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// --- PostfixServer ---------------------------------------------------------------------------

namespace {

// The header blocks Postfix puts on top of a message it delivers, in front of what arrived.
struct DeliveryHeaders {
  std::string queue_id;
  std::string sender;
  std::string recipient;
  std::size_t body = 0;  // where the message as it arrived begins
};

// The header starting at `at` (with its folded lines): its name, its value, and where it ends.
struct Header {
  std::string name;
  std::string value;
  std::size_t end = std::string::npos;
};

Header ReadHeader(const std::string& bytes, std::size_t at) {
  Header header;
  std::size_t end = bytes.find('\n', at);
  while (end != std::string::npos && end + 1 < bytes.size() &&
         (bytes[end + 1] == ' ' || bytes[end + 1] == '\t'))
    end = bytes.find('\n', end + 1);
  if (end == std::string::npos) return header;
  const std::size_t colon = bytes.find(':', at);
  if (colon == std::string::npos || colon > end) return header;
  header.name = bytes.substr(at, colon - at);
  header.value = bytes.substr(colon + 1, end - colon - 1);
  header.value.erase(0, header.value.find_first_not_of(' '));
  header.end = end + 1;
  return header;
}

std::string WithoutAngles(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
    return address.substr(1, address.size() - 2);
  return address;
}

// Raises when the file does not begin as Postfix's virtual delivery writes it.
DeliveryHeaders ReadDeliveryHeaders(const std::string& bytes, const std::string& file) {
  DeliveryHeaders delivery;
  std::size_t at = 0;
  for (;;) {
    const Header header = ReadHeader(bytes, at);
    if (header.end == std::string::npos)
      throw std::runtime_error("no Received header from Postfix in " + file);
    at = header.end;
    if (header.name == "Return-Path") {
      delivery.sender = WithoutAngles(header.value);
    } else if (header.name == "Delivered-To") {
      delivery.recipient = header.value;
    } else if (header.name == "Received") {
      // "by HOST (Postfix) with SMTP id ID" (or ESMTP, as the client greeted).
      const std::size_t by = header.value.find(" (Postfix) with ");
      const std::size_t id = header.value.find(" id ", by);
      if (by == std::string::npos || id == std::string::npos)
        throw std::runtime_error("the first Received header is not Postfix's in " + file);
      const std::size_t start = id + 4;
      delivery.queue_id =
          header.value.substr(start, header.value.find_first_of(" \t\n", start) - start);
      delivery.body = at;
      return delivery;
    } else if (header.name != "X-Original-To") {
      throw std::runtime_error("unexpected header " + header.name + " above Postfix's in " + file);
    }
  }
}

}  // namespace

std::string PostfixServer::Missing() {
  if (access(kPostfixMaster, X_OK) != 0)
    return std::string("Postfix is not installed: needs the Debian package postfix") + kInstallHint;
  if (geteuid() != 0) return "Postfix runs only as root: its master process refuses other users";
  return {};
}

PostfixServer::PostfixServer(const std::string& parent)
    : folder_(parent.empty() ? MakeFolder("kestrin-postfix")
                             : MakeFolderIn(parent, "kestrin-postfix")) {
  // Postfix's unprivileged processes enter its queue and data folders from here.
  ::chmod(folder_.c_str(), 0755);
  const fs::path root(folder_);
  for (const char* sub : {"conf", "queue", "mail"}) fs::create_directories(root / sub);
  GiveToMailUser(root / "mail");
}

PostfixServer::~PostfixServer() {
  Thaw();
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::string PostfixServer::Maildir() const { return (fs::path(folder_) / "mail/Maildir").string(); }

void PostfixServer::WriteConfiguration(const TestCertificate* certificate,
                                       const std::string& dovecot_auth_socket) const {
  const fs::path root(folder_);
  std::ostringstream main;
  main << "compatibility_level = 3.6\n"
       << "queue_directory = " << folder_ << "/queue\n"
       << "data_directory = " << folder_ << "/data\n"
       << "maillog_file = /dev/stdout\n"
       << "inet_interfaces = loopback-only\n"
       << "inet_protocols = ipv4\n"
       << "myhostname = postfix.kestrin.test\n"
       << "mydestination =\n"
       << "mynetworks = 127.0.0.0/8\n"
       << "alias_maps =\n"
       << "alias_database =\n"
       // No reverse lookup of the client: loopback has no name worth waiting for.
       << "smtpd_peername_lookup = no\n"
       // Clients on loopback count as local, whose mail Postfix would give a Date, Message-ID
       // and From it lacks; the tests expect back what they sent.
       << "local_header_rewrite_clients =\n"
       // Queue ids that sort in the order of arrival.
       << "enable_long_queue_ids = yes\n"
       << "message_size_limit = " << size_limit_ << "\n"
       << "virtual_mailbox_limit = 0\n"
       // Every domain is delivered here, every recipient into the one Maildir.
       << "virtual_mailbox_domains = static:all\n"
       << "virtual_mailbox_base = " << folder_ << "/mail\n"
       << "virtual_mailbox_maps = static:Maildir/\n"
       // The virtual agent writes as the mail user: it refuses to deliver as root.
       << "virtual_uid_maps = static:" << kRootMailUid << "\n"
       << "virtual_gid_maps = static:" << kRootMailGid << "\n";
  if (hold_data_end_ > 0)
    main << "smtpd_end_of_data_restrictions = sleep " << hold_data_end_ << "\n";
  // Loopback clients are held to it too: no exceptions.
  if (connection_limit_ > 0)
    main << "smtpd_client_connection_count_limit = " << connection_limit_ << "\n"
         << "smtpd_client_event_limit_exceptions =\n";
  if (certificate)
    main << "smtpd_tls_security_level = may\n"
         << "smtpd_tls_cert_file = " << certificate->cert_file << "\n"
         << "smtpd_tls_key_file = " << certificate->key_file << "\n"
         << "smtpd_tls_auth_only = yes\n"
         << "smtpd_sasl_auth_enable = yes\n"
         << "smtpd_sasl_type = dovecot\n"
         << "smtpd_sasl_path = " << dovecot_auth_socket
         << "\n"
         // A submission server: only a login lets mail in, also from loopback.
         << "smtpd_relay_restrictions = permit_sasl_authenticated, reject\n";
  WriteFile(root / "conf/main.cf", main.str());
  // Debian's services, without chroot (the temporary folder holds no copy of the system's
  // files) and without those for local submission, local delivery and relaying.
  std::ostringstream master;
  master << "127.0.0.1:" << port_ << " inet n - n - - smtpd\n"
         << "cleanup unix n - n - 0 cleanup\n"
         << "qmgr unix n - n 300 1 qmgr\n"
         << "rewrite unix - - n - - trivial-rewrite\n"
         << "bounce unix - - n - 0 bounce\n"
         << "defer unix - - n - 0 bounce\n"
         << "trace unix - - n - 0 bounce\n"
         << "verify unix - - n - 1 verify\n"
         << "flush unix n - n 1000? 0 flush\n"
         << "proxymap unix - - n - - proxymap\n"
         << "showq unix n - n - - showq\n"
         << "error unix - - n - - error\n"
         << "retry unix - - n - - error\n"
         << "discard unix - - n - - discard\n"
         << "virtual unix - n n - - virtual\n"
         << "anvil unix - - n - 1 anvil\n"
         << "scache unix - - n - 1 scache\n"
         << "postlog unix-dgram n - n - 1 postlogd\n";
  if (certificate) master << "tlsmgr unix - - n 1000? 1 tlsmgr\n";
  WriteFile(root / "conf/master.cf", master.str());
}

void PostfixServer::Start() { Launch(nullptr, ""); }

void PostfixServer::StartWithDovecotAuth(const TestCertificate& certificate,
                                         const std::string& dovecot_auth_socket) {
  Launch(&certificate, dovecot_auth_socket);
}

void PostfixServer::StartHoldingDataEnd(int seconds) {
  hold_data_end_ = seconds;
  Launch(nullptr, "");
}

void PostfixServer::StartLimitingConnections(int connections) {
  connection_limit_ = connections;
  Launch(nullptr, "");
}

void PostfixServer::StartWithSizeLimit(std::int64_t bytes) {
  size_limit_ = bytes;
  Launch(nullptr, "");
}

bool PostfixServer::HoldsDataEnd() const {
  // An SMTP server process sleeping in its end-of-data restriction (clock_nanosleep or nanosleep,
  // the first field of /proc/<pid>/syscall); the master's other children never sleep so.
  for (const pid_t pid : process_.Processes()) {
    const std::string base = "/proc/" + std::to_string(pid);
    if (ReadFile(base + "/comm") != "smtpd\n") continue;
    const std::string call = ReadFile(base + "/syscall");
    const std::string number = call.substr(0, call.find(' '));
    if (number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep))
      return true;
  }
  return false;
}

void PostfixServer::Freeze() const {
  for (const pid_t pid : process_.Processes()) ::kill(pid, SIGSTOP);
}

void PostfixServer::Thaw() const {
  for (const pid_t pid : process_.Processes()) ::kill(pid, SIGCONT);
}

void PostfixServer::Launch(const TestCertificate* certificate,
                           const std::string& dovecot_auth_socket) {
  port_ = FreePort();
  WriteConfiguration(certificate, dovecot_auth_socket);
  const std::string config = (fs::path(folder_) / "conf").string();
  const std::string log = (fs::path(folder_) / "postfix.log").string();
  // "check" makes the queue and data folders with the owners and modes Postfix insists on.
  RunToEnd({kPostfix, "-c", config, "check"}, log);
  // In the foreground, its log on standard output; SIGTERM ends it and its children.
  process_.Start({kPostfixMaster, "-c", config, "-s"}, log, port_);
}

void PostfixServer::AwaitMessages(std::size_t count, std::chrono::seconds limit) const {
  const fs::path delivered = fs::path(Maildir()) / "new";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code missing;
    std::size_t now = 0;
    for (fs::directory_iterator it(delivered, missing), end; !missing && it != end; ++it) ++now;
    if (now >= count) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Postfix delivered " + std::to_string(now) + " of " +
                               std::to_string(count) + " messages:\n" +
                               ReadFile(fs::path(folder_) / "postfix.log"));
    std::this_thread::sleep_for(kPollStep);
  }
}

std::vector<StoredMessage> PostfixServer::Messages() const {
  std::vector<std::pair<std::string, StoredMessage>> arrived;
  std::error_code missing;
  for (fs::directory_iterator it(fs::path(Maildir()) / "new", missing), end; !missing && it != end;
       ++it) {
    std::string bytes = ReadFile(it->path());
    const DeliveryHeaders delivery = ReadDeliveryHeaders(bytes, it->path().string());
    StoredMessage message;
    message.mail_from = delivery.sender;
    message.recipients = {delivery.recipient};
    message.bytes = bytes.substr(delivery.body);
    arrived.emplace_back(delivery.queue_id, std::move(message));
  }
  std::sort(arrived.begin(), arrived.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StoredMessage> messages;
  for (auto& [id, message] : arrived) messages.push_back(std::move(message));
  return messages;
}

void PostfixServer::AwaitEmptyQueue(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::size_t queued = 0;
    for (const char* queue : {"maildrop", "incoming", "active", "deferred", "hold"}) {
      std::error_code missing;
      for (fs::recursive_directory_iterator it(fs::path(folder_) / "queue" / queue, missing), end;
           !missing && it != end; it.increment(missing))
        queued += it->is_regular_file(missing) ? 1 : 0;
    }
    if (queued == 0) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Postfix still holds " + std::to_string(queued) + " messages:\n" +
                               ReadFile(fs::path(folder_) / "postfix.log"));
    std::this_thread::sleep_for(kPollStep);
  }
}

void PostfixServer::RemoveMessages() const {
  std::error_code missing;
  for (fs::directory_iterator it(fs::path(Maildir()) / "new", missing), end; !missing && it != end;
       ++it)
    fs::remove(it->path());
}

}  // namespace kestrin::testing
