// A snapshot of the running processes, the stand-in for a Toolhelp process snapshot.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolbrin::platform {

struct ProcessEntry {
  int pid = 0;
  int parent_pid = 0;
  int thread_count = 0;
  // The executable's file name without its folder ("TolbrinService"). A script's is its
  // interpreter's when the name of the script is 15 bytes or longer.
  std::string exe_file;
  // The user the process runs as (owner of /proc/N); -1 when unknown.
  long long uid = -1;
};

// The effective user id of this process.
long long CurrentUserId();

// A process's command line, one entry per argument, the program's own name first; the first
// kArgumentsReadMax bytes only. Empty when the process has gone or can't be read.
inline constexpr size_t kArgumentsReadMax = 64 * 1024;
std::vector<std::string> ProcessArguments(int pid);
// A process's working folder; empty when the process has gone or can't be read.
std::string ProcessFolder(int pid);

// Every process visible now. A process that ends during the scan is left out; the call never
// fails (an unreadable process table gives an empty list).
std::vector<ProcessEntry> SnapshotProcesses();

}  // namespace tolbrin::platform
