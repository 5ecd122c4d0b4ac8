#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/interrupt.h"
#include "platform/process_runner.h"

extern char** environ;

namespace tolbrin::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMinOutputStep = 64 * 1024;

// Children whose reaper thread could not be started; swept at every later run.
std::mutex& PendingMutex() {
  static std::mutex m;
  return m;
}
std::vector<pid_t>& Pending() {
  static std::vector<pid_t> pids;
  return pids;
}

void SweepPending() {
  std::lock_guard<std::mutex> lock(PendingMutex());
  auto& pids = Pending();
  for (size_t i = 0; i < pids.size();) {
    int status = 0;
    pid_t r = ::waitpid(pids[i], &status, WNOHANG);
    if (r == pids[i] || (r < 0 && errno == ECHILD)) {
      pids[i] = pids.back();
      pids.pop_back();
    } else {
      ++i;
    }
  }
}

void ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(PendingMutex());
    Pending().push_back(pid);
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ok_ && posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // out_fd < 0: output and error to /dev/null. err_fd < 0: error goes where output goes.
  int Prepare(const std::string& cwd, int out_fd, bool new_group, int err_fd = -1) {
    if (!ok_) return ENOMEM;
    int rc = 0;
    if (!cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str());
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    } else {
      if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) {
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    } else {
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    // Whatever the caller holds open (logs, sockets, databases) stays with the caller.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0 && new_group) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    return rc;
  }

  int Spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Milliseconds left before the deadline for poll(); -1 without a deadline.
int PollBudget(bool bounded, Clock::time_point deadline) {
  if (!bounded) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

int WaitBlocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Waits for the child until the deadline or the interrupt. False when either came first.
bool WaitUntil(pid_t pid, bool bounded, Clock::time_point deadline, const TInterrupt* interrupt,
               int* status) {
  if (!bounded && interrupt == nullptr) {
    *status = WaitBlocking(pid);
    return true;
  }
  const int ifd = interrupt ? interrupt->Fd() : -1;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0 && (interrupt == nullptr || ifd >= 0)) {
    pollfd p[2] = {{pidfd, POLLIN, 0}, {ifd, POLLIN, 0}};
    for (;;) {
      int budget = PollBudget(bounded, deadline);
      int r = ::poll(p, ifd >= 0 ? 2 : 1, budget);
      if (r > 0 && (p[0].revents & POLLIN)) break;
      if (r > 0 && ifd >= 0 && (p[1].revents & POLLIN)) {
        ::close(pidfd);
        return false;
      }
      if (r == 0 && PollBudget(bounded, deadline) == 0) {
        ::close(pidfd);
        return false;
      }
      if (r < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
    *status = WaitBlocking(pid);
    return true;
  }
  if (pidfd >= 0) ::close(pidfd);
  // Kernels without pidfd: look now and then.
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      *status = 0;
      return true;
    }
    if (bounded && PollBudget(true, deadline) == 0) return false;
    if (interrupt && interrupt->Raised()) return false;
    struct timespec ts {
      0, 5 * 1000 * 1000
    };
    ::nanosleep(&ts, nullptr);
  }
}

void KillGroup(pid_t pid) {
  ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// A NUL inside the program or an argument would end that text early at exec: the child would
// get another path than the caller holds.
bool HoldsNul(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos) return true;
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return true;
  return false;
}

// Appends to the gathered output without the usual doubling past the bound: capacities are
// the bound halved k times, so a step from c/2 to c holds at most 1.5 times the bound at once.
void AppendBounded(std::string& out, std::string_view chunk, size_t bound) {
  const size_t needed = out.size() + chunk.size();
  if (needed > out.capacity()) {
    size_t cap = std::max(bound, needed);
    while (cap / 2 >= needed && cap / 2 >= kMinOutputStep) cap /= 2;
    // A fresh string takes exactly what it is asked for; reserve on the old one may double.
    std::string grown;
    grown.reserve(cap);
    grown.append(out);
    out.swap(grown);
  }
  out.append(chunk);
}

}  // namespace

int ExitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

std::string ErrorText(int error) {
  return std::system_category().message(error);
}

