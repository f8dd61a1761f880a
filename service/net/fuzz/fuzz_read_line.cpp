// ReadLine against a reader that takes one byte at a time: the first input byte sets the size of
// the pieces the stream arrives in, the rest is the stream. Lines and IsClosed must agree.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_clients.h"

namespace {

std::vector<std::pair<std::string, bool>> OneByteAtATime(const std::string& stream) {
  std::vector<std::pair<std::string, bool>> reads;
  std::string line;
  for (char byte : stream) {
    if (byte == '\r') continue;
    if (byte == '\n') {
      reads.emplace_back(line, false);
      line.clear();
    } else {
      line += byte;
    }
  }
  reads.emplace_back("", true);
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] + 1u;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  int pair[2];
  // Packets keep the pieces apart, so each receive meets exactly one cut.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::abort();
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size(); at += piece)
      if (send(pair[1], stream.data() + at, std::min(piece, stream.size() - at), 0) < 0)
        std::abort();
    shutdown(pair[1], SHUT_WR);
  });
  std::vector<std::pair<std::string, bool>> reads;
  {
    kestrin::testing::OnSocket<kestrin::T_TcpIp> client(pair[0]);
    std::string line;
    do {
      client.ReadLine(line);
      reads.emplace_back(line, client.IsClosed());
    } while (!reads.back().second);
  }
  writer.join();
  close(pair[0]);
  close(pair[1]);
  if (reads != OneByteAtATime(stream)) std::abort();
  return 0;
}
