// The control socket between a controlling process and a running service's dispatcher
// (AF_UNIX stream, mode 0600, in the service's run folder). One connection carries one
// control: the client sends the control code, the dispatcher runs the handler and answers with
// an error code and the status the handler left.
//
// SendControl(path, control, status) -> 0 or an error code: 5 refused (file permissions or the
//   dispatcher's peer check), 1061 nobody listens, 1053 no answer in time, or the dispatcher's
//   own answer; status is filled whenever the dispatcher answered.
// QueryStoreWord(path, word) -> 0 or an error code as SendControl's: asks the dispatcher for the
//   service's word on its store as its process holds it (HeldStoreWord, store_health.h), which no
//   file system can keep from being said; word is filled (empty: writable) when it answered.
// ControlListener: binds and listens on the path (replacing a stale socket), mode 0600; Accept
//   gives one connection whose peer credentials are known. Raises std::system_error.
// ControlConnection: ReadControl waits a bounded time for the request; Answer sends the reply.
// Any thread; one object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/scm/scm.h"
#include "platform/scm/unique_fd.h"

namespace kestrin::platform {

// How long either side waits for the other: a handler that takes longer is reported as not
// answering in time, as the status protocol allows a service.
inline constexpr int kControlTimeoutMs = 30000;
// How long the dispatcher waits for a connected client's request: a client sends it at once, and
// one that does not must not hold up the service's controls for long.
inline constexpr int kRequestTimeoutMs = 5000;
// How long a query of the store's word waits: the dispatcher answers it from memory between two
// controls; one held up longer (by a client slow to send) counts as not answering, and the
// caller falls back on the health file.
inline constexpr int kStoreWordTimeoutMs = 500;
// The request code of that query: no control (those are 0 to 255), so no handler runs for it.
inline constexpr uint32_t kStoreWordQuery = 0x10000;
// The longest word carried; a longer one is cut there.
inline constexpr std::size_t kMaxStoreWordSize = 4096;

uint32_t SendControl(const std::string& path, uint32_t control, ServiceStatus& status);
uint32_t QueryStoreWord(const std::string& path, std::string& word);

class ControlConnection {
 public:
  explicit ControlConnection(UniqueFd fd);
  uid_t peer_uid() const { return peer_uid_; }
  // The control code sent (or kStoreWordQuery), or nothing when the client sent no valid
  // request in time.
  std::optional<uint32_t> ReadControl();
  void Answer(uint32_t error, const ServiceStatus& status);
  // The answer to kStoreWordQuery.
  void AnswerStoreWord(uint32_t error, const std::string& word);

 private:
  UniqueFd fd_;
  uid_t peer_uid_ = static_cast<uid_t>(-1);
};

class ControlListener {
 public:
  explicit ControlListener(std::string path);
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;
  int fd() const { return fd_.get(); }
  // The next waiting connection, or nothing when none waits.
  std::optional<ControlConnection> Accept();

 private:
  std::string path_;
  UniqueFd fd_;
  ino_t inode_ = 0;
};

}  // namespace kestrin::platform
