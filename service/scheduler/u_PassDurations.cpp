/*
 * Counts durations cumulatively under one lock: 0.3 seconds raises the eight buckets from 0.5 up,
 * and 700 seconds only the count and sum.
 */
#include "service/scheduler/u_PassDurations.h"

namespace kestrin {

void TPassDurations::Observe(double seconds) {
  const std::lock_guard hold(FLock);
  for (std::size_t i = 0; i < kPassDurationBounds.size(); ++i)
    if (seconds <= kPassDurationBounds[i]) ++FCounts.Buckets[i];
  ++FCounts.Count;
  FCounts.Sum += seconds;
}

TPassDurationCounts TPassDurations::Read() const {
  const std::lock_guard hold(FLock);
  return FCounts;
}

}  // namespace kestrin
