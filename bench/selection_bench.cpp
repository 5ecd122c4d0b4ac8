// Run: build/bench/bench/selection_bench
// Speed goals of the selection window, each a ratio of medians taken in one run, both sides
// timed in turn within one loop so load from elsewhere hits both alike:
//  - showing the window for an inventory of 1,000 machines (list filled, the first machine's
//    details shown) against reading the same 1,000 .vmx files alone: at most 1.5;
//  - VMPackageSize of a machine folder of 10,000 files against `du -sb` on it: at most 1.5.
#include <QApplication>
#include <QListWidget>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dialogs.h"
#include "core/startup_globals.h"
#include "core/vmx_reader.h"
#include "desktop/vm_selection_list.h"

// Handed to posix_spawnp in RunDu, so du runs with this process's environment, including the HOME
// that Fixture sets.
extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Messages are counted, never shown.
class QuietDialogs : public tolbrin::IDialogs {
 public:
  // Each message bumps count instead of opening a window, so a benchmark never waits on a user.
  void ConfirmOK(const std::string&) override { ++count; }
  void ShowMessage(const std::string&) override { ++count; }
  // Every yes/no question is answered no.
  bool AskYesNo(const std::string&) override { return false; }
  void RequestTerminate() override {}
  int count = 0;
};

// Builds, once per process, a temporary home holding an inventory of 1,000 machines, plus a folder
// of 10,000 files. The destructor removes the whole tree.
struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/tolbrin-selection-bench-XXXXXX";
    root = mkdtemp(tmpl);
    // Points home, data, config and the system root into the temporary folder, so code that reads
    // these locations finds the files made here.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
    setenv("TOLBRIN_SYSROOT", (root / "sysroot").c_str(), 1);
    fs::create_directories(root / "home/.vmware");
    std::string inventory = ".encoding = \"UTF-8\"\n";
    for (int i = 1; i <= 1000; ++i) {
      const std::string name = "vm" + std::to_string(i);
      fs::path vmx = root / "vms" / name / (name + ".vmx");
      fs::create_directories(vmx.parent_path());
      // Each machine file names a SCSI disk, an IDE CD image and a NAT network adapter, so reading
      // it goes through several device kinds.
      std::ofstream(vmx) << ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "virtualHW.version = \"19\"\ndisplayName = \""
                         << name
                         << "\"\nguestOS = \"ubuntu-64\"\nmemsize = \"4096\"\nnumvcpus = \"2\"\n"
                            "annotation = \"a web server|0Awith notes\"\n"
                            "uuid.bios = \"56 4d 12 34 56 78 9a bc-de f0 12 34 56 78 9a bc\"\n"
                            "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
                            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \""
                         << name
                         << ".vmdk\"\nide1:0.present = \"TRUE\"\n"
                            "ide1:0.deviceType = \"cdrom-image\"\nide1:0.fileName = \"/iso/x.iso\"\n"
                            "ethernet0.present = \"TRUE\"\nethernet0.connectionType = \"nat\"\n";
      // A small disk descriptor sits next to each machine, under the name that scsi0:0.fileName
      // gives.
      std::ofstream(vmx.parent_path() / (name + ".vmdk"))
          << "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicSparse\"\n"
             "RW 41943040 SPARSE \"" << name << "-s.vmdk\"\nddb.adapterType = \"lsilogic\"\n";
      vmx_paths.push_back(vmx.string());
      // Entries use the keys vmlistN with N from 1, and their DisplayName and ItemID match the
      // machine.
      const std::string k = "vmlist" + std::to_string(i);
      inventory += k + ".config = \"" + vmx.string() + "\"\n" + k + ".DisplayName = \"" + name +
                   "\"\n" + k + ".ParentID = \"0\"\n" + k + ".ItemID = \"" + std::to_string(i) +
                   "\"\n" + k + ".SeqID = \"" + std::to_string(i) + "\"\n" + k +
                   ".IsFavorite = \"FALSE\"\n" + k + ".IsClone = \"FALSE\"\n" + k +
                   ".CfgVersion = \"8\"\n" + k + ".State = \"normal\"\n" + k + ".UUID = \"x\"\n";
    }
    // The inventory is written after every machine file it names already exists.
    std::ofstream(root / "home/.vmware/inventory.vmls") << inventory;

    big_folder = root / "big";
    fs::create_directories(big_folder);
    // File sizes cycle from 0 to 96 bytes: 103 full cycles of 4,656 bytes plus 36 bytes for the
    // last nine files make 479,604 bytes in all.
    for (int i = 0; i < 10000; ++i)
      std::ofstream(big_folder / ("f" + std::to_string(i) + ".vmdk")) << std::string(i % 97, 'x');
    // The machine file sits in the same folder, so VMPackageSize and du measure the same files.
    big_vmx = (big_folder / "big.vmx").string();
    std::ofstream(big_vmx) << "displayName = \"big\"\n";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::vector<std::string> vmx_paths;
  fs::path big_folder;
  std::string big_vmx;
};