RunResult RunAndWait(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  SweepPending();
  RunResult result;
  if (HoldsNul(program, args) || options.current_directory.find('\0') != std::string::npos) {
    result.start_error = EINVAL;
    return result;
  }
  int fds[2] = {-1, -1};
  int efds[2] = {-1, -1};
  if (options.capture && ::pipe2(fds, O_CLOEXEC) != 0) {
    result.start_error = errno;
    return result;
  }
  if (options.capture && options.separate_error && ::pipe2(efds, O_CLOEXEC) != 0) {
    result.start_error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  pid_t pid = 0;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(options.current_directory, fds[1], /*new_group=*/true, efds[1]);
    if (rc == 0) rc = setup.Spawn(program, args, &pid);
  }
  if (fds[1] >= 0) ::close(fds[1]);
  if (efds[1] >= 0) ::close(efds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (efds[0] >= 0) ::close(efds[0]);
    result.start_error = rc;
    return result;
  }
  result.started = true;

  const bool bounded = options.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + options.timeout;
  bool expired = false;
  bool overflow = false;
  bool interrupted = false;
  const TInterrupt* interrupt = options.interrupt;
  const int ifd = interrupt ? interrupt->Fd() : -1;
  const bool piped = fds[0] >= 0;
  // Descriptors still open for reading; poll skips the negative ones.
  int out_fd = fds[0];
  int err_fd = efds[0];
  auto close_all = [&] {
    if (fds[0] >= 0) ::close(fds[0]);
    if (efds[0] >= 0) ::close(efds[0]);
  };
  try {
    if (piped) {
      std::string buf(65536, '\0');
      for (;;) {
        if (out_fd < 0 && err_fd < 0) break;
        pollfd p[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {ifd, POLLIN, 0}};
        // Without a descriptor for the interrupt it is looked at every 50 ms.
        int budget = PollBudget(bounded, deadline);
        if (interrupt && ifd < 0 && (budget < 0 || budget > 50)) budget = 50;
        int r = ::poll(p, 3, budget);
        if (interrupt && interrupt->Raised()) {
          interrupted = true;
          break;
        }
        if (r == 0) {
          if (bounded && PollBudget(true, deadline) == 0) {
            expired = true;
            break;
          }
          continue;
        }
        if (r < 0) {
          if (errno == EINTR) continue;
          break;
        }
        bool failed = false;
        for (int k = 0; k < 2 && !overflow && !failed; ++k) {
          int& fd = k == 0 ? out_fd : err_fd;
          if (fd < 0 || (p[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            failed = true;
            break;
          }
          if (n == 0) {
            fd = -1;  // this stream has ended; the other may still have more
            continue;
          }
          std::string_view chunk(buf.data(), static_cast<size_t>(n));
          const size_t gathered = result.output.size() + result.error_output.size();
          const size_t room = options.max_output - std::min(options.max_output, gathered);
          std::string& into = k == 0 ? result.output : result.error_output;
          if (options.on_chunk && k == 0) {
            if (room > 0) AppendBounded(into, chunk.substr(0, room), options.max_output);
            options.on_chunk(chunk);
          } else if (chunk.size() > room) {
            overflow = true;
          } else {
            AppendBounded(into, chunk, options.max_output);
          }
        }
        if (overflow || failed) break;
      }
    }
  } catch (...) {
    KillGroup(pid);
    WaitBlocking(pid);
    close_all();
    throw;
  }
  int status = 0;
  if (!expired && !overflow && !interrupted &&
      !WaitUntil(pid, bounded, deadline, interrupt, &status)) {
    if (interrupt && interrupt->Raised())
      interrupted = true;
    else
      expired = true;
  }
  const bool killed = expired || overflow || interrupted;
  if (killed) {
    // With a pipe, whatever holds it (grandchildren) goes too. Without one, only the child:
    // what it started (VMware's own processes) may share its group and must live on.
    if (piped)
      KillGroup(pid);
    else
      ::kill(pid, SIGKILL);
    WaitBlocking(pid);
    result.timed_out = expired;
    result.output_overflow = overflow;
    result.interrupted = interrupted;
    std::string().swap(result.output);
    std::string().swap(result.error_output);
  }
  close_all();
  // A killed run has the result of a kill, even when the child itself had already ended and
  // only a grandchild held the pipe past the bound.
  result.exit_code = killed ? 128 + SIGKILL : ExitCodeFromStatus(status);
  if (!killed && WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

DetachedResult RunDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& current_directory) {
  SweepPending();
  DetachedResult result;
  if (HoldsNul(program, args) || current_directory.find('\0') != std::string::npos) {
    result.start_error = EINVAL;
    return result;
  }
  pid_t pid = 0;
  int rc;
  {
    SpawnSetup setup;
    rc = setup.Prepare(current_directory, -1, /*new_group=*/false);
    if (rc == 0) rc = setup.Spawn(program, args, &pid);
  }
  if (rc != 0) {
    result.start_error = rc;
    return result;
  }
  result.started = true;
  result.pid = pid;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    result.exit_code = ExitCodeFromStatus(status);
    return result;
  }
  result.still_running = true;
  ReapLater(pid);
  return result;
}

}  // namespace tolbrin::platform
