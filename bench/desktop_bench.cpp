// The main window's poll with 100 jobs (the work on the window, apart from the "list" run), and
// the start of Tolbrin to its first shown main window against an empty main-window program.
// Both programs run offscreen on a private sandbox and end after their first picture.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "desktop/main_window.h"
#include "platform/process_runner.h"

namespace fs = std::filesystem;
using namespace tolbrin;

namespace {

std::string g_root;  // the sandbox
std::unique_ptr<TfrmRODorozaStart> g_window;
std::string g_list;  // a "list" answer with every second machine running
constexpr int kJobs = 100;

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void SetUpSandbox() {
  std::string tmpl = (fs::temp_directory_path() / "tolbrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl + "/";
  setenv("HOME", (g_root + "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root + "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root + "home/.config").c_str(), 1);
  setenv("TOLBRIN_SYSROOT", (g_root + "sysroot").c_str(), 1);
  setenv("TMPDIR", (g_root + "tmp").c_str(), 1);
  setenv("VMSIM_STATE", (g_root + "vmsim-state").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  fs::create_directories(g_root + "tmp");
  fs::create_directories(g_root + "vmsim-state");
  Write(g_root + "sysroot/etc/vmware/config", "bindir = \"" TOLBRIN_VMSIM_DIR "/\"\n");

  std::string jobs = "[jobs]\n", sections, inventory;
  g_list = "Total running VMs: " + std::to_string(kJobs / 2) + "\n";
  for (int i = 1; i <= kJobs; ++i) {
    std::string name = "Machine " + std::to_string(i);
    std::string vmx = g_root + "vms/" + name + "/" + name + ".vmx";
    Write(vmx, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\ndisplayName = \"" + name +
                   "\"\nguestOS = \"ubuntu-64\"\nmemsize = \"2048\"\nscsi0.present = \"TRUE\"\nscsi0:0.present = "
                   "\"TRUE\"\nscsi0:0.fileName = \"disk.vmdk\"\n" +
                   std::string(i % 3 == 0 ? "checkpoint.vmState = \"s.vmss\"\n" : ""));
    jobs += "job" + std::to_string(i) + "=" + vmx + "\n";
    sections += "[job" + std::to_string(i) + "]\nIsSelected=true\nRunForeground=false\n";
    inventory += "vmlist" + std::to_string(i) + ".config = \"" + vmx + "\"\n";
    if (i % 2 == 0) g_list += vmx + "\n";
  }
  Write(g_root + "data/vmautorun.ini", jobs + sections);
  Write(g_root + "home/.vmware/inventory.vmls", inventory);
  Write(g_root + "program/7za", "#!/bin/sh\nexit 0\n");
  fs::permissions(g_root + "program/7za", fs::perms::owner_all);
  fs::copy_file(TOLBRIN_BIN_DIR "/Library/tolbrin.db", g_root + "data/tolbrin.db");
  // The program's starts: one system with the 100 jobs above, one with the first three. Each
  // is an installed system on a desktop, so a start pays what a user's does: the service's unit
  // is there (the switch's check then looks through the running processes) and so is the
  // desktop's settings tool that tells the colour scheme.
  for (const std::string& n : {std::string("3"), std::string("100")}) {
    const std::string data = n == "100" ? g_root + "data/" : g_root + "data3/";
    Write(g_root + "sysroot" + n + "/etc/vmware/config", "bindir = \"" TOLBRIN_VMSIM_DIR "/\"\n");
    Write(g_root + "sysroot" + n + "/etc/systemd/system/TolbrinSvc.service",
          "[Unit]\nDescription=Tolbrin Service\n\n[Service]\nExecStart=/usr/bin/true\n");
    if (fs::exists("/usr/bin/gsettings")) {
      fs::create_directories(g_root + "sysroot" + n + "/usr/bin");
      fs::create_symlink("/usr/bin/gsettings", g_root + "sysroot" + n + "/usr/bin/gsettings");
    }
    Write(g_root + "sysroot" + n + "/etc/tolbrin/tolbrin.conf",
          "UserAppSupportPath=" + data + "\nSystemAppPath=" + g_root + "program/\nSystemAppLogPath=" + g_root +
              "logs/\n");
  }
  std::string three = "[jobs]\n";
  for (int i = 1; i <= 3; ++i) {
    std::string name = "Machine " + std::to_string(i);
    three += "job" + std::to_string(i) + "=" + g_root + "vms/" + name + "/" + name + ".vmx\n";
  }
  Write(g_root + "data3/vmautorun.ini", three);
}

TfrmRODorozaStart& Window() {
  if (!g_window) {
    UserAppSupportPath = g_root + "data/";
    UserAppLogPath = g_root + "guilogs/";
    LogFileName = "TolbrinGUI.log";
    ResourcesPath = TOLBRIN_BIN_DIR "/Resources/";
    VmrunPath = TOLBRIN_VMSIM_DIR "/vmrun";
    TAppDB::connectToSQLDatabase();
    TZelkSettings::CreateDefaults();
    g_window = std::make_unique<TfrmRODorozaStart>();
    g_window->show();
    g_window->JobGridBox->setCurrentCell(kJobs - 1, 1);
  }
  return *g_window;
}

// The work on the window of one poll, with a list already taken.
void BM_PollWindowWork100(benchmark::State& state) {
  auto& w = Window();
  for (auto _ : state) w.ApplyRunningList(g_list);
}

// A whole poll: the "list" run plus the work above.
void BM_PollWhole100(benchmark::State& state) {
  auto& w = Window();
  for (auto _ : state) w.PowerStatusTimerUpdate();
}

// The "list" run alone.
void BM_ListRun(benchmark::State& state) {
  Window();
  for (auto _ : state) benchmark::DoNotOptimize(Tvmrun::ListRunningVirtualMachines(false));
}

// Start to first shown window: both programs save their window's picture once their loop runs
// (uncompressed, so that zlib's work on two different pictures does not count). The time is
// taken when the picture appears; what the program does after that (Tolbrin stores its switch
// and size on its way out) is not counted, but is waited for before the next run.
double RunToFirstPicture(const std::string& program, const std::string& picture, const std::string& sysroot) {
  fs::remove(picture);
  setenv("TOLBRIN_SNAPSHOT", picture.c_str(), 1);
  setenv("TOLBRIN_SYSROOT", (g_root + sysroot).c_str(), 1);
  platform::RunResult result;
  std::atomic<bool> ended{false};
  auto start = std::chrono::steady_clock::now();
  std::thread runner([&] {
    platform::RunOptions options;
    options.capture = false;
    result = platform::RunAndWait(program, {}, options);
    ended = true;
  });
  std::error_code ec;
  while (!fs::exists(picture, ec) && !ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto shown = std::chrono::steady_clock::now();
  runner.join();
  unsetenv("TOLBRIN_SNAPSHOT");
  setenv("TOLBRIN_SYSROOT", (g_root + "sysroot").c_str(), 1);
  if (!result.started || result.exit_code != 0 || !fs::exists(picture)) {
    std::fprintf(stderr, "%s failed (exit %d)\n", program.c_str(), result.exit_code);
    std::abort();
  }
  return std::chrono::duration<double>(shown - start).count();
}

void BM_StartTolbrin3Jobs(benchmark::State& state) {
  for (auto _ : state)
    state.SetIterationTime(RunToFirstPicture(TOLBRIN_BIN_DIR "/Tolbrin", g_root + "tolbrin.png", "sysroot3"));
}
void BM_StartTolbrin100Jobs(benchmark::State& state) {
  for (auto _ : state)
    state.SetIterationTime(RunToFirstPicture(TOLBRIN_BIN_DIR "/Tolbrin", g_root + "tolbrin.png", "sysroot100"));
}
void BM_StartEmptyWindow(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(RunToFirstPicture(TOLBRIN_EMPTY_WINDOW, g_root + "empty.png", "sysroot"));
}

BENCHMARK(BM_PollWindowWork100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollWhole100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRun)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartTolbrin3Jobs)->Repetitions(9)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartTolbrin100Jobs)->Repetitions(9)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartEmptyWindow)->Repetitions(9)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [&](const char* n) { return medians_.count(n) ? medians_[n] : 0.0; };
    if (get("BM_PollWindowWork100") > 0)
      std::printf("\npoll of 100 jobs, work on the window apart from the list run: %.3f ms (goal: at most 5 ms)\n",
                  get("BM_PollWindowWork100"));
    if (get("BM_StartEmptyWindow") > 0)
      std::printf("start to first shown main window, Tolbrin / empty main window: %.3f with 3 jobs, %.3f with 100 "
                  "(goal: at most 1.5)\n",
                  get("BM_StartTolbrin3Jobs") / get("BM_StartEmptyWindow"),
                  get("BM_StartTolbrin100Jobs") / get("BM_StartEmptyWindow"));
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  SetUpSandbox();
  QApplication app(argc, argv);
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  GoalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_window.reset();
  TAppDB::disconnectSQLDatabase();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
