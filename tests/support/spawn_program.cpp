/*
 * Starts a program with no arguments, standard input from /dev/null, standard output to a file and
 * standard error to a given descriptor or that same file. The program gets the test's environment
 * without the service manager's socket-passing variables, with SIGPIPE back at its default; the
 * result is its pid, or -1 when it could not start.
 */
#include "support/spawn_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <vector>

extern char** environ;

namespace tolbrin::test {

pid_t SpawnProgram(const std::string& path, const std::string& output, bool append, int errors) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Dropping NOTIFY_SOCKET and LISTEN_* keeps the program from taking the test run's notify
    // socket or passed sockets as its own.
    if (v.rfind("NOTIFY_SOCKET=", 0) == 0 || v.rfind("LISTEN_", 0) == 0) continue;
    env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  // With errors below 0, descriptor 2 becomes a copy of 1 after the open above, so both streams go
  // to the output file; the actions run in this order.
  posix_spawn_file_actions_adddup2(&fa, errors >= 0 ? errors : 1, 2);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  // Signals as a shell or the service manager leaves them, whatever this run ignores (an
  // ignored SIGPIPE would hide a program that dies of it).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // envp points into `env`, which lives until this call returns.
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace tolbrin::test
