// THostSlots: at most so many connections at once to one server, shared by every worker, so that
// a large MaxThreads does not open dozens of sessions to one provider.
//
//   THostSlots(per_host)       `per_host` connections at once to each server (MaxPerHost)
//   Acquire(kind, host, port, stop, on_wait, deadline)
//                              waits until the server has a free slot and takes it; a server
//                              is its protocol (POP3 or SMTP), its host name as the account
//                              names it (letter case, a final dot and an address literal's
//                              brackets aside, as SameRemoteMailbox compares servers) and its
//                              port. `on_wait` is told once when the slot is not free at once;
//                              a stop request set meanwhile, or the deadline, ends the wait with
//                              an empty slot
//   InUse(kind, host, port)    the slots of that server taken now
//
// A TSlot gives its slot back when it is destroyed (or moved from and reset). No cycle of waits
// can form as long as every job takes its slots in one order: its mailbox's (POP3) first, then
// its destination's (SMTP), and never waits for a POP3 slot while it holds an SMTP one: a job
// that holds an SMTP slot waits for nothing, so every wait ends once such a job ends. The two
// protocols are counted apart, so a mailbox and its destination on one host, even on one port,
// never wait for each other's slot. Thread-safe; a slot may be given back from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace kestrin {

enum class TSlotKind : uint8_t { Pop3, Smtp };

class THostSlots {
 public:
  explicit THostSlots(int per_host);
  THostSlots(const THostSlots&) = delete;
  THostSlots& operator=(const THostSlots&) = delete;

  // One connection's slot; empty when none was taken.
  class TSlot {
   public:
    TSlot() = default;
    ~TSlot() { Release(); }
    TSlot(TSlot&& other) noexcept { *this = std::move(other); }
    TSlot& operator=(TSlot&& other) noexcept;
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    explicit operator bool() const { return FOwner != nullptr; }
    void Release() noexcept;

   private:
    friend class THostSlots;
    THostSlots* FOwner = nullptr;
    std::tuple<TSlotKind, std::string, uint16_t> FServer;
  };

  TSlot Acquire(TSlotKind kind, const std::string& host, uint16_t port,
                const std::atomic<bool>* stop, const std::function<void()>& on_wait,
                std::chrono::steady_clock::time_point deadline =
                    std::chrono::steady_clock::time_point::max());
  int InUse(TSlotKind kind, const std::string& host, uint16_t port) const;
  int PerHost() const { return FPerHost; }

 private:
  using TServer = std::tuple<TSlotKind, std::string, uint16_t>;
  static TServer ServerOf(TSlotKind kind, const std::string& host, uint16_t port);
  void Give(const TServer& server) noexcept;

  const int FPerHost;
  mutable std::mutex FMutex;
  std::condition_variable FFreed;
  std::map<TServer, int> FTaken;
};

}  // namespace kestrin
