// Activity records: how long a durable write takes, and how long the window's activity page
// needs to read the records of 1000 mailboxes (its refresh runs once a second).
// Runs in a fresh temporary KESTRIN_ROOT.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/u_Activity.h"
#include "common/u_Registry.h"
#include "common/u_SetupKeys.h"
#include "tests/support/temp_root.h"

namespace kestrin {
namespace {

struct EProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kMailboxes = 1000;

std::string MailboxKey(int i) { return "{00000000-0000-4000-8000-" + std::to_string(100000000000 + i) + "}"; }

// Times each iteration and reports the median and the 90th percentile besides the mean.
template <typename Body>
void TimeEach(benchmark::State& state, Body body) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    samples.push_back(took.count() * 1e3);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p90_ms"] = samples[samples.size() * 9 / 10];
}

void BM_SetState(benchmark::State& state) {
  testing::TempRoot root;
  TActivity activity(MailboxKey(0));
  int step = 0;
  TimeEach(state, [&] {
    ++step;
    activity.SetState(step % 2 == 0, "Sending message " + std::to_string(step));
  });
}
BENCHMARK(BM_SetState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_RecordSuccess(benchmark::State& state) {
  testing::TempRoot root;
  TActivity activity(MailboxKey(0));
  TimeEach(state, [&] { activity.RecordSuccess(4096); });
}
BENCHMARK(BM_RecordSuccess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// A record as a busy mailbox leaves it: a state, counters and failures of two kinds.
void FillRecords() {
  TSafeRegistry registry;
  for (int i = 0; i < kMailboxes; ++i) {
    const std::string key = std::string(kActivityKey) + "\\" + MailboxKey(i);
    registry.OpenKey(key, true);
    registry.WriteBool(kValActive, i % 3 == 0);
    registry.WriteString(kValStateDescription, "Downloading message 1 of 4");
    registry.WriteDateTime(kValStateEntered, Now());
    registry.OpenKey(key + "\\" + kSuccessKey, true);
    registry.WriteDateTime(kValLast, Now());
    registry.WriteInteger(kValCount, i);
    registry.WriteInteger(kValSize, i * 1000);
    registry.OpenKey(key + "\\" + kFailureKey, true);
    registry.WriteDateTime(kValLast, Now());
    registry.OpenKey(key + "\\" + kFailureKey + "\\EProtocolError", true);
    registry.WriteInteger("-ERR mailbox locked", 2);
    registry.WriteInteger("-ERR no such message", 1);
    registry.OpenKey(key + "\\" + kFailureKey + "\\ESocketError", true);
    registry.WriteInteger("Connection refused", 3);
    registry.CloseKey();
  }
}

void BM_Read1000Mailboxes(benchmark::State& state) {
  testing::TempRoot root;
  FillRecords();
  int64_t failures = 0;
  TimeEach(state, [&] {
    for (int i = 0; i < kMailboxes; ++i) {
      TActivity activity(MailboxKey(i));
      benchmark::DoNotOptimize(activity.ReadState());
      failures += activity.ReadCounters().FailureCount;
    }
  });
  if (failures != int64_t{6} * kMailboxes * state.iterations()) state.SkipWithError("records read wrong");
}
BENCHMARK(BM_Read1000Mailboxes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace kestrin

BENCHMARK_MAIN();