// The fixture is made on the first call. main calls it before the benchmarks start, so setup time
// is not counted.
Fixture& F() {
  static Fixture f;
  return f;
}

// Takes the value at index size/2, which is the upper of the two middle values for an even count,
// and 0 for no values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double Us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void BM_ShowWindowVsReadVmx(benchmark::State& state) {
  Fixture& f = F();
  tolbrin::TfrmVMSelectionList window;
  std::vector<double> shown, read;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Hiding first means each iteration times a show from the hidden state.
    window.hide();
    window.show();
    auto t1 = Clock::now();
    for (const auto& p : f.vmx_paths) {
      auto d = tolbrin::TvmxHardware::Read(p);
      benchmark::DoNotOptimize(d);
    }
    auto t2 = Clock::now();
    shown.push_back(Us(t0, t1));
    read.push_back(Us(t1, t2));
  }
  // Checked once, after the timing: the list must hold all 1,000 machines with the first one
  // selected.
  auto* list = window.findChild<QListWidget*>("VMListBox");
  if (!list || list->count() != 1000 || list->currentRow() != 0)
    state.SkipWithError("the window did not list the 1,000 machines");
  state.counters["show_us"] = Median(shown);
  state.counters["read_vmx_us"] = Median(read);
  // A ratio above 1.5 misses the goal in the file's header; the ratio is 0 if the read side took
  // no time.
  state.counters["ratio"] = Median(read) > 0 ? Median(shown) / Median(read) : 0;
}

// `du -sb` on the folder, started directly (no shell), its output thrown away.
void RunDu(const std::string& folder) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout goes to /dev/null; stderr is left as it is.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("du"), const_cast<char*>("-sb"),
                  const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid;
  // posix_spawnp finds du on PATH. If du cannot be started, nothing is waited for, and the
  // iteration times only the failed spawn.
  if (posix_spawnp(&pid, "du", &fa, nullptr, argv, environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_PackageSizeVsDu(benchmark::State& state) {
  Fixture& f = F();
  std::vector<double> ours, du;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto size = tolbrin::TvmxHardware::VMPackageSize(f.big_vmx);
    benchmark::DoNotOptimize(size);
    auto t1 = Clock::now();
    RunDu(f.big_folder.string());
    auto t2 = Clock::now();
    ours.push_back(Us(t0, t1));
    du.push_back(Us(t1, t2));
  }
  state.counters["package_size_us"] = Median(ours);
  state.counters["du_us"] = Median(du);
  state.counters["ratio"] = Median(du) > 0 ? Median(ours) / Median(du) : 0;
}

// Each benchmark runs for at least 3 seconds, which gives the medians many samples.
BENCHMARK(BM_ShowWindowVsReadVmx)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PackageSizeVsDu)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  // When no display platform is chosen, offscreen lets the window be shown without a screen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QuietDialogs dialogs;
  // Installed before any window is made, so every message goes to the counter.
  tolbrin::SetDialogs(&dialogs);
  F();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Cleared before dialogs goes out of scope at the end of main.
  tolbrin::SetDialogs(nullptr);
  return 0;
}
