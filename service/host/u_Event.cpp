#include "service/host/u_Event.h"

#include <chrono>

namespace kestrin {

void TEvent::Set() noexcept {
  {
    const std::lock_guard<std::mutex> lock(FMutex);
    FSet = true;
  }
  FSignalled.notify_all();
}

bool TEvent::WaitFor(uint32_t milliseconds) noexcept {
  std::unique_lock<std::mutex> lock(FMutex);
  return FSignalled.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return FSet; });
}

}  // namespace kestrin
