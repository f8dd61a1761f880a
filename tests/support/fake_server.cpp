#include "tests/support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "tests/support/test_ca.h"

namespace kestrin::testing {

namespace {

// Long enough for the client to take the piece before the next one arrives; no result
// depends on it, it only makes the cut likely to reach the client as a cut.
constexpr int kPieceGapMs = 2;

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// One accepted connection, and its TLS session once StartTls ran; closed by the destructor.
struct FakeServer::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  ~Connection() {
    ssl.reset();
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::unique_ptr<SSL_CTX, ContextFree> context;
  std::unique_ptr<SSL, SslFree> ssl;
};

Script Then(Script script, const Script& more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

Step Expect(std::string line) { return {Step::Kind::Expect, std::move(line), {}}; }
Step ExpectStart(std::string start) { return {Step::Kind::ExpectStart, std::move(start), {}}; }
Step Send(std::string bytes) { return {Step::Kind::Send, std::move(bytes), {}}; }
Step SendInPieces(std::string bytes, std::vector<std::size_t> cuts) {
  return {Step::Kind::SendInPieces, std::move(bytes), std::move(cuts)};
}
Step Trickle(std::string bytes, int interval_ms) {
  return {Step::Kind::Trickle, std::move(bytes), {}, interval_ms};
}
Step SendEndless(std::string bytes) { return {Step::Kind::SendEndless, std::move(bytes), {}}; }
Step SendEndlessNumbered(std::string bytes) {
  return {Step::Kind::SendEndlessNumbered, std::move(bytes), {}};
}
Step Delay(int interval_ms) { return {Step::Kind::Delay, {}, {}, interval_ms}; }
Step Stall() { return {Step::Kind::Stall, {}, {}}; }
Step Hangup() { return {Step::Kind::Hangup, {}, {}}; }
Step Reset() { return {Step::Kind::Reset, {}, {}}; }
Step StartTls(const TestCertificate& certificate) {
  return {Step::Kind::StartTls, certificate.cert_file, {}, 0, certificate.key_file};
}

bool HasIPv6Loopback() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return bound;
}

FakeServer::FakeServer(std::vector<Script> scripts, Loopback loopback)
    : scripts_(std::move(scripts)) {
  const bool v6 = loopback == Loopback::IPv6;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = sizeof(sockaddr_in);
  if (v6) {
    sockaddr_in6& v6_address = reinterpret_cast<sockaddr_in6&>(address);
    v6_address.sin6_family = AF_INET6;
    v6_address.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    sockaddr_in& v4_address = reinterpret_cast<sockaddr_in&>(address);
    v4_address.sin_family = AF_INET;
    v4_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error(v6 ? "fake server: cannot listen on ::1"
                                : "fake server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<sockaddr_in&>(address).sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() {
  if (thread_.joinable()) {
    const char stop = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_[1], &stop, 1);
    thread_.join();
  }
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void FakeServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string FakeServer::wire() const {
  std::lock_guard lock(mutex_);
  return wire_;
}

std::vector<std::string> FakeServer::mismatches() const {
  std::lock_guard lock(mutex_);
  return mismatches_;
}

void FakeServer::Record(const char* bytes, std::size_t size) {
  std::lock_guard lock(mutex_);
  received_.append(bytes, size);
}

void FakeServer::RecordWire(const char* bytes, std::size_t size) {
  std::lock_guard lock(mutex_);
  wire_.append(bytes, size);
}

bool FakeServer::WaitReadable(int fd) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[1].revents & POLLIN)) return false;
    return true;
  }
}

bool FakeServer::Pause(int milliseconds) {
  pollfd wait{stop_[0], POLLIN, 0};
  return ::poll(&wait, 1, milliseconds) == 0;
}

