// The protocol clients own their connection: a caller reaches neither the line connection under
// a client nor any field of either, only what the clients name (setters and accessors). Checked
// as the compiler sees it, so that a field made public again fails the build of this test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <type_traits>

#include "service/net/line_connection.h"
#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin {
namespace {

// Whether a caller can write a line connection's state directly.
template <typename Connection>
constexpr bool kStateReachable = requires(Connection& c) {
  c.Hostname = std::string();
}
|| requires(Connection& c) { c.Port = 1; }
|| requires(Connection& c) { c.Timeout = 1; }
|| requires(Connection& c) { c.Security = TConnectionSecurity::None; }
|| requires(Connection& c) { c.Fingerprint = std::string(); }
|| requires(Connection& c) { c.CaFile = std::string(); }
|| requires(Connection& c) { c.StopRequest = nullptr; }
|| requires(Connection& c) { c.AccessToken = std::string(); }
|| requires(Connection& c) { c.AccessToken(); }
|| requires(Connection& c) { c.OnTrace = nullptr; }
|| requires(Connection& c) { c.FSocket = kNoSocket; }
|| requires(Connection& c) { c.FConnected = true; }
|| requires(Connection& c) { c.FLoginRefused = true; };

// Whether a caller can read and send on the connection itself.
template <typename Connection>
constexpr bool kLinesReachable = requires(Connection& c) {
  c.SendLine(std::string());
}
|| requires(Connection& c, std::string text) { c.ReadLine(text); };

// Whether a caller can reach the connection under a client, or its state.
template <typename Client>
constexpr bool kConnectionReachable =
    std::is_convertible_v<Client*, T_TcpIp*> || kLinesReachable<Client> || kStateReachable<Client>;

// Whether a caller can write a field of a client, or read its password.
template <typename Client>
constexpr bool kFieldReachable = requires(Client& c) {
  c.Password = std::string();
}
|| requires(Client& c) { c.Password(); }
|| requires(Client& c) { c.UserName = std::string(); }
|| requires(Client& c) { c.MaxMessageSize = 1; }
|| requires(Client& c) { c.Login = std::string(); }
|| requires(Client& c) { c.LocalHost = std::string(); }
|| requires(Client& c) { c.ReplyCode = 0; }
|| requires(Client& c) { c.ReplyText = std::string(); }
|| requires(Client& c) { c.DataEndTimeout = 1; };

TEST(ClientState, NoCallerReachesTheConnectionOrAFieldOfAClient) {
  static_assert(!kConnectionReachable<T_Pop3>);
  static_assert(!kConnectionReachable<T_SMTP>);
  static_assert(!kFieldReachable<T_Pop3>);
  static_assert(!kFieldReachable<T_SMTP>);
  // The connection on its own keeps its state as well; its reading and sending are its use.
  static_assert(!kStateReachable<T_TcpIp>);
  static_assert(kLinesReachable<T_TcpIp>);

  // What they name instead: the settings as a whole, the stop request and what the session shows.
  T_Pop3 pop3;
  TConnectionSettings settings;
  settings.Hostname = "mail.example.test";
  settings.Port = 1100;
  settings.Timeout = 7;
  pop3.Configure(settings);
  const std::atomic<bool> stop{false};
  pop3.SetStopRequest(&stop);
  pop3.SetMaxMessageSize(1000);
  pop3.SetLogin("joe", "secret");
  EXPECT_EQ(pop3.Settings().Hostname, "mail.example.test");
  EXPECT_EQ(pop3.Settings().Timeout, 7);
  EXPECT_EQ(pop3.ServerName(), "mail.example.test:1100");
  EXPECT_EQ(pop3.StopRequest(), &stop);
  EXPECT_EQ(pop3.MaxMessageSize(), 1000);
  EXPECT_EQ(pop3.UserName(), "joe");
  T_SMTP smtp;
  EXPECT_EQ(smtp.Settings().Port, 25);
  smtp.SetDataEndTimeout(9);
  smtp.SetLogin("ann", "secret");
  EXPECT_EQ(smtp.DataEndTimeout(), 9);
  EXPECT_EQ(smtp.Login(), "ann");
}

}  // namespace
}  // namespace kestrin
