#include "service/shutdown_pass.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "core/log_writer.h"
#include "core/vmx_reader.h"

namespace tolbrin {

namespace {

void Log(const std::string& text) { LogMessage(text); }

const char* StateText(Tvmrun::TRunningState state) {
  switch (state) {
    case Tvmrun::TRunningState::Running:
      return "True";
    case Tvmrun::TRunningState::NotRunning:
      return "False";
    case Tvmrun::TRunningState::Unknown:
      break;
  }
  return "Unknown";
}

Tvmrun::TRunLimits Limits(std::chrono::steady_clock::time_point deadline, TRunTimeout query,
                          TRunTimeout power = TRunTimeout(0)) {
  Tvmrun::TRunLimits limits;
  limits.query = query;
  limits.power = power;
  limits.deadline = deadline;
  return limits;
}

}  // namespace

Tvmrun::TListRun TVmrunPassRunner::List(TRunTimeout bound) {
  Tvmrun::TRunLimitsScope scope(Limits(deadline_, bound));
  return Tvmrun::TakeRunningList(false);
}

Tvmrun::TToolsState TVmrunPassRunner::Tools(const std::string& vmx, TRunTimeout bound) {
  Tvmrun::TRunLimitsScope scope(Limits(deadline_, bound));
  return Tvmrun::ToolsStateOf(vmx, false);
}

Tvmrun::TCommandOutcome TVmrunPassRunner::Command(const std::string& vmx, bool stop, bool hard,
                                                  TRunTimeout bound) {
  Tvmrun::TRunLimitsScope scope(Limits(deadline_, query_, bound));
  Tvmrun::TCommandOutcome outcome;
  if (stop)
    Tvmrun::shutdownVirtualMachine(vmx, false, hard, &outcome);
  else
    Tvmrun::suspendVirtualMachine(vmx, false, hard, &outcome);
  return outcome;
}

TShutdownPass::TShutdownPass(const TRODorozaJobList& jobs, TPassClock& clock, TStartWatch& watch,
                             IPassRunner& runner, ISleeper& sleeper, TOptions options)
    : clock_(clock), watch_(watch), runner_(runner), sleeper_(sleeper), options_(options) {
  for (const TJobItem& item : jobs.Job) {
    TJob job;
    job.vmx = item.fileName;
    job.path = Tvmrun::NormalizedPath(item.fileName);
    job.selected = item.IsSelected;
    jobs_.push_back(std::move(job));
  }
}

void TShutdownPass::TakeList(std::optional<size_t> after) {
  list_.lines.reset();
  list_.run = runner_.List(after ? clock_.Query(*after) : clock_.Query());
  list_.lines.emplace(list_.run.output);
  list_.states.assign(jobs_.size(), std::nullopt);
  list_.unknown_line.reset();
  if (!list_.run.output.empty()) Log(Tvmrun::AnswerForLog(list_.run.output));
  if (!list_.run.whole && !list_.run.vmrunMissing)
    Log("Error: vmrun list failed (" + list_.run.failure +
        "): which virtual machines run is unknown.");
}

bool TShutdownPass::ListedElsewhere() {
  // A listed machine that no job spells and whose path can't be looked at (its share gone)
  // may be any job's machine whose own path can't be looked at either.
  if (list_.unknown_line) return *list_.unknown_line;
  std::unordered_set<std::string_view> spelled;
  for (const TJob& job : jobs_) spelled.insert(job.path);
  bool found = false;
  std::string_view rest(list_.run.output);
  bool header = true;
  while (!rest.empty() && !found) {
    const size_t nl = rest.find('\n');
    const std::string line = Tvmrun::NormalizedPath(std::string(rest.substr(0, nl)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (header || line.empty()) {
      header = false;
      continue;
    }
    std::error_code ec;
    if (spelled.count(line) == 0 && !std::filesystem::exists(line, ec)) found = true;
  }
  list_.unknown_line = found;
  return found;
}

TShutdownPass::State TShutdownPass::StateOf(size_t i) {
  std::optional<State>& memo = list_.states[i];
  if (memo) return *memo;
  TJob& job = jobs_[i];
  State state = State::Unknown;
  if (list_.run.whole) {
    if (list_.lines->Shows(job.path)) {
      state = State::Running;
    } else {
      // A path that can't be looked at (a share gone, a link loop) is no machine that is off.
      std::error_code ec;
      const auto status = std::filesystem::status(job.path, ec);
      if (!ec)
        state = State::NotRunning;
      else if (status.type() == std::filesystem::file_type::not_found)
        state = ListedElsewhere() ? State::Unknown : State::NotRunning;
    }
    job.seen = state;
    if (job.had_command) job.after = state;
    // Seen off: a command that failed on it may be tried again once it runs again.
    if (state == State::NotRunning) job.commanded = false;
    if (state == State::Running) watch_.SeenRunning(job.path);
  }
  memo = state;
  return state;
}

bool TShutdownPass::Eligible(size_t i, State state) const {
  const TJob& job = jobs_[i];
  if (job.vmx.empty() || job.commanded) return false;
  if (options_.disable_running_check && job.exists && !job.overridden) return true;
  if (state == State::Running) return job.exists || job.selected;
  // A machine that may run is saved rather than left to lose its state.
  return state == State::Unknown && job.selected;
}

bool TShutdownPass::AnyEligible() {
  for (size_t i = 0; i < jobs_.size(); ++i)
    if (Eligible(i, StateOf(i))) return true;
  return false;
}

void TShutdownPass::LogState(size_t i, State state) {
  TJob& job = jobs_[i];
  if (job.logged == state) return;
  job.logged = state;
  if (state == State::Running && list_.run.whole)
    if (const auto listed = list_.lines->Listed(job.path); listed && *listed != job.path)
      Log("VM " + job.path + " runs as " + DecodeChildOutput(std::string(*listed)) + ".");
  Log("Check if VM is running " + job.path + " " + StateText(state));
}

void TShutdownPass::Run() {
  watch_.LogAtStart();
  const bool under_way = watch_.MayBeUnderWay();
  // What each .vmx is, once: a file, missing, or something that can't be read.
  for (TJob& job : jobs_) {
    if (job.vmx.empty()) continue;
    try {
      job.exists = TvmxHardware::Read(job.vmx).FileExists;
    } catch (const std::exception& e) {
      job.unreadable = e.what();
    }
  }
  TakeList();
  size_t to_save = 0;
  for (size_t i = 0; i < jobs_.size(); ++i)
    if (Eligible(i, StateOf(i))) ++to_save;
  // The queries and reserves fit the pass's own length, so they never eat the time a slow
  // command that succeeds needs.
  clock_.PlanFor(to_save + (under_way ? 1 : 0));

  bool waited_out = false;
  bool start_seen = under_way;
  for (;;) {
    // The machines still to save when the sweep begins; one that had its turn keeps no reserve.
    std::vector<bool> pending(jobs_.size());
    for (size_t i = 0; i < jobs_.size(); ++i) pending[i] = Eligible(i, StateOf(i));
    size_t after = static_cast<size_t>(std::count(pending.begin(), pending.end(), true));
    for (size_t i = 0; i < jobs_.size(); ++i) {
      if (pending[i]) --after;
      try {
        Turn(i, after);
      } catch (const std::exception& e) {
        LogAndReport("Error: VM " + jobs_[i].vmx + " skipped: " + e.what());
        jobs_[i].error = true;
        jobs_[i].commanded = true;
      }
    }
    if (AnyEligible()) {
      if (!clock_.Out()) continue;
      // Out of time: each machine still to save gets its line.
      for (size_t i = 0; i < jobs_.size(); ++i)
        if (Eligible(i, StateOf(i))) Save(i, StateOf(i), 0);
      break;
    }
    const bool now_under_way = watch_.MayBeUnderWay();
    if (!now_under_way && start_seen && !clock_.Out()) {
      // A start that ended may have brought up a machine whose command failed or could not be
      // judged meanwhile: each such one gets one more turn.
      start_seen = false;
      bool again = false;
      for (TJob& job : jobs_)
        if (job.selected && job.commanded && job.after != State::NotRunning) {
          job.commanded = false;
          again = true;
        }
      if (again) continue;
    }
    if (waited_out || !now_under_way) break;
    start_seen = true;
    // What a start brings up while the pass waits is saved before the pass ends.
    const TStartWatch::TKind kind = watch_.Look().kind;
    const TRunTimeout budget =
        std::min(clock_.Wait(), options_.wait_limit - watch_.Waited());
    still_at_work_ = watch_.Wait(sleeper_, budget);
    waited_out = !still_at_work_.empty();
    const std::string after_what =
        kind == TStartWatch::TKind::Launcher ? " is saved after the launcher" : " is saved after the start";
    late_running_ = after_what + ": it runs.";
    late_unknown_ = after_what + ": whether it runs is unknown.";
    Log("Looking again for machines started during the shutdown pass.");
    // What the start brought up is saved after this list.
    TakeList(1);
  }
  if (!still_at_work_.empty() && !watch_.MayBeUnderWay()) still_at_work_.clear();
  if (still_at_work_.empty()) still_at_work_ = watch_.StoppedNotSeen();
  TidyLockFolders();
  Judge();
}

void TShutdownPass::Turn(size_t i, size_t after) {
  TJob& job = jobs_[i];
  if (job.vmx.empty()) return;
  const State state = StateOf(i);
  const bool eligible = Eligible(i, state);
  const bool late = eligible && job.told && state != State::NotRunning &&
                    job.logged == State::NotRunning;
  if (!job.told && (job.exists || eligible || !job.unreadable.empty())) {
    job.told = true;
    if (!job.exists) {
      // A machine whose file can't be seen may still run: it is reached by its path.
      const bool listed = state == State::Running;
      if (!job.unreadable.empty() && eligible)
        LogAndReport("Error: VM " + job.vmx + " can't be read (" + job.unreadable +
                     "), but it runs: it is saved by its path.");
      else if (!job.unreadable.empty())
        LogAndReport("Error: VM " + job.vmx + " skipped: " + job.unreadable);
      else
        Log("VM " + job.vmx + (listed ? " runs" : " may be running") +
            ", but its .vmx is not found: it is saved by its path.");
      job.logged = state;
    } else {
      LogState(i, state);
      if (state == State::Unknown && !options_.disable_running_check)
        Log("VM " + job.vmx +
            (job.selected
                 ? " may be running: it is saved as a running one."
                 : " left as it is: whether it runs is unknown and it is not selected."));
    }
  } else if (job.told && job.exists) {
    if (late) Log("VM " + job.vmx + (state == State::Running ? late_running_ : late_unknown_));
    LogState(i, state);
  }
  if (eligible) Save(i, state, after);
}

Tvmrun::TCommandOutcome TShutdownPass::Command(const std::string& vmx, bool hard,
                                               TRunTimeout bound) {
  return runner_.Command(vmx, options_.stop, hard, bound);
}

void TShutdownPass::Save(size_t i, State state, size_t after) {
  using Tools = Tvmrun::TToolsState;
  TJob& job = jobs_[i];
  const std::string& vmx = job.vmx;
  job.commanded = true;
  job.had_command = true;
  job.after.reset();
  job.reason.clear();
  if (clock_.Out()) {
    Log("Error: VM " + vmx + " not saved: the shutdown pass has no time left.");
    job.reason = "the shutdown pass had no time left";
    return;
  }
  State first = state;
  // The override gives each machine one command, however often it is seen off.
  if (options_.disable_running_check && !job.overridden) {
    job.overridden = true;
    if (state != State::Running)
      Log("Override detection of \"is running\" logic and declaring this vm as \"running\".");
  }
  const std::string verb = options_.stop ? "shut-down" : "suspend";
  // A file that can't be read can't be asked about its Tools either.
  const Tools tools = job.exists ? runner_.Tools(vmx, clock_.Query(after)) : Tools::Unknown;
  if (tools == Tools::Absent) Log("VMware Tools is not running");
  if (options_.stop) Log("Shutting down vm instead of suspending.");
  Tvmrun::TCommandOutcome outcome = Command(vmx, tools == Tools::Absent, clock_.Command(after));
  // Tools that did not answer may well run: the hard command only after the soft one failed.
  if (tools == Tools::Unknown && !outcome.ok && first != State::NotRunning) {
    Log("VM " + vmx + ": the soft " + verb + " failed (" + outcome.failure +
        "), as the VMware Tools state is unknown the hard one follows.");
    const TRunTimeout retry = clock_.Retry(after);
    if (retry.count() > 0) {
      outcome = Command(vmx, true, retry);
    } else {
      outcome = {false, "not run: no time is left beyond the other machines' reserve"};
      Log("VM " + vmx + ": the hard command " + outcome.failure + ".");
    }
  }
  // A machine known to be off fails its command by design when the running check is off.
  bool failed = false;
  if (!outcome.ok && first != State::NotRunning) {
    failed = true;
    job.reason = "its " + verb + " failed (" + outcome.failure + ")";
  }
  if (first == State::Unknown)
    Log("VM " + vmx + ": the " + verb + " tried while its state was unknown " +
        (outcome.ok ? std::string("ended well.") : "failed (" + outcome.failure + ")."));
  // The list after the command judges it, and is the next job's list.
  TakeList(after);
  const State now = StateOf(i);
  job.logged.reset();
  LogState(i, now);
  if (failed && now == State::NotRunning) {
    // Gone meanwhile (its guest shut down, the launcher suspended it, another job named the
    // same machine): nothing is left running, so nothing was lost here.
    Log("VM " + vmx + " no longer runs: nothing is left to save after its " + verb + ".");
    job.reason.clear();
  }
  if (now == State::Unknown && job.reason.empty())
    job.reason = "the list after its " + verb + " could not be taken";
  if (now == State::Running) {
    if (job.reason.empty()) job.reason = "it is still running after its " + verb;
    Log("Error: VM " + vmx + " is still running after its " + verb + ".");
  }
}

void TShutdownPass::TidyLockFolders() {
  // With the last list: a folder goes only when a whole list does not show its machine.
  for (size_t i = 0; i < jobs_.size(); ++i) {
    TJob& job = jobs_[i];
    if (!job.exists) continue;
    try {
      const State state = StateOf(i);
      if (state == State::Running || !Tvmrun::CheckVmHasLockfolder(job.vmx)) continue;
      if (!still_at_work_.empty() && job.selected) {
        Log("Lock folder of " + job.vmx + " kept: a start of it may still be under way.");
        continue;
      }
      Log("VM has lock folder.");
      // A folder kept on purpose has its own line.
      if (Tvmrun::RemoveLockFolder(job.vmx, state) && state == State::NotRunning)
        Log("Unable to remove lock folder for " + job.vmx + ".");
    } catch (const std::exception& e) {
      LogAndReport("Error: VM " + job.vmx + " skipped: " + e.what());
      job.error = true;
    }
  }
}

void TShutdownPass::Judge() {
  failures_ = 0;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    TJob& job = jobs_[i];
    if (job.vmx.empty()) continue;
    StateOf(i);
    bool failed = job.error;
    if (job.had_command) {
      // Saved only when a whole list showed it off after its command.
      failed = failed || job.after != State::NotRunning;
    } else if (job.seen == State::Running) {
      failed = failed || job.exists || job.selected;
    } else if (!job.seen && job.exists) {
      // No whole list ever told whether it runs.
      failed = true;
    }
    if (failed && !job.exists && job.had_command) {
      std::string reason = job.reason;
      if (reason.empty()) reason = "no list showed it off after its command";
      LogAndReport("Error: VM " + job.vmx + " (its .vmx can't be seen) may be left running: " +
                   reason + ".");
    }
    if (failed) ++failures_;
  }
}

}  // namespace tolbrin
