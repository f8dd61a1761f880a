// TDownload: a message as it arrives from the mailbox, the "Received:" line on top: what the
// destination is sent while the mailbox's server still sends the rest (ReadMessagePiece, after
// OpenMessage). Its failures are the download's. Belongs to the job's thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "service/net/pop3.h"
#include "service/net/smtp.h"

namespace kestrin {

class TDownload : public TMessageSource {
 public:
  TDownload(T_Pop3& pop3, std::string trace_line) : FPop3(pop3), FFirst(std::move(trace_line)) {
    FFirst += "\r\n";
  }
  bool Next(std::string& piece) override {
    if (!FFirst.empty()) {
      piece = std::exchange(FFirst, std::string());
      FSize += static_cast<std::int64_t>(piece.size());
      return true;
    }
    const bool more = FPop3.ReadMessagePiece(piece);
    FSize += static_cast<std::int64_t>(piece.size());
    return more;
  }
  // The bytes given so far.
  std::int64_t Size() const { return FSize; }

 private:
  T_Pop3& FPop3;
  std::string FFirst;
  std::int64_t FSize = 0;
};

}  // namespace kestrin
