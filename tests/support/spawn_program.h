// Starts one of our programs as a service manager would not: this test's environment without
// the variables that tie a process to systemd, input from /dev/null, output and errors to a file.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolbrin::test {

// The child's pid, or -1 when it could not be started. `append` keeps what the file holds.
// Errors go with the output unless `errors` names another descriptor for them.
pid_t SpawnProgram(const std::string& path, const std::string& output, bool append,
                   int errors = -1);

}  // namespace tolbrin::test
