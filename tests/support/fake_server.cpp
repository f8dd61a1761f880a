#include "tests/support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kestrin::testing {

namespace {

// Long enough for the client to take the piece before the next one arrives; no result
// depends on it, it only makes the cut likely to reach the client as a cut.
constexpr int kPieceGapMs = 2;

}  // namespace

Step Expect(std::string line) { return {Step::Kind::kExpect, std::move(line), {}}; }
Step Send(std::string bytes) { return {Step::Kind::kSend, std::move(bytes), {}}; }
Step SendInPieces(std::string bytes, std::vector<std::size_t> cuts) {
  return {Step::Kind::kSendInPieces, std::move(bytes), std::move(cuts)};
}
Step Trickle(std::string bytes, int interval_ms) {
  return {Step::Kind::kTrickle, std::move(bytes), {}, interval_ms};
}
Step SendEndless(std::string bytes) { return {Step::Kind::kSendEndless, std::move(bytes), {}}; }
Step Delay(int interval_ms) { return {Step::Kind::kDelay, {}, {}, interval_ms}; }
Step Stall() { return {Step::Kind::kStall, {}, {}}; }
Step Hangup() { return {Step::Kind::kHangup, {}, {}}; }

FakeServer::FakeServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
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

std::vector<std::string> FakeServer::mismatches() const {
  std::lock_guard lock(mutex_);
  return mismatches_;
}

void FakeServer::Record(const char* bytes, std::size_t size) {
  std::lock_guard lock(mutex_);
  received_.append(bytes, size);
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

bool FakeServer::SendAll(int connection, const char* bytes, std::size_t size) {
  while (size > 0) {
    pollfd waits[2] = {{connection, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waits[1].revents & POLLIN) return false;
    const ssize_t sent = ::send(connection, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  for (const Script& script : scripts_) {
    if (!WaitReadable(listener_)) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    Play(connection, script);
    ::close(connection);
  }
}

bool FakeServer::ReadLine(int connection, std::string& line) {
  line.clear();
  char byte;
  for (;;) {
    if (!WaitReadable(connection)) return false;
    const ssize_t count = ::recv(connection, &byte, 1, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    Record(&byte, 1);
    if (byte == '\n') break;
    line += byte;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void FakeServer::Drain(int connection) {
  char buffer[65536];
  for (;;) {
    if (!WaitReadable(connection)) return;
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    Record(buffer, static_cast<std::size_t>(count));
  }
}

void FakeServer::Play(int connection, const Script& script) {
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::kExpect: {
        std::string line;
        const bool got = ReadLine(connection, line);
        if (!got || line != step.text) {
          std::lock_guard lock(mutex_);
          mismatches_.push_back("expected \"" + step.text + "\", got " +
                                (got ? "\"" + line + "\"" : std::string("no line")));
        }
        if (!got) return;
        break;
      }
      case Step::Kind::kSend:
        if (!SendAll(connection, step.text.data(), step.text.size())) return;
        break;
      case Step::Kind::kSendInPieces: {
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
      case Step::Kind::kTrickle:
        for (char byte : step.text)
          if (!SendAll(connection, &byte, 1) || !Pause(step.interval_ms)) return;
        break;
      case Step::Kind::kSendEndless:
        for (std::size_t sent = 0; sent < kEndlessLimit; sent += step.text.size())
          if (!SendAll(connection, step.text.data(), step.text.size())) return;
        break;
      case Step::Kind::kDelay:
        if (!Pause(step.interval_ms)) return;
        break;
      case Step::Kind::kStall: {
        // Reads nothing either, so that a client's sends meet a full window.
        pollfd waits[2] = {{connection, POLLRDHUP, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
        }
        if (waits[1].revents & POLLIN) return;
        Drain(connection);
        return;
      }
      case Step::Kind::kHangup:
        return;
    }
  }
  Drain(connection);
}

}  // namespace kestrin::testing