bool FakeServer::SendAll(Connection& connection, const char* bytes, std::size_t size) {
  while (size > 0 && connection.ssl) {
    ERR_clear_error();
    const int sent = SSL_write(connection.ssl.get(), bytes, static_cast<int>(size));
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    const int error = SSL_get_error(connection.ssl.get(), sent);
    pollfd waits[2] = {
        {connection.fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
        {stop_[0], POLLIN, 0}};
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    if (waits[1].revents & POLLIN) return false;
  }
  while (size > 0) {
    pollfd waits[2] = {{connection.fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waits[1].revents & POLLIN) return false;
    const ssize_t sent = ::send(connection.fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void FakeServer::Run() {
  // A TLS session writes with plain write(): a client that went away must fail the write, not
  // end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (const Script& script : scripts_) {
    if (!WaitReadable(listener_)) return;
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return;
    Connection connection(accepted);
    Play(connection, script);
  }
}

std::size_t FakeServer::Receive(Connection& connection, char* buffer, std::size_t size) {
  for (;;) {
    if (connection.ssl) {
      ERR_clear_error();
      const int count = SSL_read(connection.ssl.get(), buffer, static_cast<int>(size));
      if (count > 0) {
        Record(buffer, static_cast<std::size_t>(count));
        return static_cast<std::size_t>(count);
      }
      const int error = SSL_get_error(connection.ssl.get(), count);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return 0;
      if (!WaitReadable(connection.fd)) return 0;
      continue;
    }
    if (!WaitReadable(connection.fd)) return 0;
    const ssize_t count = ::recv(connection.fd, buffer, size, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return 0;
    Record(buffer, static_cast<std::size_t>(count));
    RecordWire(buffer, static_cast<std::size_t>(count));
    return static_cast<std::size_t>(count);
  }
}

bool FakeServer::ReadLine(Connection& connection, std::string& line) {
  line.clear();
  char byte;
  for (;;) {
    if (Receive(connection, &byte, 1) == 0) return false;
    if (byte == '\n') break;
    line += byte;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void FakeServer::Drain(Connection& connection) {
  char buffer[65536];
  while (Receive(connection, buffer, sizeof buffer) > 0) {
  }
}

long FakeServer::RecordWireBytes(BIO* bio, int operation, const char* bytes, std::size_t, int, long,
                                 int result, std::size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed)
    reinterpret_cast<FakeServer*>(BIO_get_callback_arg(bio))->RecordWire(bytes, *processed);
  return result;
}

bool FakeServer::Handshake(Connection& connection, const Step& step) {
  connection.context.reset(SSL_CTX_new(TLS_server_method()));
  if (!connection.context ||
      SSL_CTX_use_certificate_chain_file(connection.context.get(), step.text.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(connection.context.get(), step.key_file.c_str(),
                                  SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("fake server: cannot load the certificate " + step.text);
  connection.ssl.reset(SSL_new(connection.context.get()));
  const int flags = fcntl(connection.fd, F_GETFL);
  fcntl(connection.fd, F_SETFL, flags | O_NONBLOCK);
  SSL_set_fd(connection.ssl.get(), connection.fd);
  BIO* bio = SSL_get_rbio(connection.ssl.get());
  BIO_set_callback_ex(bio, RecordWireBytes);
  BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
  for (;;) {
    ERR_clear_error();
    const int result = SSL_accept(connection.ssl.get());
    if (result == 1) return true;
    const int error = SSL_get_error(connection.ssl.get(), result);
    pollfd waits[2] = {
        {connection.fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
        {stop_[0], POLLIN, 0}};
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    if (waits[1].revents & POLLIN) return false;
  }
}

void FakeServer::Play(Connection& connection, const Script& script) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Expect:
      case Step::Kind::ExpectStart: {
        std::string line;
        const bool got = ReadLine(connection, line);
        const bool matches =
            step.kind == Step::Kind::Expect ? line == step.text : line.rfind(step.text, 0) == 0;
        if (!got || !matches) {
          std::lock_guard lock(mutex_);
          mismatches_.push_back("expected \"" + step.text + "\", got " +
                                (got ? "\"" + line + "\"" : std::string("no line")));
        }
        if (!got) return;
        break;
      }
      case Step::Kind::Send:
        if (!SendAll(connection, step.text.data(), step.text.size())) return;
        break;
      case Step::Kind::SendInPieces: {
        std::size_t from = 0;
        for (std::size_t cut : step.cuts) {
          if (cut <= from || cut >= step.text.size()) continue;
          if (!SendAll(connection, step.text.data() + from, cut - from)) return;
          from = cut;
          if (!Pause(kPieceGapMs)) return;
        }
        if (!SendAll(connection, step.text.data() + from, step.text.size() - from)) return;
        break;
      }
      case Step::Kind::Trickle:
        for (char byte : step.text)
          if (!SendAll(connection, &byte, 1) || !Pause(step.interval_ms)) return;
        break;
      case Step::Kind::SendEndless:
        for (std::size_t sent = 0; sent < kEndlessLimit; sent += step.text.size())
          if (!SendAll(connection, step.text.data(), step.text.size())) return;
        break;
      case Step::Kind::SendEndlessNumbered: {
        // Many repetitions to a write, so that the client meets them as fast as it reads.
        constexpr std::size_t kRepetitionsPerWrite = 1024;
        std::string batch;
        for (std::size_t sent = 0, number = 1; sent < kEndlessLimit; sent += batch.size()) {
          batch.clear();
          for (std::size_t n = 0; n < kRepetitionsPerWrite; ++n, ++number)
            for (char c : step.text)
              if (c == '#')
                batch += std::to_string(number);
              else
                batch += c;
          if (!SendAll(connection, batch.data(), batch.size())) return;
        }
        break;
      }
      case Step::Kind::Delay:
        if (!Pause(step.interval_ms)) return;
        break;
      case Step::Kind::Stall: {
        // Reads nothing either, so that a client's sends meet a full window.
        pollfd waits[2] = {{connection.fd, POLLRDHUP, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
        }
        if (waits[1].revents & POLLIN) return;
        Drain(connection);
        return;
      }
      case Step::Kind::Hangup:
        return;
      case Step::Kind::Reset: {
        // Closing with a zero linger time sends RST instead of FIN.
        const linger abort{1, 0};
        setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      case Step::Kind::StartTls:
        if (!Handshake(connection, step)) return;
        break;
    }
  }
  Drain(connection);
}

}  // namespace kestrin::testing
