// Timing helpers the benchmark programs share: the best time per call of a body run in
// repetitions, and a Google Benchmark reporter that remembers each benchmark's fastest run, so a
// summary can set a workload beside its floor from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace norra_bench {

// Seconds per call of `body`, the best of `repetitions` runs of at least `min_seconds` each.
template <typename Body>
double best_seconds(int repetitions, double min_seconds, Body&& body) {
  using Clock = std::chrono::steady_clock;
  double best = std::numeric_limits<double>::infinity();
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    std::uint64_t calls = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      body();
      ++calls;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < min_seconds);
    best = std::min(best, elapsed / static_cast<double>(calls));
  }
  return best;
}

// Prints as the console reporter does and keeps each benchmark's fastest repetition.
class BestReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      auto [entry, inserted] = best_.try_emplace(run.run_name.function_name, seconds);
      if (!inserted) entry->second = std::min(entry->second, seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The fastest seconds per iteration of `name`, or NaN when it did not run.
  [[nodiscard]] double best(const std::string& name) const {
    const auto found = best_.find(name);
    return found == best_.end() ? std::numeric_limits<double>::quiet_NaN() : found->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace norra_bench
