#include "tests/support/test_clients.h"

#include <cstring>

namespace kestrin::testing {

void TTestSMTP::Execute() {
  // The caller deletes the message once this returns, so sending nothing must not return.
  if (Recipients.empty()) throw EProtocolError("SMTP", "Message not sent: it has no recipient", 0);
  if (MessageLines.empty()) throw EProtocolError("SMTP", "Message not sent: it has no lines", 0);
  SendEnvelope();
  AwaitEnvelope();
  TMessageText text(MessageLines);
  SendData(text);
  AwaitDataEnd();
}

void TTestPop3::FetchHeaders() {
  Lines.clear();
  Lines = T_Pop3::FetchHeaders();
}

void TTestPop3::FetchMessage(std::int32_t number) {
  Lines.clear();
  std::string unfinished;
  try {
    FetchMessage(number, [this, &unfinished](const char* text, std::size_t size) {
      // Lines ended by CR LF, which always come in the same piece, and pieces of long lines.
      for (const char* end = text + size; text < end;) {
        const char* lf = static_cast<const char*>(std::memchr(text, '\n', end - text));
        if (!lf) {
          unfinished.append(text, static_cast<std::size_t>(end - text));
          return;
        }
        unfinished.append(text, static_cast<std::size_t>(lf - 1 - text));
        Lines.push_back(std::move(unfinished));
        unfinished.clear();
        text = lf + 1;
      }
    });
  } catch (...) {
    // No part of a message that did not arrive whole stays behind, nor its memory.
    std::vector<std::string>().swap(Lines);
    throw;
  }
}

void TTestPop3::Execute() {
  Open();
  if (!MessageList().empty()) FetchMessage(1);
  Close();
}

std::string ReceiveAll(T_TcpIp& client) {
  // The blocks the connection is read in; any size gives the same bytes.
  constexpr int kBlock = 32512;
  std::vector<char> block(kBlock);
  std::string received;
  client.Open();
  while (!client.IsClosed()) {
    int count = 0;
    client.ReceiveBuffer(block.data(), kBlock, count);
    if (count > 0) received.append(block.data(), static_cast<std::size_t>(count));
  }
  return received;
}

}  // namespace kestrin::testing
