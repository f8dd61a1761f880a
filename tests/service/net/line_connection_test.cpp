#include "service/net/line_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_clients.h"

namespace kestrin {
namespace {

using testing::FakeServer;
using testing::Hangup;
using testing::Send;
using testing::SendInPieces;
using testing::Stall;

struct TraceEntry {
  std::string text;
  TTraceLevel level;
  bool operator==(const TraceEntry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TraceEntry& entry) {
  return out << entry.level << ":" << entry.text;
}

class LineConnection : public testing::TempRootTest {
 protected:
  void Connect(T_TcpIp& client, const FakeServer& server) {
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = "127.0.0.1";
      s.Port = server.port();
    });
    client.Open();
  }
};

// What a reader taking one byte per receive delivers: each line, and IsClosed after it.
struct ExpectedRead {
  std::string line;
  bool closed;
};

struct LineStream {
  const char* name;
  std::string bytes;
  std::vector<ExpectedRead> reads;
  std::size_t limit = kMaxReplyLine;
};

std::vector<LineStream> LineStreams() {
  return {
      {"crlf", "+OK\r\nsecond\r\n", {{"+OK", false}, {"second", false}, {"", true}}},
      {"bare_lf", "+OK\nnext\n", {{"+OK", false}, {"next", false}, {"", true}}},
      {"cr_inside", "a\rb\r\r\n\rc\n", {{"ab", false}, {"c", false}, {"", true}}},
      {"nul",
       std::string("a\0b\n\0\n", 6),
       {{std::string("a\0b", 3), false}, {std::string(1, '\0'), false}, {"", true}}},
      {"empty_lines", "\n\r\n\n", {{"", false}, {"", false}, {"", false}, {"", true}}},
      {"no_final_lf", "one\ntwo", {{"one", false}, {"", true}}},
      {"only_partial", "abc", {{"", true}}},
      {"nothing", "", {{"", true}}},
      {"ends_after_lf", "x\n", {{"x", false}, {"", true}}},
  };
}

void CheckReads(T_TcpIp& client, const LineStream& stream, const std::string& how) {
  std::string line;
  for (std::size_t i = 0; i < stream.reads.size(); ++i) {
    client.ReadLine(line, stream.limit);
    EXPECT_EQ(line, stream.reads[i].line) << stream.name << ", read " << i << ", " << how;
    EXPECT_EQ(client.IsClosed(), stream.reads[i].closed)
        << stream.name << ", read " << i << ", " << how;
  }
  // The end stays the end.
  client.ReadLine(line, stream.limit);
  EXPECT_EQ(line, "") << stream.name << ", " << how;
  EXPECT_TRUE(client.IsClosed()) << stream.name << ", " << how;
}

void Replay(const LineStream& stream, std::vector<std::size_t> cuts, const std::string& how) {
  FakeServer server({{SendInPieces(stream.bytes, std::move(cuts)), Hangup()}});
  T_TcpIp client;
  testing::Reconfigure(client, [&](TConnectionSettings& s) {
    s.Hostname = "127.0.0.1";
    s.Port = server.port();
  });
  client.Open();
  CheckReads(client, stream, how);
}

TEST_F(LineConnection, ReadLineGivesTheSameLinesWhereverTheStreamIsCut) {
  for (const LineStream& stream : LineStreams()) {
    Replay(stream, {}, "in one piece");
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < stream.bytes.size(); ++cut) {
      Replay(stream, {cut}, "cut at " + std::to_string(cut));
      every_byte.push_back(cut);
    }
    Replay(stream, every_byte, "one byte at a time");
  }
}

TEST_F(LineConnection, ReadLineTakesALineOfOneMegabyte) {
  const std::string long_line(1 << 20, 'x');
  const LineStream stream{"megabyte",
                          long_line + "\r\nnext\n" + long_line,
                          {{long_line, false}, {"next", false}, {"", true}},
                          long_line.size()};
  const std::size_t size = long_line.size();
  for (std::size_t cut : {std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                          std::size_t{65537}, size, size + 1, size + 2, size + 5})
    Replay(stream, {cut}, "cut at " + std::to_string(cut));
  Replay(stream, {}, "in one piece");
}

TEST_F(LineConnection, BytesAfterALineStayForTheNextReceive) {
  const std::string rest = "rest\0of\r\nthe bytes";
  FakeServer server({{SendInPieces("first\r\n" + rest, {3, 9}), Hangup()}});
  T_TcpIp client;
  Connect(client, server);
  std::string line;
  client.ReadLine(line);
  EXPECT_EQ(line, "first");
  std::string received;
  char buffer[4];
  while (!client.IsClosed()) {
    int count = 0;
    client.ReceiveBuffer(buffer, sizeof buffer, count);
    if (count > 0) received.append(buffer, count);
  }
  EXPECT_EQ(received, rest);
}

