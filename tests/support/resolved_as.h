// A client of service/net whose server name resolves to the addresses given, in their order,
// instead of those the system's resolver gives: for tests of a name with several addresses.
//
//   ResolvedAs<T_Pop3> client;
//   client.Literals = {"127.0.0.1", "::1"};   address literals (ResolveAddresses), tried in order
//
// Open raises what it raises for a name without addresses when Literals is empty; a literal that
// is no address raises std::out_of_range. Used as the client it stands for.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "service/net/ip_misc.h"

namespace kestrin::testing {

template <typename Client>
class ResolvedAs : public Client {
 public:
  std::vector<std::string> Literals;

 protected:
  std::vector<sockaddr_storage> ResolveServer() override {
    std::vector<sockaddr_storage> addresses;
    for (const std::string& literal : Literals)
      addresses.push_back(ResolveAddresses(literal).at(0));
    return addresses;
  }
};

}  // namespace kestrin::testing
