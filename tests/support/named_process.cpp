#include "support/named_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace tolbrin::test {

NamedProcess::NamedProcess(const std::string& folder, const std::string& name) {
  fs::create_directories(folder);
  path_ = (fs::path(folder) / name).string();
  const char* source = fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
  fs::copy_file(source, path_, fs::copy_options::overwrite_existing);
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

}  // namespace tolbrin::test
