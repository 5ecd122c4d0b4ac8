// Run: build/bench/bin/job_list_bench
// Linear goals of the job list, in one run:
//  - ReadJobs over a list of 10,000 jobs against loading the file's lines alone: at most 10 times
//    (printed with what ReadJobs can't leave out: one status call per job for its FileExists);
//  - a service pass's own work (CPU time of this process; vmrun's is its own) for 10,000 jobs
//    against 1,000 jobs, with a vmrun that answers at once (quick_vmrun): at most 12 times.
// Every job is selected and exists; the boot pass starts each machine (list, start, list), the
// shutdown pass finds the last 20 running and suspends them.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/ini_store.h"
#include "core/jobs_reader.h"
#include "core/sleeper.h"
#include "core/startup_globals.h"
#include "core/text_loader.h"
#include "platform/service_host.h"
#include "service/tolbrin_service_handler.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMost = 10000;

std::string Vmx(const fs::path& root, int i) {
  return (root / "vms" / ("vm" + std::to_string(i)) / ("vm" + std::to_string(i) + ".vmx")).string();
}

// Machines 1..10,000, and a data folder per list length with its job list and settings.
struct Setup {
  Setup() {
    char tmpl[] = "/tmp/tolbrin-bench-XXXXXX";
    root = mkdtemp(tmpl);
    for (int i = 1; i <= kMost; ++i) {
      fs::path vmx = Vmx(root, i);
      fs::create_directories(vmx.parent_path());
      std::ofstream(vmx) << ".encoding = \"UTF-8\"\ndisplayName = \"vm" << i
                         << "\"\nvirtualHW.version = \"19\"\n";
    }
    for (int n : {1000, kMost}) {
      fs::path data = Data(n);
      fs::create_directories(data);
      std::ofstream(data / "generalSettings.ini")
          << "[General]\nconfig.version=1.0\nautostart.Enabled=true\n";
      std::ofstream jobs(data / "vmautorun.ini");
      jobs << "[jobs]\n";
      for (int i = 1; i <= n; ++i) jobs << "job" << i << "=" << Vmx(root, i) << "\n";
      for (int i = 1; i <= n; ++i)
        jobs << "[job" << i << "]\nIsSelected=true\nRunForeground=false\n";
    }
    fs::create_directories(root / "logs");
    // The autorun tag goes to the log folder the program parameters name.
    fs::create_directories(root / "sysroot/etc/tolbrin");
    std::ofstream(root / "sysroot/etc/tolbrin/tolbrin.conf")
        << "SystemAppLogPath=" << (root / "logs").string() << "/\n";
    setenv("TOLBRIN_SYSROOT", (root / "sysroot").c_str(), 1);
    setenv("QUICK_VMRUN_STATE", (root / "running").c_str(), 1);
    tolbrin::DaemonName = "TolbrinService";
    tolbrin::DaemonLogFileName = "TolbrinService.log";
    tolbrin::DaemonLogPath = (root / "logs").string() + "/";
    tolbrin::VmrunPath = QUICK_VMRUN;
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Data(int n) const { return root / ("data" + std::to_string(n)); }
  void UseList(int n) const { tolbrin::UserAppSupportPath = Data(n).string() + "/"; }
  // The machines quick_vmrun shows as running.
  void SetRunning(const std::vector<int>& machines) const {
    std::ofstream out(root / "running", std::ios::trunc);
    for (int i : machines) out << Vmx(root, i) << "\n";
  }
  fs::path root;
};

const Setup& Sim() {
  static Setup s;
  return s;
}

void BM_ReadJobs(benchmark::State& state) {
  Sim().UseList(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tolbrin::TRODorozaJobsReader::ReadJobs());
}

void BM_LoadLines(benchmark::State& state) {
  Sim().UseList(static_cast<int>(state.range(0)));
  const std::string path = tolbrin::TRODorozaJobsReader::JobFilePath();
  for (auto _ : state) benchmark::DoNotOptimize(tolbrin::LoadTextLines(path));
}

class NoSleep : public tolbrin::ISleeper {
 public:
  void Sleep(int) override {}
};

double OwnCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// One pass per iteration; the iteration's time is this process's CPU time, so the runs of
// quick_vmrun (children) are left out, as is the wall time spent waiting for them.
template <bool kBoot>
void BM_Pass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Sim().UseList(n);
  NoSleep sleeper;
  tolbrin::platform::TServiceHost host("TolbrinSvc");
  tolbrin::TTolbrinSvc svc(host, sleeper);
  svc.process_snapshot = [] { return std::vector<tolbrin::platform::ProcessEntry>{}; };
  std::vector<int> last20;
  for (int i = n - 19; i <= n; ++i) last20.push_back(i);
  for (auto _ : state) {
    Sim().SetRunning(kBoot ? std::vector<int>{} : last20);
    const double t0 = OwnCpuSeconds();
    if (kBoot)
      svc.runAutoStartProcess();
    else
      svc.runAutoSuspendProcess();
    state.SetIterationTime(OwnCpuSeconds() - t0);
  }
}

