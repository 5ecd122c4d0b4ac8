// A vmrun that answers at once, for the job-list bench: it keeps the machines it was asked to
// start in a state file, at most the last 20 (a host runs a handful of machines at a time), so
// its answers stay small however long the job list is.
//   list              "Total running VMs: N" and one path a line
//   start <vmx> ...   the machine runs
//   suspend|stop <vmx> ...   it no longer runs
//   checkToolsState   "running"
// The state file is named by QUICK_VMRUN_STATE.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kMostRunning = 20;

std::vector<std::string> ReadRunning(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

void WriteRunning(const char* path, const std::vector<std::string>& running) {
  std::ofstream out(path, std::ios::trunc);
  for (const auto& r : running) out << r << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const char* state = std::getenv("QUICK_VMRUN_STATE");
  if (!state || argc < 4) return 255;
  const std::string verb = argv[3];
  std::vector<std::string> running = ReadRunning(state);
  if (verb == "list") {
    std::printf("Total running VMs: %zu\n", running.size());
    for (const auto& r : running) std::printf("%s\n", r.c_str());
  } else if (verb == "checkToolsState") {
    std::printf("running\n");
  } else if (argc >= 5 && (verb == "start" || verb == "suspend" || verb == "stop")) {
    running.erase(std::remove(running.begin(), running.end(), std::string(argv[4])), running.end());
    if (verb == "start") running.push_back(argv[4]);
    if (running.size() > kMostRunning)
      running.erase(running.begin(), running.end() - static_cast<long>(kMostRunning));
    WriteRunning(state, running);
  }
  return 0;
}
