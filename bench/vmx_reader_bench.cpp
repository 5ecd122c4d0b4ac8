// Reading crafted .vmx files: adapter and slot numbers in the billions, and the widest layout
// VMware could write, must read in milliseconds and little memory. Peak memory is reported as
// the counter "peak_rss_kb" (the process's high-water mark after the runs).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/vmx_reader.h"

namespace fs = std::filesystem;

namespace {

// Each call overwrites the named file in one shared temporary folder. Binary mode keeps the "\n"
// endings exactly as written.
std::string WriteVmx(const std::string& name, const std::string& text) {
  fs::path dir = fs::temp_directory_path() / "tolbrin_vmx_bench";
  fs::create_directories(dir);
  fs::path file = dir / name;
  std::ofstream(file, std::ios::binary) << text;
  return file.string();
}

// Reads the VmHWM entry of /proc/self/status, the peak resident size in kB, and returns 0 when the
// entry is missing.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

void Run(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    auto d = tolbrin::TvmxHardware::Read(path);
    benchmark::DoNotOptimize(d);
  }
  // Taken after the loop. The mark covers the whole process, so it also reflects every benchmark
  // that ran before this one.
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

void BM_TypicalVmx(benchmark::State& state) {
  std::string text =
      ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\n"
      "displayName = \"Web\"\nguestOS = \"ubuntu-64\"\nmemsize = \"4096\"\nnumvcpus = \"2\"\n"
      "scsi0.present = \"TRUE\"\nscsi0.virtualDev = \"lsilogic\"\n"
      "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"Web.vmdk\"\n"
      "sata0.present = \"TRUE\"\nsata0:1.present = \"TRUE\"\nsata0:1.deviceType = "
      "\"cdrom-image\"\n";
  // Adds 150 keys that name no device.
  for (int i = 0; i < 150; ++i) text += "pad" + std::to_string(i) + " = \"value\"\n";
  Run(state, WriteVmx("typical.vmx", text));
}

void BM_NumbersInTheBillions(benchmark::State& state) {
  std::string text = "displayName = \"Crafted\"\n";
  for (const char* kind : {"ide", "scsi", "sata", "nvme"}) {
    // 2147483647, the largest 32-bit int, is used once as the adapter number and once as the slot
    // number for each of the four kinds.
    text += std::string(kind) + "2147483647:0.present = \"TRUE\"\n";
    text += std::string(kind) + "0:2147483647.present = \"TRUE\"\n";
  }
  Run(state, WriteVmx("billions.vmx", text));
}

void BM_WidestLayout(benchmark::State& state) {
  std::string text = "displayName = \"Widest\"\n";
  // Four kinds times 64 adapters, each on slot 255, make 256 lines.
  for (const char* kind : {"ide", "scsi", "sata", "nvme"})
    for (int n = 0; n < 64; ++n)
      text += std::string(kind) + std::to_string(n) + ":255.fileName = \"d.vmdk\"\n";
  Run(state, WriteVmx("widest.vmx", text));
}

}  // namespace

BENCHMARK(BM_TypicalVmx)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumbersInTheBillions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WidestLayout)->Unit(benchmark::kMillisecond);
