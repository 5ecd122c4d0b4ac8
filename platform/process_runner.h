// Child processes: started with posix_spawn from an argument vector (no shell ever parses a
// path), standard input from /dev/null, no descriptor but 0-2 inherited, signal mask and
// dispositions back to the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolbrin::platform {

class TInterrupt;

// Zero: wait without limit.
using RunTimeout = std::chrono::milliseconds;

struct RunResult {
  // false: the program could not be started (errno in start_error; EINVAL when the program,
  // an argument or the folder holds a NUL, which would cut that text short at exec)
  bool started = false;
  // The time-out expired: the child was killed (with a pipe, its process group too).
  bool timed_out = false;
  // More than max_output bytes came (without on_chunk): the child and its group were killed.
  bool output_overflow = false;
  // The interrupt was raised while the child ran: it was killed as on a time-out.
  bool interrupted = false;
  // The signal that ended the child by itself (0: it exited, or we killed it).
  int term_signal = 0;
  // Exit status, or 128 + signal number for a child killed by a signal; always 128 + SIGKILL
  // for a run that timed out, was interrupted or printed too much, whatever the child itself ended
  // with.
  int exit_code = 0;
  int start_error = 0;
  std::string output;  // raw bytes of standard output and error, in the order written
  // With separate_error: the raw bytes of standard error, which `output` then lacks.
  std::string error_output;
};

// Bound of the output gathered from one run. A child that prints without end would otherwise
// fill the memory long before any time-out ends it. The buffer grows in steps of the bound
// halved, so gathering never holds more than 1.5 times the bound at once.
inline constexpr std::size_t kMaxRunOutput = 64u * 1024 * 1024;

struct RunOptions {
  std::string current_directory;  // empty: the caller's
  bool capture = true;            // false: standard output and error go to /dev/null
  RunTimeout timeout{0};
  // Without on_chunk: more output than this kills the run (output_overflow). With on_chunk:
  // the output goes on to the callback and only the first max_output bytes are gathered.
  std::size_t max_output = kMaxRunOutput;
  // Called with every chunk of raw output as it arrives (capture only). Output is still
  // gathered in RunResult::output.
  std::function<void(std::string_view)> on_chunk;
  // When raised during the run, the child is killed as on a time-out (interrupted). Not owned.
  const TInterrupt* interrupt = nullptr;
  // Capture only: standard error gets a pipe of its own, gathered into error_output (on_chunk
  // sees standard output alone). Both pipes are read as data comes, so a child that fills one
  // while we wait on the other never blocks. Both count towards max_output.
  bool separate_error = false;
};

// Starts the program and waits for it. With capture on, output and error share one pipe (or
// one each, separate_error) that is read to its end (every holder closed it) before the child
// is waited for. When the
// time-out expires the child's process group is killed with SIGKILL (without capture only the
// child: what it started may share its group), the child reaped, the output gathered so far
// dropped and timed_out set; likewise for too much output.
RunResult RunAndWait(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options);

struct DetachedResult {
  bool started = false;
  int start_error = 0;
  bool still_running = false;  // the usual case; otherwise exit_code holds its status
  int exit_code = 0;
  int pid = 0;
};

// Starts the program with /dev/null on 0, 1 and 2 and does not wait. Whether it has already
// ended is read right after the start. A child that still runs is handed to a reaper thread that
// waits for it, so no zombie is left behind whatever the caller does next.
DetachedResult RunDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& current_directory = "");

// Exit status of a waitpid status word: the code, or 128 + the signal.
int ExitCodeFromStatus(int status);

// The system's text for an errno value.
std::string ErrorText(int error);

}  // namespace tolbrin::platform
