// The start watch of the shutdown pass: whatever may still bring a machine of the job list up
// while the pass runs. The owner's launcher (its lock, or its process when the lock can't be
// probed), the vmrun starts of job-list machines in the process table, and the starts the
// service itself stopped, which VMware may still finish.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/shell_commands.h"
#include "core/sleeper.h"
#include "core/vmrun.h"
#include "platform/instance_lock.h"
#include "platform/process_list.h"

namespace tolbrin {

// What a vmrun command line starts. `start`: the line is a start; `vmx`: the machine, made
// absolute with the start's working folder `cwd` when it was relative; empty with `start` when
// the folder could not be read (the start may then be of any machine).
struct TVmrunStart {
  bool start = false;
  std::string vmx;
};
// `args`: the process's arguments (argv, the interpreter's words first when vmrun is a
// script); `vmrun_name`: the configured vmrun's file name, besides "vmrun" itself.
TVmrunStart ParseVmrunStart(const std::vector<std::string>& args, const std::string& vmrun_name,
                            const std::string& cwd);

class TStartWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The process table and the launcher's lock; each empty seam is the real one.
  struct TSeams {
    std::function<std::vector<platform::ProcessEntry>()> processes;
    std::function<std::vector<std::string>(int)> arguments;
    std::function<std::string(int)> folder;
    // Probes the owner's launcher's lock; `why` says what was found for the log.
    std::function<platform::TInstanceLock::Result(std::string& why)> launcher_lock;
    std::function<TimePoint()> now;
  };
  // A start the service stopped may still bring its machine up for this long.
  static constexpr TRunTimeout kStoppedStartGrace = std::chrono::seconds(30);
  static constexpr int kPollMs = 500;

  // `machines`: the job list's paths, normalized, one a line.
  TStartWatch(TSeams seams, std::string machines);
  // The list of machines is viewed into: no copies.
  TStartWatch(const TStartWatch&) = delete;
  TStartWatch& operator=(const TStartWatch&) = delete;

  enum class TKind { None, Launcher, Start, Stopped };
  struct TUnderWay {
    TKind kind = TKind::None;
    int pid = 0;          // the launcher's or the start's process, when known
    std::string detail;   // for the log: the lock's path, the machine
  };
  // What may still be starting a machine of the job list now.
  TUnderWay Look();
  bool MayBeUnderWay() { return Look().kind != TKind::None; }

  // A start that the service stopped at `when`; its machine may come up until the grace ends
  // or a whole list shows it running.
  void AddStopped(const std::string& vmx, TimePoint when);
  // A whole list shows this machine (normalized path) running: its stopped start is over.
  void SeenRunning(std::string_view normalized);

  // Waits, polling, until nothing may be starting a job-list machine or `bound` has been
  // waited; gives what still runs in the end line's words, or "". A stopped start alone ends
  // the wait after a few seconds, so a list can tell whether its machine came up.
  std::string Wait(ISleeper& sleeper, TRunTimeout bound);
  // At the pass's end: a start the service stopped whose machine no whole list showed running
  // may still bring it up, however long ago; said once, in the end line's words; "" when none.
  std::string StoppedNotSeen();
  static constexpr const char* kStoppedText =
      "a start that the service stopped may still bring a machine up";
  // What the waits have slept in all.
  TRunTimeout Waited() const { return TRunTimeout(waited_ms_); }

  // Lines for the pass's start: what may be under way then.
  void LogAtStart();

 private:
  std::vector<platform::ProcessEntry> Processes() const;
  int StartOfJob(const std::vector<platform::ProcessEntry>& all) const;
  int OwnProcess(const std::vector<platform::ProcessEntry>& all, const std::string& name) const;
  TimePoint Now() const { return seams_.now ? seams_.now() : std::chrono::steady_clock::now(); }

  TSeams seams_;
  std::string machines_text_;
  Tvmrun::TRunningLines machines_;
  struct TStopped {
    std::string vmx;
    TimePoint until;
  };
  std::vector<TStopped> stopped_;
  bool told_unprobeable_ = false;
  bool told_stopped_ = false;
  long long waited_ms_ = 0;
  std::string why_;
};

}  // namespace tolbrin
