#include "service/mail/u_HostSlots.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/u_Accounts.h"

namespace kestrin {

namespace {

// How often a wait for a slot looks at the worker's stop request, which nobody signals: a stop
// is noticed within this time without holding a core.
constexpr std::chrono::milliseconds kStopCheck{100};

}  // namespace

THostSlots::THostSlots(int per_host) : FPerHost(std::max(per_host, 1)) {}

THostSlots::TSlot& THostSlots::TSlot::operator=(TSlot&& other) noexcept {
  if (this == &other) return *this;
  Release();
  FOwner = std::exchange(other.FOwner, nullptr);
  FServer = std::move(other.FServer);
  return *this;
}

void THostSlots::TSlot::Release() noexcept {
  if (THostSlots* owner = std::exchange(FOwner, nullptr)) owner->Give(FServer);
}

THostSlots::TServer THostSlots::ServerOf(TSlotKind kind, const std::string& host, uint16_t port) {
  return {kind, ServerHost(host), port};
}

THostSlots::TSlot THostSlots::Acquire(TSlotKind kind, const std::string& host, uint16_t port,
                                      const std::atomic<bool>* stop,
                                      const std::function<void()>& on_wait,
                                      std::chrono::steady_clock::time_point deadline) {
  const TServer server = ServerOf(kind, host, port);
  std::unique_lock lock(FMutex);
  bool told = false;
  while (FTaken[server] >= FPerHost) {
    if (!told && on_wait) {
      told = true;
      // Told without the lock: it writes the activity record.
      lock.unlock();
      on_wait();
      lock.lock();
      continue;
    }
    if ((stop && stop->load()) || std::chrono::steady_clock::now() >= deadline) return {};
    FFreed.wait_for(lock, kStopCheck);
  }
  ++FTaken[server];
  TSlot slot;
  slot.FOwner = this;
  slot.FServer = server;
  return slot;
}

int THostSlots::InUse(TSlotKind kind, const std::string& host, uint16_t port) const {
  const std::lock_guard lock(FMutex);
  const auto found = FTaken.find(ServerOf(kind, host, port));
  return found == FTaken.end() ? 0 : found->second;
}

void THostSlots::Give(const TServer& server) noexcept {
  {
    const std::lock_guard lock(FMutex);
    const auto found = FTaken.find(server);
    if (found != FTaken.end() && --found->second <= 0) FTaken.erase(found);
  }
  FFreed.notify_all();
}

}  // namespace kestrin