// What ReadJobs cannot leave out: the existence test of each job's .vmx (one stat each, the call
// ReadJobs makes),
// and the store's load and index of the file.
void BM_JobPathStatus(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 1; i <= state.range(0); ++i) paths.push_back(Vmx(Sim().root, i));
  for (auto _ : state)
    for (const auto& p : paths) {
      struct stat st;
      benchmark::DoNotOptimize(::stat(p.c_str(), &st));
    }
}

void BM_IniStoreLoad(benchmark::State& state) {
  Sim().UseList(static_cast<int>(state.range(0)));
  const std::string path = tolbrin::TRODorozaJobsReader::JobFilePath();
  for (auto _ : state) benchmark::DoNotOptimize(tolbrin::TIniStore(path));
}

BENCHMARK(BM_ReadJobs)->Arg(kMost)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadLines)->Arg(kMost)->Repetitions(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobPathStatus)
    ->Arg(kMost)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IniStoreLoad)
    ->Arg(kMost)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The short runs are repeated more often: one busy moment weighs more on them.
BENCHMARK(BM_Pass<true>)
    ->Name("BM_BootPass")
    ->Arg(1000)
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Pass<true>)
    ->Name("BM_BootPass")
    ->Arg(kMost)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Pass<false>)
    ->Name("BM_ShutdownPass")
    ->Arg(1000)
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Pass<false>)
    ->Name("BM_ShutdownPass")
    ->Arg(kMost)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Prints the three ratios of medians after the usual report.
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
    Ratio("ReadJobs / its lines loaded alone, 10,000 jobs", "BM_ReadJobs/10000",
          "BM_LoadLines/10000", 10);
    Ratio("  of which the .vmx status calls alone / lines loaded", "BM_JobPathStatus/10000",
          "BM_LoadLines/10000", 0);
    auto r = medians_.find("BM_ReadJobs/10000"), st = medians_.find("BM_JobPathStatus/10000"),
         l = medians_.find("BM_LoadLines/10000");
    if (r != medians_.end() && st != medians_.end() && l != medians_.end() && l->second > 0)
      std::printf("  ReadJobs less the status calls / lines loaded: %.2f\n",
                  (r->second - st->second) / l->second);
    Ratio("  of which the ini store's load and index / lines loaded", "BM_IniStoreLoad/10000",
          "BM_LoadLines/10000", 0);
    // Per job, so the status call's share can be set beside a bare system call of this machine.
    if (st != medians_.end() && l != medians_.end())
      std::printf("  per job: one .vmx status call %.2f us, its lines loaded %.2f us\n",
                  st->second * 1e3 / kMost, l->second * 1e3 / kMost);
    Ratio("boot pass own CPU, 10,000 jobs / 1,000 jobs", "BM_BootPass/10000", "BM_BootPass/1000",
          12);
    Ratio("shutdown pass own CPU, 10,000 jobs / 1,000 jobs", "BM_ShutdownPass/10000",
          "BM_ShutdownPass/1000", 12);
  }

 private:
  void Ratio(const char* what, const std::string& a, const std::string& b, double goal) {
    auto x = medians_.find(a), y = medians_.find(b);
    if (x == medians_.end() || y == medians_.end() || y->second <= 0) return;
    if (goal > 0)
      std::printf("%s: %.2f (goal: at most %.0f)\n", what, x->second / y->second, goal);
    else
      std::printf("%s: %.2f\n", what, x->second / y->second);
  }
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the benchmarks are interleaved, so a busy spell of a shared machine weighs on
  // both sides of a ratio alike; a flag given on the command line still wins.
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
