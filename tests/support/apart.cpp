#include "support/apart.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tolbrin::test {

namespace {

Apartness g_apartness = Apartness::kShared;

int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1 << 8;  // as an exit with code 1
  }
  return status;
}

// The exit code that stands for a wait status (a shell's convention for a signal).
int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Keeps the namespace's mounts from reaching the host's: / is made private, or, where / is no
// mount point (a chroot), the /proc mount that the namespace's own /proc then covers. A /proc
// that is no mount point there can't be covered without reaching the host.
bool KeepMountsToThisNamespace() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  if (errno != EINVAL) return false;
  return mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// In a child of the caller: makes the namespaces and their first process, which mounts the
// namespace's /proc and starts the tests' process. Returns only in the tests' process, after
// writing one byte to `started`; every other process ends with the tests' status.
void EnterOwnNamespaces(pid_t caller, int started) {
  // The namespace goes away with the caller, whatever kills it (a time-out's SIGKILL).
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != caller) _exit(1);
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(1);
  const pid_t init = fork();
  if (init < 0) _exit(1);
  if (init > 0) {
    close(started);
    _exit(CodeOf(WaitFor(init)));
  }
  // Process 1 of the namespace: when it ends, the kernel ends every process left in it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!KeepMountsToThisNamespace() ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    _exit(1);
  const pid_t tests = fork();
  if (tests < 0) _exit(1);
  if (tests == 0) {
    const char byte = 1;
    while (write(started, &byte, 1) < 0 && errno == EINTR) {
    }
    close(started);
    return;
  }
  close(started);
  // Orphans of the tests' programs are reparented here: reap them, as an init does, so none
  // lingers in the process list as a zombie under its old name.
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid == tests) _exit(CodeOf(status));
    if (pid < 0 && errno != EINTR) _exit(1);
  }
}

}  // namespace

Apartness RunApart(const std::string& turn_lock) {
  if (geteuid() == 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      std::fflush(nullptr);
      const pid_t caller = getpid();
      const pid_t child = fork();
      if (child == 0) {
        close(fds[0]);
        EnterOwnNamespaces(caller, fds[1]);
        return g_apartness = Apartness::kOwnNamespace;
      }
      close(fds[1]);
      if (child > 0) {
        char byte = 0;
        ssize_t n;
        while ((n = read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) _exit(CodeOf(WaitFor(child)));
        // No namespace (no right to make one, or no /proc to mount): take turns instead.
        WaitFor(child);
      }
      close(fds[0]);
    }
  }
  // Held until the process ends.
  const int fd = open(turn_lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(turn_lock.c_str());
  } else {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return g_apartness = Apartness::kTakingTurns;
}

Apartness CurrentApartness() {
  return g_apartness;
}

}  // namespace tolbrin::test
