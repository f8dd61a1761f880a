// The SMTP reply reader over any byte stream: it must end, with replies or with the
// conversion error, and never read past the end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/test_clients.h"

namespace {

using ReplyReader = kestrin::testing::OnSocket<kestrin::T_SMTP>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string stream(reinterpret_cast<const char*>(data), size);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  std::thread writer([&] {
    for (std::size_t at = 0; at < stream.size();) {
      const ssize_t sent = send(pair[1], stream.data() + at, stream.size() - at, 0);
      if (sent < 0) std::abort();
      at += static_cast<std::size_t>(sent);
    }
    shutdown(pair[1], SHUT_WR);
  });
  {
    ReplyReader reader(pair[0]);
    try {
      for (std::size_t replies = 0; !reader.IsClosed(); ++replies) {
        reader.ReadReply();
        if (reader.ReplyCode() < -99 || reader.ReplyCode() > 999 || replies > stream.size())
          std::abort();
      }
    } catch (const kestrin::EConvertError&) {
    }
  }
  writer.join();
  close(pair[0]);
  close(pair[1]);
  return 0;
}
