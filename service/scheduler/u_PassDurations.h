// How long the mailboxes' passes took: a histogram of the durations of the workers' runs, from
// the login to the logout, for the service's metrics.
//
// Observe(seconds): counts one pass of that duration in every bucket it fits, and in the sum.
// Read(): the counts so far, as one consistent copy.
// kPassDurationBounds: the buckets' upper bounds in seconds (each bucket counts the passes of at
//   most its bound; the count of all passes stands for the last, unbounded one).
// Any thread: the service thread observes as it reaps the workers, the metrics' thread reads.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace kestrin {

// From a pass over an empty mailbox on the same machine (well under a second) to one that hits
// the stop's wait of 600 seconds.
inline constexpr std::array<double, 10> kPassDurationBounds = {0.1, 0.25, 0.5, 1,   2.5,
                                                               5,   10,   30,  120, 600};

struct TPassDurationCounts {
  std::array<uint64_t, kPassDurationBounds.size()> Buckets{};
  uint64_t Count = 0;
  double Sum = 0;
};

class TPassDurations {
 public:
  void Observe(double seconds);
  TPassDurationCounts Read() const;

 private:
  mutable std::mutex FLock;
  TPassDurationCounts FCounts;
};

}  // namespace kestrin
