// Runs a small idle program under a chosen file name, for tests that look for a process by name.
#pragma once

#include <string>

namespace tolbrin::test {

class NamedProcess {
 public:
  // Copies the system's `sleep` to folder/name and starts it; it ends with this object.
  NamedProcess(const std::string& folder, const std::string& name);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  int pid() const { return pid_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int pid_ = -1;
};

// A shell script at `path` that waits for its standard input (a pipe kept here) to close; it
// ends with this object.
class ScriptProcess {
 public:
  explicit ScriptProcess(const std::string& path);
  ~ScriptProcess();
  ScriptProcess(const ScriptProcess&) = delete;
  ScriptProcess& operator=(const ScriptProcess&) = delete;

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int input_ = -1;
};

}  // namespace tolbrin::test
