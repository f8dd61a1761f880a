// TEvent: a manual-reset event, the service's stop signal between the control handler and the
// service thread.
//
// Set(): signals the event; it stays signalled (every waiter wakes, later waits return at once).
// WaitFor(ms): true when the event is signalled, or becomes so within ms milliseconds; false when
//   the time passed first.
// Any thread may set and wait at once. Never raises.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kestrin {

class TEvent {
 public:
  TEvent() = default;
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set() noexcept;
  bool WaitFor(uint32_t milliseconds) noexcept;

 private:
  std::mutex FMutex;
  std::condition_variable FSignalled;
  bool FSet = false;
};

}  // namespace kestrin
