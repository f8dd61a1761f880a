// The control socket between a controlling process and a running service's dispatcher
// (AF_UNIX stream, mode 0600, in the service's run folder). One connection carries one
// control: the client sends the control code, the dispatcher runs the handler and answers with
// an error code and the status the handler left.
//
// SendControl(path, control, status) -> 0 or an error code: 5 refused (file permissions or the
//   dispatcher's peer check), 1061 nobody listens, 1053 no answer in time, or the dispatcher's
//   own answer; status is filled whenever the dispatcher answered.
// ControlListener: binds and listens on the path (replacing a stale socket), mode 0600; Accept
//   gives one connection whose peer credentials are known. Raises std::system_error.
// ControlConnection: ReadControl waits a bounded time for the request; Answer sends the reply.
// Any thread; one object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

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

uint32_t SendControl(const std::string& path, uint32_t control, ServiceStatus& status);

class ControlConnection {
 public:
  explicit ControlConnection(UniqueFd fd);
  uid_t peer_uid() const { return peer_uid_; }
  // The control code sent, or nothing when the client sent no valid request in time.
  std::optional<uint32_t> ReadControl();
  void Answer(uint32_t error, const ServiceStatus& status);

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
