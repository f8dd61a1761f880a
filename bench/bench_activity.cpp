// Activity records: how long a durable write takes, and how long the window's activity page
// needs to read the records of 1000 mailboxes (its refresh runs once a second).
// Runs in a fresh temporary KESTRIN_ROOT.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "common/u_Activity.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

constexpr int kMailboxes = 1000;

void BM_SetState(benchmark::State& state) {
  testing::TempRoot root;
  TActivity activity(bench::BenchMailboxKey(0));
  int step = 0;
  bench::TimeEach(state, [&] {
    ++step;
    activity.SetState(step % 2 == 0, "Sending message " + std::to_string(step));
  });
}
BENCHMARK(BM_SetState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_RecordSuccess(benchmark::State& state) {
  testing::TempRoot root;
  TActivity activity(bench::BenchMailboxKey(0));
  bench::TimeEach(state, [&] { activity.RecordSuccess(4096); });
}
BENCHMARK(BM_RecordSuccess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Read1000Mailboxes(benchmark::State& state) {
  testing::TempRoot root;
  bench::StoreBusyRecords(kMailboxes);
  int64_t failures = 0;
  bench::TimeEach(state, [&] {
    for (int i = 0; i < kMailboxes; ++i) {
      TActivity activity(bench::BenchMailboxKey(i));
      benchmark::DoNotOptimize(activity.ReadState());
      failures += activity.ReadCounters().FailureCount;
    }
  });
  if (failures != int64_t{bench::kBusyRecordFailures} * kMailboxes * state.iterations())
    state.SkipWithError("records read wrong");
}
BENCHMARK(BM_Read1000Mailboxes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kestrin

BENCHMARK_MAIN();
