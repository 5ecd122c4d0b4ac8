#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/process_list.h"

namespace tolbrin::platform {

namespace {

// Whole small file under /proc; false when the process has gone or the read fails.
bool ReadSmall(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool ParseInt(std::string_view text, int& value) {
  if (text.empty()) return false;
  long v = 0;
  bool neg = false;
  size_t i = 0;
  if (text[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > 0x7fffffffL) return false;
  }
  value = static_cast<int>(neg ? -v : v);
  return true;
}

// /proc/N/stat: "pid (comm) state ppid ... num_threads ...". The name may hold blanks and
// parentheses, so the fields are counted from the last ')'.
bool ParseStat(const std::string& stat, ProcessEntry& entry) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  // Fields after the name: [0] state, [1] ppid, ... [17] num_threads.
  int index = 0;
  size_t pos = 0;
  bool have_ppid = false, have_threads = false;
  while (pos < rest.size() && index <= 17) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view field = rest.substr(pos, end - pos);
    if (field.empty()) break;
    if (index == 1) have_ppid = ParseInt(field, entry.parent_pid);
    if (index == 17) have_threads = ParseInt(field, entry.thread_count);
    ++index;
    pos = end;
  }
  return have_ppid && have_threads;
}

std::string ExeBaseName(const std::string& proc_dir) {
  char buf[4096];
  ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string target(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    target.resize(target.size() - kDeleted.size());
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

}  // namespace

std::vector<ProcessEntry> SnapshotProcesses() {
  std::vector<ProcessEntry> result;
  DIR* dir = ::opendir("/proc");
  if (!dir) return result;
  while (dirent* de = ::readdir(dir)) {
    ProcessEntry entry;
    if (!ParseInt(de->d_name, entry.pid) || entry.pid <= 0) continue;
    std::string proc_dir = std::string("/proc/") + de->d_name;
    std::string stat, comm;
    if (!ReadSmall(proc_dir + "/stat", stat) || !ParseStat(stat, entry)) continue;
    if (!ReadSmall(proc_dir + "/comm", comm)) continue;
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // comm is the name the program was started under, cut to 15 bytes. A name that long may
    // be cut, and a script's comm is its own name cut while its executable is the interpreter:
    // the executable's link names the program then. The link is not readable for other users'
    // processes, which keep their comm.
    entry.exe_file = comm;
    if (comm.size() >= 15) {
      std::string exe = ExeBaseName(proc_dir);
      if (!exe.empty()) entry.exe_file = exe;
    }
    struct stat st {};
    if (::stat(proc_dir.c_str(), &st) == 0) entry.uid = static_cast<long long>(st.st_uid);
    // Kernel threads have no executable; they keep their comm, as the snapshot lists them.
    result.push_back(std::move(entry));
  }
  ::closedir(dir);
  return result;
}

long long CurrentUserId() { return static_cast<long long>(::geteuid()); }

std::string ProcessFolder(int pid) {
  if (pid <= 0) return {};
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return {};
  target.resize(static_cast<size_t>(n));
  return target;
}

std::vector<std::string> ProcessArguments(int pid) {
  std::vector<std::string> args;
  if (pid <= 0) return args;
  const int fd =
      ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  // A command line can be megabytes long; the words that matter come first.
  std::string text(kArgumentsReadMax, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace tolbrin::platform
