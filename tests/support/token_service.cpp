#include "tests/support/token_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_ca.h"

namespace kestrin::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
// How long one control request may take, on a loaded machine.
constexpr auto kControlLimit = std::chrono::seconds(30);
// The most a control answer may hold; they are a line or two.
constexpr std::size_t kMaxControlAnswer = 64 * 1024;

// The form encoding of one field's value.
std::string FormEncode(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 0x0F];
    }
  }
  return out;
}

// A socket that closes itself.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("token service: no socket");
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for `events` or the deadline passed; raises then.
void AwaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw std::runtime_error("token service: no answer on its control port in time");
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw std::runtime_error("token service: poll failed");
  }
}

}  // namespace

ScopedTrust::ScopedTrust(const std::string& ca_file) {
  if (const char* previous = std::getenv("SSL_CERT_FILE")) previous_ = previous;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
}

ScopedTrust::~ScopedTrust() {
  if (previous_)
    ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

TokenService::TokenService() : folder_(MakeFolder("kestrin-tokens")) {}

TokenService::~TokenService() {
  process_.Stop();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void TokenService::Start() {
  own_authority_ = std::make_unique<TestCertificates>();
  Start(own_authority_->Issue({"127.0.0.1", "localhost"}));
}

void TokenService::Start(const TestCertificate& certificate) {
  const std::string log = (fs::path(folder_) / "tokens.log").string();
  // The service binds both ports itself and names them: "ready <port> <control port>".
  std::istringstream ports(
      process_.StartAndAwaitLine({kPython, KESTRIN_TOKEN_SERVICE_SCRIPT, "0", "0",
                                  certificate.cert_file, certificate.key_file},
                                 log, "ready "));
  if (!(ports >> port_ >> control_port_))
    throw std::runtime_error("token service: it named no ports:\n" + ports.str());
}

std::string TokenService::ca_file() const {
  return own_authority_ ? own_authority_->ca_file() : std::string();
}

std::string TokenService::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TokenService::RegisterClient(const std::string& id, const std::string& secret) {
  Control("POST", "/client", "id=" + FormEncode(id) + "&secret=" + FormEncode(secret));
}

IssuedTokens TokenService::IssueTokens(const std::string& login, const std::string& client) {
  std::istringstream answer(
      Control("POST", "/issue", "login=" + FormEncode(login) + "&client=" + FormEncode(client)));
  IssuedTokens tokens;
  answer >> tokens.access >> tokens.refresh;
  return tokens;
}

void TokenService::SetRotateRefreshTokens(bool rotate) {
  Control("POST", "/mode", rotate ? "rotate=1" : "rotate=0");
}

void TokenService::SetExpiresIn(int seconds) { SetExpiresIn(std::to_string(seconds)); }

void TokenService::SetExpiresIn(const std::string& json_value) {
  Control("POST", "/mode", "expires_in=" + FormEncode(json_value));
}

void TokenService::SetRefuseRefreshes(bool refuse) {
  Control("POST", "/mode", refuse ? "refuse_refresh=1" : "refuse_refresh=0");
}

void TokenService::SetRefuseConsent(bool refuse) {
  Control("POST", "/mode", refuse ? "refuse_consent=1" : "refuse_consent=0");
}

void TokenService::SetSignInLogin(const std::string& login) {
  Control("POST", "/mode", "login=" + FormEncode(login));
}

void TokenService::SetTokenAnswer(TokenAnswer answer) {
  const char* names[] = {"json", "not_json", "without_access_token"};
  Control("POST", "/mode", std::string("answer=") + names[static_cast<int>(answer)]);
}

void TokenService::SetInactiveClient(const std::string& client) {
  Control("POST", "/mode", "inactive_client=" + FormEncode(client));
}

void TokenService::Revoke(const std::string& token) {
  Control("POST", "/revoke", "token=" + FormEncode(token));
}

void TokenService::ExpireAccessTokens() { Control("POST", "/expire"); }

void TokenService::SetDeviceScript(const std::string& steps) {
  Control("POST", "/mode", "device_script=" + FormEncode(steps));
}

void TokenService::SetDeviceInterval(long long seconds) {
  Control("POST", "/mode", "device_interval=" + std::to_string(seconds));
}

void TokenService::SetDeviceExpiresIn(long long seconds) {
  Control("POST", "/mode", "device_expires_in=" + std::to_string(seconds));
}

int TokenService::device_polls() const { return Counter("device_polls"); }

std::vector<int> TokenService::DeviceGaps() const {
  std::vector<int> gaps;
  while (const std::optional<int> gap =
             FindCounter("device_gap." + std::to_string(gaps.size() + 1)))
    gaps.push_back(*gap);
  return gaps;
}

int TokenService::refreshes() const { return Counter("refreshes"); }

int TokenService::introspections() const { return Counter("introspections"); }

int TokenService::refreshes(const std::string& client) const {
  // A client that never asked has no line of its own.
  return FindCounter("refreshes." + client).value_or(0);
}

std::optional<int> TokenService::FindCounter(const std::string& name) const {
  std::istringstream answer(Control("GET", "/counters"));
  std::string counter;
  int value = 0;
  while (answer >> counter >> value)
    if (counter == name) return value;
  return std::nullopt;
}

int TokenService::Counter(const std::string& name) const {
  if (const std::optional<int> value = FindCounter(name)) return *value;
  throw std::runtime_error("token service: no counter " + name);
}

std::string TokenService::Control(const std::string& method, const std::string& path,
                                  const std::string& form) const {
  if (control_port_ == 0) throw std::runtime_error("token service: not started");
  const auto deadline = std::chrono::steady_clock::now() + kControlLimit;
  Socket socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(control_port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("token service: its control port refuses connections:\n" +
                             ReadFile((fs::path(folder_) / "tokens.log").string()));
  const std::string request =
      method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n" + form;
  for (std::size_t sent = 0; sent < request.size();) {
    AwaitReady(socket.fd(), POLLOUT, deadline);
    const ssize_t n =
        ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR)
      throw std::runtime_error("token service: control request not sent");
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  // HTTP/1.0: the answer ends where the connection does.
  std::string answer;
  char buffer[4096];
  for (;;) {
    AwaitReady(socket.fd(), POLLIN, deadline);
    const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR)
      throw std::runtime_error("token service: control answer broken off");
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.size() > kMaxControlAnswer)
      throw std::runtime_error("token service: control answer too long");
  }
  const std::size_t body = answer.find("\r\n\r\n");
  if (answer.compare(0, 12, "HTTP/1.0 200") != 0 || body == std::string::npos)
    throw std::runtime_error("token service: " + method + " " + path +
                             " answered: " + answer.substr(0, 200));
  return answer.substr(body + 4);
}

}  // namespace kestrin::testing
