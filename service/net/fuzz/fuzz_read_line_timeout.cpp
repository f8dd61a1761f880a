// ReadLine when a receive times out between two pieces: the first input byte sets the size of
// the pieces, the second where the stream stops until the client has timed out, the rest is the
// stream. Before the timeout the client delivers a prefix of the lines a one-byte-at-a-time
// reader finds before the stop; from the timeout on it delivers nothing, neither the bytes sent
// after it nor, again, any it had already delivered.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_clients.h"

namespace {

// The complete lines of a stream, as a reader taking one byte per receive finds them.
std::vector<std::string> CompleteLines(const std::string& stream) {
  std::vector<std::string> lines;
  std::string line;
  for (char byte : stream) {
    if (byte == '\r') continue;
    if (byte == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += byte;
    }
  }
  return lines;
}

// Gives the test a reply deadline short enough for thousands of runs a second.
class Client : public kestrin::testing::OnSocket<kestrin::T_TcpIp> {
 public:
  using OnSocket::OnSocket;
  void Deadline(double seconds) { AwaitReply("", seconds); }
};

constexpr double kDeadlineSeconds = 0.005;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] + 1u;
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t stop = stream.empty() ? 0 : data[1] % (stream.size() + 1);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::abort();
  std::mutex mutex;
  std::condition_variable changed;
  bool timed_out = false;
  const auto send_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += piece)
      if (send(pair[1], stream.data() + at, std::min(piece, to - at), MSG_NOSIGNAL) < 0) return;
  };
  std::thread writer([&] {
    send_range(0, stop);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return timed_out; });
    lock.unlock();
    send_range(stop, stream.size());
    shutdown(pair[1], SHUT_WR);
  });

  Client client(pair[0]);
  client.Deadline(kDeadlineSeconds);
  std::vector<std::string> delivered;
  std::string line;
  bool raised = false;
  while (!raised) {
    try {
      client.ReadLine(line);
    } catch (const kestrin::ETimeoutError&) {
      raised = true;
      break;
    }
    // Without the rest of the stream the connection cannot end before the timeout.
    if (client.IsClosed()) std::abort();
    delivered.push_back(line);
  }
  // After the timeout: nothing more, however often asked.
  for (int again = 0; again < 3; ++again) {
    client.ReadLine(line);
    if (!line.empty() || !client.IsClosed()) std::abort();
  }
  {
    std::lock_guard lock(mutex);
    timed_out = true;
  }
  changed.notify_one();
  // Nobody reads any more: a writer blocked on a full socket gives up.
  shutdown(pair[0], SHUT_RDWR);
  writer.join();
  close(pair[0]);
  close(pair[1]);

  const std::vector<std::string> before = CompleteLines(stream.substr(0, stop));
  if (delivered.size() > before.size()) std::abort();
  for (std::size_t n = 0; n < delivered.size(); ++n)
    if (delivered[n] != before[n]) std::abort();
  return 0;
}
