#include "tests/support/dead_end.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrin::testing {

namespace {

// How often a server is made anew while its port is taken at the dead end's address.
constexpr int kTries = 5;

// How long the backlog's one connection may take to reach the listener's queue.
constexpr auto kFillLimit = std::chrono::seconds(30);

sockaddr_storage LoopbackAt(Loopback loopback, std::uint16_t port, socklen_t& length) {
  sockaddr_storage address{};
  if (loopback == Loopback::IPv6) {
    sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(port);
    length = sizeof v4;
  }
  return address;
}

[[noreturn]] void Failed(const char* what) {
  throw std::runtime_error(std::string("dead end: cannot ") + what + ": " + std::strerror(errno));
}

}  // namespace

std::unique_ptr<DeadEnd> DeadEnd::Make(Kind kind, Loopback loopback, std::uint16_t port) {
  socklen_t length = 0;
  const sockaddr_storage address = LoopbackAt(loopback, port, length);
  platform::UniqueFd socket(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) Failed("create a socket");
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) return nullptr;
    Failed("bind");
  }
  std::unique_ptr<DeadEnd> dead(new DeadEnd(loopback, std::move(socket)));
  if (kind == Kind::Refusing) return dead;

  // A backlog of 0 holds one connection; once it is queued, the system drops every further
  // connection request, however often the client repeats it, since nothing here accepts.
  if (::listen(dead->socket_.get(), 0) != 0) Failed("listen");
  dead->filler_ = platform::UniqueFd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!dead->filler_) Failed("create a socket");
  if (::connect(dead->filler_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    Failed("fill the backlog");
  // The client end is connected once the server's answer came; the queue is full only once the
  // client's acknowledgement was taken in, which the listener shows as readable.
  pollfd queued{dead->socket_.get(), POLLIN, 0};
  const int ready =
      ::poll(&queued, 1, static_cast<int>(std::chrono::milliseconds(kFillLimit).count()));
  if (ready < 0) Failed("wait for the backlog to fill");
  if (ready == 0) throw std::runtime_error("dead end: the backlog's connection never arrived");
  return dead;
}

ServerBehindDeadEnd BehindDeadEnd(const std::vector<Script>& scripts, DeadEnd::Kind kind,
                                  Loopback dead_at) {
  const Loopback served_at = dead_at == Loopback::IPv6 ? Loopback::IPv4 : Loopback::IPv6;
  ServerBehindDeadEnd pair;
  for (int tries = 0; !pair.dead && tries < kTries; ++tries) {
    pair.server = std::make_unique<FakeServer>(scripts, served_at);
    pair.dead = DeadEnd::Make(kind, dead_at, pair.server->port());
  }
  if (!pair.dead) throw std::runtime_error("dead end: its port stayed taken");
  return pair;
}

std::string DeadEnd::address() const { return loopback_ == Loopback::IPv6 ? "::1" : "127.0.0.1"; }

}  // namespace kestrin::testing
