// Pieces the benchmarks share.
//
// BenchMailboxKey(i): the account key of the i-th made-up mailbox (a GUID text).
// StoreBusyRecords(n): writes the activity records of mailboxes 0 to n-1 as busy mailboxes leave
//   them: a state, success counters, and failures of two classes (kBusyRecordFailures in all).
// TimeEach(state, body): times each iteration by hand and reports the median and the 90th
//   percentile (milliseconds) besides Google Benchmark's mean.
// Run on one thread, in the current KESTRIN_ROOT.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace kestrin::bench {

inline constexpr int kBusyRecordFailures = 6;

std::string BenchMailboxKey(int i);
void StoreBusyRecords(int mailboxes);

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

}  // namespace kestrin::bench
