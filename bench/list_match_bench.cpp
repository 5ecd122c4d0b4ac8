// Run: build/bench/bin/list_match_bench
// Linear goal of matching a list against the jobs, in one run: every job's machine runs, and
// none is listed as its job spells it (the jobs name their machines through a linked folder,
// vmrun lists the real one), so each match needs the files' identities. Matching 500 jobs
// against their list of 500 lines against 50 against 50: at most 12 times (a stat per job and
// listed line would make it 100).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/vmrun.h"

namespace fs = std::filesystem;
using tolbrin::Tvmrun;

namespace {

constexpr int kMost = 500;

struct Machines {
  Machines() {
    char tmpl[] = "/tmp/tolbrin-list-match-bench-XXXXXX";
    root = mkdtemp(tmpl);
    for (int i = 0; i < kMost; ++i) {
      const std::string name = "vm " + std::to_string(i);
      const fs::path vmx = root / "real" / name / (name + ".vmx");
      fs::create_directories(vmx.parent_path());
      std::ofstream(vmx) << "displayName = \"" << name << "\"\n";
      listed.push_back(vmx.string());
      jobs.push_back((root / "linked" / name / (name + ".vmx")).string());
    }
    fs::create_directory_symlink(root / "real", root / "linked");
  }
  ~Machines() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::vector<std::string> listed, jobs;
};

Machines& Fixture() {
  static Machines m;
  return m;
}

// One list of n running machines, taken anew each iteration, matched against the n jobs.
void BM_MatchList(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Machines& m = Fixture();
  std::string output = "Total running VMs: " + std::to_string(n) + "\n";
  for (size_t i = 0; i < n; ++i) output += m.listed[i] + "\n";
  size_t shown = 0;
  for (auto _ : state) {
    Tvmrun::TListRun run;
    run.output = output;
    run.whole = true;
    shown = 0;
    for (size_t i = 0; i < n; ++i) shown += run.Shows(m.jobs[i]) ? 1 : 0;
    benchmark::DoNotOptimize(shown);
  }
  if (shown != n) state.SkipWithError("a running machine was not found");
}
BENCHMARK(BM_MatchList)->Arg(50)->Arg(kMost)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// Prints the ratio of medians after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto x = medians_.find("BM_MatchList/500"), y = medians_.find("BM_MatchList/50");
    if (x == medians_.end() || y == medians_.end() || y->second <= 0) return;
    std::printf("matching 500 jobs against 500 lines / 50 against 50: %.2f (goal: at most 12)\n",
                x->second / y->second);
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions are interleaved, so a busy spell of a shared machine weighs on both sides of
  // the ratio alike; a flag given on the command line still wins.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