TEST_F(LineConnection, ExecuteReceivesEverythingUntilTheEnd) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "line " + std::to_string(i) + "\r\n";
  FakeServer server({{SendInPieces(bytes, {1, 70000}), Hangup()}});
  T_TcpIp client;
  testing::Reconfigure(client, [&](TConnectionSettings& s) {
    s.Hostname = "127.0.0.1";
    s.Port = server.port();
  });
  EXPECT_EQ(testing::ReceiveAll(client), bytes);
  EXPECT_TRUE(client.Connected()) << "ReceiveAll leaves the connection open";
  EXPECT_TRUE(client.IsClosed());
}

TEST_F(LineConnection, OpenSendAndCloseAreTraced) {
  FakeServer server({{testing::Expect("NOOP")}});
  std::vector<TraceEntry> trace;
  {
    T_TcpIp client;
    client.SetTrace([&](const std::string& s, TTraceLevel level) { trace.push_back({s, level}); });
    Connect(client, server);
    const std::string id = std::to_string(client.Socket());
    client.SendLine("NOOP");
    client.Close();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.Socket(), kNoSocket);
    const std::vector<TraceEntry> expected = {
        {"Opened output socket " + std::to_string(server.port()) +
             " to host 127.0.0.1 successfully; ID " + id,
         tlSocket},
        {"Sent 6 bytes on socket ID " + id, tlSocket},
        {"NOOP", tlCommand},
        {"Closed socket ID " + id, tlSocket},
    };
    EXPECT_EQ(trace, expected);
    trace.clear();
    Connect(client, server);
  }
  EXPECT_TRUE(trace.size() == 1 && trace[0].text.rfind("Opened output socket", 0) == 0)
      << "destroying a connected client traces nothing";
  server.Wait();
  EXPECT_EQ(server.received(), "NOOP\r\n");
  EXPECT_TRUE(server.mismatches().empty());
}

TEST_F(LineConnection, AnUnresolvableHostRaisesWithoutTouchingASocket) {
  std::vector<TraceEntry> trace;
  T_TcpIp client;
  client.SetTrace([&](const std::string& s, TTraceLevel level) { trace.push_back({s, level}); });
  for (const char* host : {"", "no-such-host.invalid"}) {
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = host;
      s.Port = 110;
    });
    try {
      client.Open();
      ADD_FAILURE() << "Open of \"" << host << "\" returned";
    } catch (const ESocketError&) {
      ADD_FAILURE() << "a socket error for \"" << host << "\"";
    } catch (const ETcpIpError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Couldn't resolve hostname ") + host);
    }
    EXPECT_TRUE(client.Addresses().empty());
    EXPECT_EQ(client.Peer().ss_family, AF_UNSPEC);
  }
  EXPECT_TRUE(trace.empty());
  EXPECT_FALSE(client.Connected());
}

TEST_F(LineConnection, ARefusedConnectionRaisesASocketError) {
  // A port that nothing listens on any more.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::uint16_t port = ntohs(address.sin_port);

  std::vector<TraceEntry> trace;
  T_TcpIp client;
  client.SetTrace([&](const std::string& s, TTraceLevel level) { trace.push_back({s, level}); });
  testing::Reconfigure(client, [&](TConnectionSettings& s) {
    s.Hostname = "localhost";
    s.Port = port;
  });
  try {
    client.Open();
    FAIL() << "Open returned";
  } catch (const ESocketError& error) {
    EXPECT_EQ(std::string(error.what()), "Could not connect to localhost:" + std::to_string(port) +
                                             ": The other side refused the connection");
    EXPECT_EQ(error.ErrorCode, ECONNREFUSED);
  }
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Socket(), kNoSocket);
  // Every address of the name was tried, each attempt closed and traced with its address.
  ASSERT_FALSE(client.Addresses().empty());
  ASSERT_EQ(trace.size(), 2 * client.Addresses().size());
  for (std::size_t i = 0; i < client.Addresses().size(); ++i) {
    EXPECT_EQ(trace[2 * i].text.rfind("Closed socket ID ", 0), 0u) << trace[2 * i];
    EXPECT_EQ(trace[2 * i + 1], (TraceEntry{"Failed to open output socket " + std::to_string(port) +
                                                " to host " + AddressToText(client.Addresses()[i]),
                                            tlSocket}));
  }
  EXPECT_EQ(client.Peer().ss_family, AF_UNSPEC);
}

