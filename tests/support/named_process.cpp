/*
 * Starts child programs that tests can find by name, each ending with its owning object.
 * NamedProcess copies the system's sleep under the chosen name and runs it for 600 seconds with
 * that name as argv[0]; ScriptProcess writes a shell script that blocks reading a pipe whose write
 * end this object holds. Both constructors throw std::runtime_error when the program cannot start.
 */
#include "support/named_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace tolbrin::test {

NamedProcess::NamedProcess(const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  path_ = (fs::path(folder) / name).string();
  // /bin/sleep is tried first; on systems without it the copy comes from /usr/bin/sleep.
  const char* source = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
  fs::copy_file(source, path_, fs::copy_options::overwrite_existing);
  // Replaces the copied mode with read, write and execute for the owner alone, which is enough to
  // run it.
  fs::permissions(path_, fs::perms::owner_all);
  std::string arg0 = name, arg1 = "600";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path_.c_str(), nullptr, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start " + path_);
  pid_ = pid;
}

NamedProcess::~NamedProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

ScriptProcess::ScriptProcess(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\nread line\n";
  fs::permissions(path, fs::perms::owner_all);
  int fds[2];
  // Both ends are close-on-exec; the dup2 below gives the script a copy as fd 0 that survives
  // exec, so standard input is its only handle on the read end.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the read end closed here, the script's read sees end of file only once input_ is closed
  // in the destructor.
  close(fds[0]);
  if (rc != 0) {
    close(fds[1]);
    throw std::runtime_error("cannot start " + path);
  }
  pid_ = pid;
  input_ = fds[1];
}

ScriptProcess::~ScriptProcess() {
  close(input_);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace tolbrin::test
