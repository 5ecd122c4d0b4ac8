// Run: build/bench/bin/output_peak_bench
// Memory goal of the process runner: a child that prints without end is cut at the bound
// (platform::kMaxRunOutput, 64 MiB); what gathering its output costs at its peak stays under
// twice the bound. Two figures per case, as ratios to the bound:
//  - heap_peak: the most heap bytes live at once during the run (every allocation of the
//    program is counted, so no buffer is left out);
//  - rss_peak: the growth of the peak resident set (VmHWM, reset before the run), which is
//    what the machine pays.
// Goal: both under 2 for the runner's cases. The runner's buffer grows in steps of the bound
// halved (at most 1.5 at once) and sound text is decoded in that same buffer.
// The bare baseline gathers the same output as plain appends to one string and decodes a
// copy, as the runner did before.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "core/shell_commands.h"
#include "platform/process_runner.h"

namespace {

std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

void Count(void* p) {
  if (!p) return;
  long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void Uncount(void* p) {
  if (p) g_live -= static_cast<long long>(malloc_usable_size(p));
}

}  // namespace

// The replacements below pair malloc with free themselves; GCC sees only the names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  Uncount(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Uncount(p);
  std::free(p);
}

namespace {

constexpr double kBound = static_cast<double>(tolbrin::platform::kMaxRunOutput);

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) return std::atol(line.c_str() + k.size());
  return 0;
}

// Runs one gathering and sets the two ratios of its peak to the bound.
template <typename Fn>
void Measure(benchmark::State& state, Fn run) {
  double heap = 0, rss = 0;
  for (auto _ : state) {
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = StatusKb("VmRSS");
    g_peak = g_live.load();
    const long long live_before = g_live;
    run();
    heap = std::max(heap, static_cast<double>(g_peak - live_before) / kBound);
    rss = std::max(rss, static_cast<double>(StatusKb("VmHWM") - rss_before) * 1024 / kBound);
  }
  state.counters["heap_peak"] = heap;
  state.counters["rss_peak"] = rss;
}

const std::vector<std::string> kEndless = {"-c", "exec yes"};
// Just under the bound, then the child ends: the output is kept and decoded.
const std::vector<std::string> kUnder = {
    "-c", "yes | head -c " + std::to_string(tolbrin::platform::kMaxRunOutput - 4096)};

void BM_RunScriptEndless(benchmark::State& state) {
  Measure(state, [] {
    std::string out;
    tolbrin::TShell::RunScript("/bin/sh", kEndless, out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_RunScriptJustUnderTheBound(benchmark::State& state) {
  Measure(state, [] {
    std::string out;
    tolbrin::TShell::RunScript("/bin/sh", kUnder, out);
    benchmark::DoNotOptimize(out);
  });
}

// The same child read by hand into one string grown by plain appends, then decoded into a
// copy: the peer the runner is measured against.
void BareGather(const std::vector<std::string>& args) {
  tolbrin::platform::RunOptions options;
  options.capture = true;
  std::string gathered;
  options.max_output = 0;  // the runner itself gathers nothing
  options.on_chunk = [&](std::string_view c) {
    if (gathered.size() + c.size() > tolbrin::platform::kMaxRunOutput) {
      // Stop where the runner stops; the runner then kills the child.
      throw std::length_error("bound");
    }
    gathered.append(c);
  };
  try {
    auto r = tolbrin::platform::RunAndWait("/bin/sh", args, options);
    benchmark::DoNotOptimize(r);
  } catch (const std::length_error&) {
  }
  std::string decoded = tolbrin::DecodeChildOutput(gathered);
  benchmark::DoNotOptimize(decoded);
}

void BM_BareEndless(benchmark::State& state) {
  Measure(state, [] { BareGather(kEndless); });
}

void BM_BareJustUnderTheBound(benchmark::State& state) {
  Measure(state, [] { BareGather(kUnder); });
}

BENCHMARK(BM_RunScriptEndless)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareEndless)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunScriptJustUnderTheBound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareJustUnderTheBound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
