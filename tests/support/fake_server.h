// A scripted server on a free loopback port, for testing clients against exact byte streams.
//
//   FakeServer server({{Send("+OK hi\r\n"), Expect("USER joe"), Send("+OK\r\n")}});
//   FakeServer server(scripts, Loopback::IPv6)   the same on ::1 only
//   server.port()        the port the system chose (bound and listening before the thread runs)
//   server.received()    every byte received so far, all connections in order (inside TLS:
//                        what the client sent, decrypted)
//   server.wire()        the same bytes as they crossed the wire (inside TLS: encrypted), to
//                        show that a secret never went out in the clear
//   server.mismatches()  one text per Expect step that saw another line
//   server.Wait()        blocks until every script has been played and its client has gone
//
// Each script serves one connection, in order. Steps: Expect a command line (read up to LF,
// compared without its line end), ExpectStart (a line that begins with the text), Send bytes,
// SendInPieces (the bytes cut at the given positions, each piece written on its own after a short
// pause, so that the client meets the cut), Trickle (the bytes one at a time, `interval_ms` apart),
// SendEndless (the bytes again and again until the client stops taking them or closes, at most
// kEndlessLimit bytes), SendEndlessNumbered (the same with each "#" in the bytes replaced by the
// number of the repetition, 1, 2, ..., so that no two are alike), Delay (neither read nor answer
// for `interval_ms`, then go on), Stall (neither read nor answer until the client closes), Hangup
// (close), Reset (close with RST, as a server process killed or a firewall cutting the session
// does), StartTls (the TLS handshake as the server, with a certificate from
// tests/support/test_ca.h; every later step goes through TLS; a handshake the client gives up ends
// the connection). After its last step, or a Stall, a connection is read and recorded until the
// client closes it. The destructor stops the thread (closing what is open) and joins it. Not
// copyable; the accessors may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::testing {

struct TestCertificate;

struct Step {
  enum class Kind {
    Expect,
    ExpectStart,
    Send,
    SendInPieces,
    Trickle,
    SendEndless,
    SendEndlessNumbered,
    Delay,
    Stall,
    Hangup,
    Reset,
    StartTls
  };
  Kind kind;
  std::string text;  // StartTls: the certificate file
  std::vector<std::size_t> cuts;
  int interval_ms = 0;
  std::string key_file = {};  // StartTls only
};

// What SendEndless sends at most: far beyond any limit of the client, yet a bounded loop.
inline constexpr std::size_t kEndlessLimit = std::size_t{4} << 30;

Step Expect(std::string line);
Step ExpectStart(std::string start);
Step Send(std::string bytes);
Step SendInPieces(std::string bytes, std::vector<std::size_t> cuts);
Step Trickle(std::string bytes, int interval_ms);
Step SendEndless(std::string bytes);
Step SendEndlessNumbered(std::string bytes);
Step Delay(int interval_ms);
Step Stall();
Step Hangup();
Step Reset();
Step StartTls(const TestCertificate& certificate);

using Script = std::vector<Step>;

// The steps of `script`, then those of `more`.
Script Then(Script script, const Script& more);

// The loopback address a server listens on.
enum class Loopback { IPv4, IPv6 };

// Whether this machine can listen on ::1; tests of IPv6 are skipped where it cannot.
bool HasIPv6Loopback();

class FakeServer {
 public:
  // Listens on 127.0.0.1, or on ::1 only.
  explicit FakeServer(std::vector<Script> scripts, Loopback loopback = Loopback::IPv4);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string received() const;
  std::string wire() const;
  std::vector<std::string> mismatches() const;
  void Wait();

 private:
  struct Connection;

  void Run();
  void Play(Connection& connection, const Script& script);
  // False when the server is being stopped or the connection failed.
  bool WaitReadable(int fd);
  bool Pause(int milliseconds);
  // Sends every byte unless the client is gone or the server is being stopped; false then.
  bool SendAll(Connection& connection, const char* bytes, std::size_t size);
  // Up to `size` bytes, recorded; 0 once the client is gone or the server is being stopped.
  std::size_t Receive(Connection& connection, char* buffer, std::size_t size);
  bool ReadLine(Connection& connection, std::string& line);
  void Drain(Connection& connection);
  bool Handshake(Connection& connection, const Step& step);
  void Record(const char* bytes, std::size_t size);
  void RecordWire(const char* bytes, std::size_t size);
  // The TLS socket's callback: records what the client's session put on the wire.
  static long RecordWireBytes(BIO* bio, int operation, const char* bytes, std::size_t size,
                              int argi, long argl, int result, std::size_t* processed);

  std::vector<Script> scripts_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string received_;
  std::string wire_;
  std::vector<std::string> mismatches_;
  std::thread thread_;
};

}  // namespace kestrin::testing