// A connection whose name resolves to the addresses given, in their order.
class TFixedAddresses : public T_TcpIp {
 public:
  explicit TFixedAddresses(std::vector<std::string> literals) : FLiterals(std::move(literals)) {}

 protected:
  std::vector<sockaddr_storage> ResolveServer() override {
    std::vector<sockaddr_storage> addresses;
    for (const std::string& literal : FLiterals)
      addresses.push_back(ResolveAddresses(literal).at(0));
    return addresses;
  }

 private:
  std::vector<std::string> FLiterals;
};

TEST_F(LineConnection, AddressesAreTriedInOrderUntilOneConnects) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  // The server listens on ::1 only: the connect to 127.0.0.1 on its port is refused.
  FakeServer server({{Send("+OK ready\r\n")}}, testing::Loopback::IPv6);
  const std::string port = std::to_string(server.port());
  std::vector<TraceEntry> trace;
  TFixedAddresses client({"127.0.0.1", "::1"});
  client.SetTrace([&](const std::string& s, TTraceLevel level) { trace.push_back({s, level}); });
  testing::Reconfigure(client, [&](TConnectionSettings& s) {
    s.Hostname = "mail.example.test";
    s.Port = server.port();
  });
  client.Open();
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(AddressToText(client.Peer()), "::1");
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[1],
            (TraceEntry{"Failed to open output socket " + port + " to host 127.0.0.1", tlSocket}));
  EXPECT_EQ(
      trace[2].text.rfind("Opened output socket " + port + " to host ::1 successfully; ID ", 0), 0u)
      << trace[2];
  std::string line;
  client.ReadLine(line);
  EXPECT_EQ(line, "+OK ready");
  client.Close();
}

TEST_F(LineConnection, WhenNoAddressConnectsTheLastAttemptsErrorIsRaised) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  // A port that nothing listens on any more on ::1, tried at both of the name's addresses.
  std::uint16_t port = 0;
  {
    FakeServer probe({}, testing::Loopback::IPv6);
    port = probe.port();
  }
  TFixedAddresses client({"::1", "[::1]"});
  testing::Reconfigure(client, [&](TConnectionSettings& s) {
    s.Hostname = "mail.example.test";
    s.Port = port;
  });
  try {
    client.Open();
    FAIL() << "Open returned";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.ErrorCode, ECONNREFUSED);
    EXPECT_EQ(std::string(error.what()),
              "Could not connect to mail.example.test:" + std::to_string(port) +
                  ": The other side refused the connection");
  }
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.Addresses().size(), 2u);
}

TEST_F(LineConnection, AnIPv6LiteralConnectsWithOrWithoutBrackets) {
  if (!testing::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
  for (const char* host : {"::1", "[::1]"}) {
    FakeServer server({{Send("+OK\r\n")}}, testing::Loopback::IPv6);
    T_TcpIp client;
    testing::Reconfigure(client, [&](TConnectionSettings& s) {
      s.Hostname = host;
      s.Port = server.port();
    });
    client.Open();
    std::string line;
    client.ReadLine(line);
    EXPECT_EQ(line, "+OK") << host;
    EXPECT_EQ(AddressToText(client.Peer()), "::1") << host;
    client.Close();
  }
}

TEST_F(LineConnection, AStalledServerTimesOutAndTheConnectionCountsAsEnded) {
  FakeServer server({{Send("partial line"), Stall()}});
  T_TcpIp client;
  testing::Reconfigure(client, [&](TConnectionSettings& s) { s.Timeout = 1; });
  Connect(client, server);
  std::string line;
  try {
    client.ReadLine(line);
    FAIL() << "ReadLine returned \"" << line << "\"";
  } catch (const ETimeoutError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Timed out after 1 s waiting for 127.0.0.1:" + std::to_string(server.port()));
  }
  EXPECT_TRUE(client.IsClosed());
  EXPECT_EQ(client.Socket(), kNoSocket) << "a timed-out connection is closed at once";
  EXPECT_TRUE(client.Connected()) << "the session ends only with Close";
  client.ReadLine(line);
  EXPECT_EQ(line, "");
}

TEST_F(LineConnection, ASocketReadWithoutOpenHasNoReplyDeadline) {
  // Found by fuzzing: a socket the object did not open was timed out before its first read.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_EQ(::write(pair[1], "\nline\n", 6), 6);
  ::shutdown(pair[1], SHUT_WR);
  testing::OnSocket<T_TcpIp> client(pair[0]);
  std::string line = "x";
  client.ReadLine(line);
  EXPECT_EQ(line, "");
  client.ReadLine(line);
  EXPECT_EQ(line, "line");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace kestrin
