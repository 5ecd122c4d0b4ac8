// The shutdown pass: sweeps of the job list in list order until a whole list shows no machine
// of the job list running that is still to save and no start of one may be under way, or the
// pass's time ends. Judged by how it ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/jobs_reader.h"
#include "core/sleeper.h"
#include "core/vmrun.h"
#include "service/pass_clock.h"
#include "service/start_watch.h"

namespace tolbrin {

// What the pass asks of vmrun; each run within the bound it is given.
class IPassRunner {
 public:
  virtual ~IPassRunner() = default;
  virtual Tvmrun::TListRun List(TRunTimeout bound) = 0;
  virtual Tvmrun::TToolsState Tools(const std::string& vmx, TRunTimeout bound) = 0;
  // A suspend, or a stop with `stop`.
  virtual Tvmrun::TCommandOutcome Command(const std::string& vmx, bool stop, bool hard,
                                          TRunTimeout bound) = 0;
};

// The real one: the vmrun command layer, no run past `deadline`.
class TVmrunPassRunner : public IPassRunner {
 public:
  TVmrunPassRunner(std::chrono::steady_clock::time_point deadline, TRunTimeout query)
      : deadline_(deadline), query_(query) {}
  Tvmrun::TListRun List(TRunTimeout bound) override;
  Tvmrun::TToolsState Tools(const std::string& vmx, TRunTimeout bound) override;
  Tvmrun::TCommandOutcome Command(const std::string& vmx, bool stop, bool hard,
                                  TRunTimeout bound) override;

 private:
  std::chrono::steady_clock::time_point deadline_;
  TRunTimeout query_;
};

class TShutdownPass {
 public:
  struct TOptions {
    bool stop = false;                 // ShutdownNotSuspend
    bool disable_running_check = false;
    TRunTimeout wait_limit{0};         // all the waits for starts together
  };
  TShutdownPass(const TRODorozaJobList& jobs, TPassClock& clock, TStartWatch& watch,
                IPassRunner& runner, ISleeper& sleeper, TOptions options);

  void Run();
  // Machines the pass may have left unsaved (see Run).
  int Failures() const { return failures_; }
  // What may still be starting a machine at the pass's end, in the end line's words; "".
  const std::string& StillAtWork() const { return still_at_work_; }

 private:
  using State = Tvmrun::TRunningState;
  struct TJob {
    std::string vmx, path;  // as the job spells it, and normalized
    bool selected = false;
    bool exists = false;    // the .vmx is a file that could be read
    std::string unreadable; // why it could not, when it exists
    bool commanded = false; // had its turn with a command since it was last seen off
    bool had_command = false;
    bool overridden = false;
    bool error = false;
    bool told = false;      // its first line is written
    std::optional<State> logged;  // the state its last "Check if VM is running" line gave
    std::optional<State> seen;    // what the last whole list said of it
    std::optional<State> after;   // the same, after its last command
    std::string reason;           // why its last command may have left it running
  };
  // One list and what it says of each job, each asked once.
  struct TList {
    Tvmrun::TListRun run;
    std::optional<Tvmrun::TRunningLines> lines;
    std::vector<std::optional<State>> states;
    std::optional<bool> unknown_line;  // a listed machine that no job spells and can't be seen
  };

  // With `after` machines still to save behind it; the planned bound without.
  void TakeList(std::optional<size_t> after = std::nullopt);
  State StateOf(size_t i);
  bool ListedElsewhere();
  bool Eligible(size_t i, State state) const;
  bool AnyEligible();
  // The job's turn: looked at by the current list, saved when it runs.
  void Turn(size_t i, size_t after);
  void Save(size_t i, State state, size_t after);
  Tvmrun::TCommandOutcome Command(const std::string& vmx, bool hard, TRunTimeout bound);
  void LogState(size_t i, State state);
  void TidyLockFolders();
  void Judge();

  std::vector<TJob> jobs_;
  TPassClock& clock_;
  TStartWatch& watch_;
  IPassRunner& runner_;
  ISleeper& sleeper_;
  TOptions options_;
  TList list_;
  // The line that tells a machine seen off in this pass and found running again.
  std::string late_running_ = " was started during the shutdown pass: it is saved now.";
  std::string late_unknown_ =
      " may have been started during the shutdown pass: it is saved as a running one.";
  std::string still_at_work_;
  int failures_ = 0;
};

}  // namespace tolbrin
