// The data of a RETR reply as ReadMessagePiece hands it on, against a model that takes one byte at
// a time: CR dropped, LF ends a line, only the line sent exactly as "." CR LF ends the data, a
// line that begins with a dot only once its CRs are dropped, or a lone dot that did not end the
// data, gets a dot in front, timeout-prevention lines left out, every other line passed on with
// CR LF. The first input byte sets the size of the pieces the stream arrives in, the second the
// bytes allowed (255: no limit), the rest is the stream. What was handed on is always a start of
// the model's output (an unfinished last line included); all of it when the data ended well,
// which it does exactly when the model says so.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/test_clients.h"

namespace {

constexpr char kPrevention[] = "X-Qvt-Mail-timeout-prevention-";

struct Model {
  std::string output;
  bool ended = false;       // the exact end line came
  std::int64_t needed = 0;  // bytes counted against the limit for the whole lines
  std::string unfinished;   // an unfinished last line as far as it could have been handed on
};

bool IsPrevention(const std::string& line) { return line.rfind(kPrevention, 0) == 0; }

Model OneByteAtATime(const std::string& stream) {
  Model model;
  std::string wire;
  std::string line;
  for (char byte : stream) {
    wire += byte;
    if (byte == '\r') continue;
    if (byte != '\n') {
      line += byte;
      continue;
    }
    if (wire == ".\r\n") {
      model.ended = true;
      return model;
    }
    if (!line.empty() && line[0] == '.' && (wire[0] != '.' || line == ".")) line.insert(0, 1, '.');
    model.needed += static_cast<std::int64_t>(line.size()) + 2;
    if (!IsPrevention(line)) model.output += line + "\r\n";
    line.clear();
    wire.clear();
  }
  if (!line.empty() && line[0] == '.' && wire[0] != '.') line.insert(0, 1, '.');
  model.unfinished = line;
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = data[0] + 1u;
  const std::int64_t allowed = data[1] == 255 ? INT64_MAX / 2 : data[1] * 64;
  const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
  int pair[2];
  // Packets keep the pieces apart, so each receive meets exactly one cut.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::abort();
  std::thread writer([&] {
    send(pair[1], "+OK\r\n", 5, MSG_NOSIGNAL);
    // A reader over its limit closes its end, and the rest cannot be sent.
    for (std::size_t at = 0; at < stream.size(); at += piece)
      if (send(pair[1], stream.data() + at, std::min(piece, stream.size() - at), MSG_NOSIGNAL) < 0)
        break;
    shutdown(pair[1], SHUT_WR);
  });
  std::string output;
  bool ended = false, over_limit = false;
  {
    kestrin::testing::OnSocket<kestrin::T_Pop3> client(pair[0]);
    // A message the listing did not announce may take MaxMessageSize bytes.
    client.SetMaxMessageSize(allowed);
    try {
      client.OpenMessage(1);
      for (std::string piece; client.ReadMessagePiece(piece);) output += piece;
      ended = true;
    } catch (const kestrin::ELimitExceeded&) {
      over_limit = true;
    } catch (const kestrin::EIncompleteReply&) {
    }
  }
  // The reader may stop before the stream's end (at "." or over its limit): ending its side
  // makes a writer blocked on a full socket give up.
  shutdown(pair[0], SHUT_RDWR);
  writer.join();
  close(pair[0]);
  close(pair[1]);
  const Model model = OneByteAtATime(stream);
  const std::string handed_on_at_most =
      model.output + (IsPrevention(model.unfinished) ? std::string() : model.unfinished);
  if (handed_on_at_most.compare(0, output.size(), output) != 0) std::abort();
  if (ended && (!model.ended || output != model.output || model.needed > allowed)) std::abort();
  if (over_limit && model.needed + static_cast<std::int64_t>(model.unfinished.size()) <= allowed)
    std::abort();
  if (!ended && !over_limit && model.ended && model.needed <= allowed) std::abort();
  return 0;
}
