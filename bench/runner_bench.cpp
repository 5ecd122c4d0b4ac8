// Run: build/bench/bin/runner_bench
// Speed goals of the process runner and the running test:
//  - RunScript of the simulator's "vmrun -T ws list" against a bare posix_spawn + read + waitpid
//    of the same program: median ratio at most 1.15 (printed at the end; the paired figure,
//    both runs timed in turn in one loop, is the one that holds up on a busy machine);
//  - the running test over a list of 1,000 running machines: under 1 ms;
//  - one poll of 200 jobs against a list of 200 running machines that all run under another
//    spelling of their jobs' paths (a linked folder): each listed path is looked at on disk once
//    per list, each job once per poll, so it stays well under the poll's period (3 s).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/shell_commands.h"
#include "core/vmrun.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

const std::string kVmrun = std::string(TOLBRIN_VMSIM_DIR) + "/vmrun";

// A state folder with three running machines, so "list" has something to print.
struct SimState {
  SimState() {
    char tmpl[] = "/tmp/tolbrin-bench-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VMSIM_STATE", (root / "state").c_str(), 1);
    for (int i = 1; i <= 3; ++i) {
      fs::path vmx = root / ("vm" + std::to_string(i)) / "m.vmx";
      fs::create_directories(vmx.parent_path());
      std::ofstream(vmx) << "displayName = \"m\"\n";
      std::string out;
      tolbrin::TShell::RunScript(kVmrun, {"-T", "ws", "start", vmx.string(), "nogui"}, out);
    }
  }
  ~SimState() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};
SimState& Sim() {
  static SimState s;
  return s;
}

// The same run by hand, with nothing but what it takes.
bool BareSpawnList(std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  char* argv[] = {const_cast<char*>(kVmrun.c_str()), const_cast<char*>("-T"),
                  const_cast<char*>("ws"), const_cast<char*>("list"), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, kVmrun.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  out.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0;
}

void RunScriptList(std::string& out) {
  tolbrin::TShell::RunScript(kVmrun, {"-T", "ws", "list"}, out, tolbrin::Tvmrun::kQueryTimeout);
}

void BM_RunScriptList(benchmark::State& state) {
  Sim();
  std::string out;
  for (auto _ : state) {
    RunScriptList(out);
    benchmark::DoNotOptimize(out);
  }
}

void BM_BareSpawnList(benchmark::State& state) {
  Sim();
  std::string out;
  for (auto _ : state) {
    if (!BareSpawnList(out)) state.SkipWithError("spawn");
    benchmark::DoNotOptimize(out);
  }
}

// Both runs in turn within one iteration, each timed by itself, so load from elsewhere on the
// machine hits both alike. The counters carry the two medians and their ratio.
void BM_RunScriptVsBareSpawn(benchmark::State& state) {
  Sim();
  using Clock = std::chrono::steady_clock;
  std::vector<double> runner, bare;
  std::string out;
  for (auto _ : state) {
    auto t0 = Clock::now();
    RunScriptList(out);
    auto t1 = Clock::now();
    BareSpawnList(out);
    auto t2 = Clock::now();
    runner.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  double m_runner = median(runner), m_bare = median(bare);
  state.counters["runscript_us"] = m_runner;
  state.counters["bare_us"] = m_bare;
  state.counters["ratio"] = m_bare > 0 ? m_runner / m_bare : 0;
}

std::string ThousandMachines() {
  std::string list = "Total running VMs: 1000\n";
  for (int i = 1; i <= 1000; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "/home/user/vmware/Machine %04d/Machine %04d.vmx\n", i, i);
    list += line;
  }
  return list;
}

// Worst case: the machine is not listed, so every line is compared.
void BM_RunningTest1000(benchmark::State& state) {
  const std::string list = ThousandMachines();
  const std::string vmx = "/home/user/vmware/Machine 9999/Machine 9999.vmx";
  for (auto _ : state) benchmark::DoNotOptimize(tolbrin::Tvmrun::ListShowsMachine(list, vmx));
}

void BM_RunningTest1000LastLine(benchmark::State& state) {
  const std::string list = ThousandMachines();
  const std::string vmx = " /home/user/vmware/Machine 1000/Machine 1000.vmx ";
  for (auto _ : state) benchmark::DoNotOptimize(tolbrin::Tvmrun::ListShowsMachine(list, vmx));
}

// 200 machine files reached through a linked folder; the list names them by the real one.
void BM_PollAnotherSpelling200(benchmark::State& state) {
  char tmpl[] = "/tmp/tolbrin-bench-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  std::string list = "Total running VMs: 200\n";
  std::vector<std::string> jobs;
  for (int i = 1; i <= 200; ++i) {
    const std::string name = "Machine " + std::to_string(i);
    fs::create_directories(root / "real" / name);
    std::ofstream(root / "real" / name / (name + ".vmx")) << "displayName = \"" << name << "\"\n";
    list += (root / "real" / name / (name + ".vmx")).string() + "\n";
    jobs.push_back(tolbrin::Tvmrun::NormalizedPath((root / "vms" / name / (name + ".vmx")).string()));
  }
  fs::create_directory_symlink(root / "real", root / "vms");
  for (auto _ : state) {
    const tolbrin::Tvmrun::TRunningLines lines(list);
    int shown = 0;
    for (const std::string& job : jobs) shown += lines.Shows(job) ? 1 : 0;
    if (shown != 200) state.SkipWithError("a machine was not found");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_RunScriptList)->Repetitions(15)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSpawnList)->Repetitions(15)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunScriptVsBareSpawn)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RunningTest1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunningTest1000LastLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollAnotherSpelling200)->Unit(benchmark::kMicrosecond);

// Prints the ratio of the two medians after the usual report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
      else if (r.run_name.function_name == "BM_RunScriptVsBareSpawn" && r.counters.count("ratio"))
        paired_ = r.counters.at("ratio").value;
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto a = medians_.find("BM_RunScriptList"), b = medians_.find("BM_BareSpawnList");
    if (a != medians_.end() && b != medians_.end() && b->second > 0)
      std::printf("\nmedian RunScript / bare spawn, separate runs: %.3f\n", a->second / b->second);
    if (paired_ > 0)
      std::printf("median RunScript / bare spawn, paired in one loop: %.3f (goal: at most 1.15)\n",
                  paired_);
  }

 private:
  std::map<std::string, double> medians_;
  double paired_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the two spawn benchmarks are interleaved at random, so load from elsewhere
  // on the machine hits both alike; a flag given on the command line still wins.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
