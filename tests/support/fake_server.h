// A scripted server on a free loopback port, for testing clients against exact byte streams.
//
//   FakeServer server({{Send("+OK hi\r\n"), Expect("USER joe"), Send("+OK\r\n")}});
//   server.port()        the port the system chose (bound and listening before the thread runs)
//   server.received()    every byte received so far, all connections in order
//   server.mismatches()  one text per Expect step that saw another line
//   server.Wait()        blocks until every script has been played and its client has gone
//
// Each script serves one connection, in order. Steps: Expect a command line (read up to LF,
// compared without its line end), Send bytes, SendInPieces (the bytes cut at the given
// positions, each piece written on its own after a short pause, so that the client meets the
// cut), Trickle (the bytes one at a time, `interval_ms` apart), SendEndless (the bytes again and
// again until the client stops taking them or closes, at most kEndlessLimit bytes), Delay
// (neither read nor answer for `interval_ms`, then go on), Stall (neither read nor answer until
// the client closes), Hangup (close). After its last
// step, or a Stall, a connection is read and recorded until the client closes it. The
// destructor stops the thread (closing what is open) and joins it. Not copyable; the accessors
// may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::testing {

struct Step {
  enum class Kind { kExpect, kSend, kSendInPieces, kTrickle, kSendEndless, kDelay, kStall, kHangup };
  Kind kind;
  std::string text;
  std::vector<std::size_t> cuts;
  int interval_ms = 0;
};

// What SendEndless sends at most: far beyond any limit of the client, yet a bounded loop.
inline constexpr std::size_t kEndlessLimit = std::size_t{4} << 30;

Step Expect(std::string line);
Step Send(std::string bytes);
Step SendInPieces(std::string bytes, std::vector<std::size_t> cuts);
Step Trickle(std::string bytes, int interval_ms);
Step SendEndless(std::string bytes);
Step Delay(int interval_ms);
Step Stall();
Step Hangup();

using Script = std::vector<Step>;

class FakeServer {
 public:
  explicit FakeServer(std::vector<Script> scripts);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string received() const;
  std::vector<std::string> mismatches() const;
  void Wait();

 private:
  void Run();
  void Play(int connection, const Script& script);
  // False when the server is being stopped or the connection failed.
  bool WaitReadable(int fd);
  bool Pause(int milliseconds);
  // Sends every byte unless the client is gone or the server is being stopped; false then.
  bool SendAll(int connection, const char* bytes, std::size_t size);
  bool ReadLine(int connection, std::string& line);
  void Drain(int connection);
  void Record(const char* bytes, std::size_t size);

  std::vector<Script> scripts_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::string received_;
  std::vector<std::string> mismatches_;
  std::thread thread_;
};

}  // namespace kestrin::testing
