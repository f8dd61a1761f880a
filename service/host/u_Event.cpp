#include "service/host/u_Event.h"

#include <chrono>

namespace kestrin {

void TEvent::Set() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  signalled_.notify_all();
}

bool TEvent::WaitFor(uint32_t milliseconds) noexcept {
  std::unique_lock<std::mutex> lock(mutex_);
  return signalled_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
}

}  // namespace kestrin
