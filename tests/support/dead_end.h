// A loopback address at which a client's connect gets nowhere, for tests of a server name whose
// first addresses cannot be reached. A client tries every address of a name at one port, so a
// dead end takes the port of the server the client is to reach at a later address.
//
//   auto dead = DeadEnd::Make(DeadEnd::Kind::Silent, Loopback::IPv6, server.port());
//   dead->address()     "::1" or "127.0.0.1"
//   auto pair = BehindDeadEnd(scripts, DeadEnd::Kind::Refusing, Loopback::IPv4);
//   pair.server         a FakeServer on the other loopback, pair.dead at its port
//
// kRefusing: a socket bound to the address and port that never listens; the system refuses every
// connect at once. kSilent: a listener whose backlog is full and that never accepts; the system
// drops every further connection request unanswered, so a connect waits until the client gives
// up. Both are on loopback because nothing else is certain: an address set aside for
// documentation (192.0.2.0/24, 2001:db8::/32) may be routed somewhere, or be the network the
// machine itself is on, and may then answer, refuse or time out as it pleases.
//
// Make returns nullptr when another program holds the port at that address (the caller tries
// again with another server), and raises std::runtime_error when the sockets fail otherwise;
// BehindDeadEnd makes its server anew until the dead end can be made, and raises
// std::runtime_error when the port stays taken. The destructor frees the port. Test thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/scm/unique_fd.h"
#include "tests/support/fake_server.h"

namespace kestrin::testing {

class DeadEnd {
 public:
  enum class Kind { Refusing, Silent };

  static std::unique_ptr<DeadEnd> Make(Kind kind, Loopback loopback, std::uint16_t port);

  std::string address() const;

 private:
  DeadEnd(Loopback loopback, platform::UniqueFd socket)
      : loopback_(loopback), socket_(std::move(socket)) {}

  Loopback loopback_;
  platform::UniqueFd socket_;
  // kSilent: the connection that fills the backlog.
  platform::UniqueFd filler_;
};

struct ServerBehindDeadEnd {
  std::unique_ptr<FakeServer> server;
  std::unique_ptr<DeadEnd> dead;
};
ServerBehindDeadEnd BehindDeadEnd(const std::vector<Script>& scripts, DeadEnd::Kind kind,
                                  Loopback dead_at);

}  // namespace kestrin::testing
