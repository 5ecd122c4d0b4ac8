#include "core/vmrun.h"

#include <atomic>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/log_writer.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "platform/file_tree.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process_runner.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

std::atomic<long long> g_query_ms{Tvmrun::kQueryTimeout.count()};
std::atomic<long long> g_power_ms{Tvmrun::kPowerTimeout.count()};
// The bounds of the pass this thread runs, if any.
thread_local const Tvmrun::TRunLimits* t_limits = nullptr;

TRunTimeout QueryTimeout() {
  if (t_limits && t_limits->query.count() > 0) return t_limits->query;
  return TRunTimeout(g_query_ms.load());
}
TRunTimeout PowerTimeout() {
  if (t_limits && t_limits->power.count() > 0) return t_limits->power;
  return TRunTimeout(g_power_ms.load());
}

// `line` trimmed equals `target` (already trimmed) byte for byte; with fold_case the letters
// A to Z count as a to z on both sides.
bool SameLine(std::string_view line, std::string_view target, bool fold_case) {
  line = TrimView(line);
  if (line.size() != target.size()) return false;
  if (!fold_case) return line == target;
  for (size_t i = 0; i < line.size(); ++i)
    if (LowerAscii(line[i]) != LowerAscii(target[i])) return false;
  return true;
}

// Every piece between line feeds, the one behind the last included.
bool AnyLineEquals(const std::string& list, std::string_view target, bool fold_case) {
  std::string_view rest(list);
  for (;;) {
    size_t nl = rest.find('\n');
    if (SameLine(rest.substr(0, nl), target, fold_case)) return true;
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// Device and inode of the regular file a path names, links followed. A path with a NUL would
// name another file at the system call; a listed line that is no absolute path (the header,
// a warning) names none.
std::optional<FileIdentity> IdentityOf(std::string_view path, bool listed) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (listed && path.front() != '/') return std::nullopt;
  const platform::PathStatus st = platform::StatPath(std::string(path));
  if (st.error != 0 || !st.regular) return std::nullopt;
  return FileIdentity{st.device, st.inode};
}

// Calls f(line) for each trimmed line until it answers true; that line, or none.
template <typename F>
std::optional<std::string_view> FindLine(const std::string& list, F f) {
  std::string_view rest(list);
  for (;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = TrimView(rest.substr(0, nl));
    if (f(line)) return line;
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

std::string BoolText(bool b) {
  return b ? "True" : "False";
}

std::string DurationText(TRunTimeout t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " seconds";
  return std::to_string(t.count()) + " ms";
}

bool VmrunAt(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(fs::path(path), ec);
}

// Step 1 of every operation: vmrun must exist; otherwise one line and nothing runs.
bool VmrunPresent(const std::string& tail) {
  const std::string path = VmrunPath;
  if (VmrunAt(path)) return true;
  LogMessage("File " + path + tail);
  return false;
}

constexpr const char* kListMissingTail = " does not exist. Unable to list the virtual machines.";

std::string PowerMode() {
  return PlayerMode ? "player" : "ws";
}

void LogTimeout(const std::string& verb, TRunTimeout t) {
  LogMessage("vmrun " + verb + " did not end within " + DurationText(t) + " and was stopped.");
}

// One waiting run and how it ended.
struct RunOutcome {
  int code = 0;
  TRunInfo info;
  // Not started at all: a stop or shutdown is pending, or the pass is out of time.
  std::string skipped;
  std::string out;
  // Standard error, for runs that read their answer from standard output alone.
  std::string err;
};

// What vmrun wrote on standard error (a linker's or a library's warning) is logged; it is no
// part of the answer.
void LogErrorOutput(const std::string& verb, const std::string& err) {
  const std::string_view text = TrimView(err);
  if (text.empty()) return;
  LogMessage("vmrun " + verb +
             " wrote on standard error: " + Tvmrun::AnswerForLog(std::string(text)));
}

// The bound of a run that may start now, from the common bounds and the thread's pass; none
// (with why in `skipped`) when no run may start.
std::optional<TRunTimeout> RunBoundQuietly(TRunTimeout t, std::string& skipped) {
  if (t_limits == nullptr) return t;
  if (t_limits->interrupt && t_limits->interrupt->Raised()) {
    skipped = "not run: a stop or shutdown request is pending";
  } else if (t_limits->deadline) {
    auto left = std::chrono::duration_cast<TRunTimeout>(*t_limits->deadline -
                                                        std::chrono::steady_clock::now());
    if (left.count() <= 0)
      skipped = "not run: the pass has no time left";
    else if (t.count() == 0 || left < t)
      t = left;
  }
  if (!skipped.empty()) return std::nullopt;
  return t;
}

void LogSkipped(const std::string& verb, const std::string& skipped) {
  LogMessage("vmrun " + verb + " " + skipped + ".");
}

// As RunBoundQuietly, with a log line when no run may start.
std::optional<TRunTimeout> RunBound(const std::string& verb, TRunTimeout t, std::string& skipped) {
  std::optional<TRunTimeout> bound = RunBoundQuietly(t, skipped);
  if (!bound) LogSkipped(verb, skipped);
  return bound;
}

const platform::TInterrupt* RunInterrupt() {
  return t_limits ? t_limits->interrupt : nullptr;
}

void LogRunEnd(const std::string& verb, TRunTimeout t, const TRunInfo& info) {
  if (info.timedOut) LogTimeout(verb, t);
  if (info.interrupted)
    LogMessage("vmrun " + verb + " was stopped: a stop or shutdown request is pending.");
  if (info.tooMuchOutput)
    LogMessage("vmrun " + verb + " printed more than " +
               std::to_string(platform::kMaxRunOutput / (1024 * 1024)) + " MiB and was stopped.");
}

// Why a run does not count as one that ended well; "" when it does.
std::string RunFailure(const RunOutcome& r) {
  if (!r.skipped.empty()) return r.skipped;
  if (!r.info.started) return "could not be started: " + platform::ErrorText(r.info.startError);
  if (r.info.timedOut) return "did not end in time";
  if (r.info.interrupted) return "stopped for a stop or shutdown request";
  if (r.info.tooMuchOutput) return "printed too much";
  if (r.info.signal != 0) return "killed by signal " + std::to_string(r.info.signal);
  if (r.code != 0) return "exit code " + std::to_string(r.code);
  return "";
}

// A waiting run with output, kept as the tool's bytes. The output of a timed-out run is
// already "". With `apart`, the answer is standard output alone and standard error is logged.
RunOutcome RunCaptured(const std::string& verb, const TScriptArguments& args, TRunTimeout t,
                       bool apart = false) {
  RunOutcome r;
  std::optional<TRunTimeout> bound = RunBound(verb, t, r.skipped);
  if (!bound) return r;
  if (apart)
    r.code =
        TShell::RunScriptStreams(VmrunPath, args, r.out, r.err, *bound, &r.info, RunInterrupt());
  else
    r.code = TShell::RunScriptBytes(VmrunPath, args, r.out, *bound, &r.info, RunInterrupt());
  LogRunEnd(verb, *bound, r.info);
  LogErrorOutput(verb, r.err);
  return r;
}

// suspend and stop: leading line, run, "Error n", then the output as one entry.
std::string PowerCommand(const std::string& leading, const std::string& verb,
                         const std::string& sVmx, bool bHard, Tvmrun::TCommandOutcome* outcome) {
  LogMessage(leading + sVmx);
  RunOutcome r =
      RunCaptured(verb, {"-T", PowerMode(), verb, sVmx, bHard ? "hard" : "soft"}, PowerTimeout());
  if (r.code > 0) LogMessage("Error " + std::to_string(r.code));
  LogMessage(Tvmrun::AnswerForLog(r.out));
  if (outcome) {
    outcome->failure = RunFailure(r);
    outcome->ok = outcome->failure.empty();
  }
  return r.out;
}

void AsyncCommand(const std::string& leading, const std::string& verb,
                  const TScriptArguments& args, const std::string& sVmx) {
  LogMessage(leading + sVmx);
  // No run starts once the thread's pass is interrupted or out of time: a stop after a killed
  // Tools test would otherwise go out hard.
  std::string skipped;
  if (!RunBound(verb, TRunTimeout(0), skipped)) return;
  int code = TShell::RunScriptAsync(VmrunPath, args, false);
  if (code > 0 && code != kStillActive) LogMessage("Error " + std::to_string(code));
}

}  // namespace

void Tvmrun::SetRunTimeouts(TRunTimeout query, TRunTimeout power) {
  g_query_ms = query.count();
  g_power_ms = power.count();
}

void Tvmrun::ResetRunTimeouts() {
  SetRunTimeouts(kQueryTimeout, kPowerTimeout);
}

Tvmrun::TRunLimitsScope::TRunLimitsScope(const TRunLimits& limits)
    : limits_(limits), previous_(t_limits) {
  t_limits = &limits_;
}

Tvmrun::TRunLimitsScope::~TRunLimitsScope() {
  t_limits = previous_;
}

std::string Tvmrun::NormalizedPath(const std::string& sVmx) {
  // Paths are bytes on Linux, where letter case makes another folder: trimmed, never lowered.
  return std::string(TrimView(sVmx));
}

std::optional<std::string_view> Tvmrun::ListedLine(const std::string& list,
                                                   const std::string& sVmx) {
  const std::string target = NormalizedPath(sVmx);
  // An empty path names no machine, though a list has empty lines.
  if (target.empty()) return std::nullopt;
  // The same bytes first: no file is looked at for a machine listed as the job spells it.
  if (auto same = FindLine(list, [&](std::string_view line) { return line == target; }))
    return same;
  const std::optional<FileIdentity> id = IdentityOf(target, false);
  if (!id) return std::nullopt;
  return FindLine(list, [&](std::string_view line) { return IdentityOf(line, true) == id; });
}

bool Tvmrun::ListShowsMachine(const std::string& list, const std::string& sVmx) {
  return ListedLine(list, sVmx).has_value();
}

std::string Tvmrun::AnswerForLog(const std::string& answer) {
  if (answer.size() <= kLoggedAnswerMax) return DecodeChildOutput(answer);
  // Cut at a character's start, so the cut itself makes no replacement character.
  size_t cut = kLoggedAnswerMax;
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(answer[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  std::string text = DecodeChildOutput(answer.substr(0, cut));
  // Replacement characters may have made it longer than the bytes it came from.
  if (text.size() > kLoggedAnswerMax) {
    size_t at = kLoggedAnswerMax;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
  }
  return text + "\n[answer cut at " + std::to_string(kLoggedAnswerMax) + " of " +
         std::to_string(answer.size()) + " bytes]";
}

bool Tvmrun::ListIsTaken(const std::string& list) {
  std::string_view first(list);
  first = first.substr(0, first.find('\n'));
  return TrimView(first).starts_with(kListHeader);
}

bool Tvmrun::ListIsWhole(const std::string& list, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  if (!ListIsTaken(list))
    return fail(std::string("its answer holds no \"") + kListHeader + "\" header");
  std::string_view rest(list);
  size_t nl = rest.find('\n');
  const std::string_view header = TrimView(rest.substr(0, nl));
  std::string_view count = TrimView(header.substr(std::string_view(kListHeader).size()));
  if (count.empty() || count.size() > 9 ||
      count.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("its header holds no count: \"" + std::string(header) + "\"");
  const long expected = std::stol(std::string(count));
  long lines = 0;
  while (nl != std::string_view::npos) {
    rest.remove_prefix(nl + 1);
    nl = rest.find('\n');
    if (!TrimView(rest.substr(0, nl)).empty()) ++lines;
  }
  if (lines != expected)
    return fail("it names " + std::to_string(lines) + " machines under the header \"" +
                std::string(header) + "\"");
  return true;
}

std::string Tvmrun::runSharedvmrunrequest(const std::string& sVmx, TSharedVMTask eTask,
                                          const std::string& sLogMessage) {
  ISharedVmrunRequests* exchange = SharedVmrunRequests();
  if (exchange == nullptr) return "";
  return exchange->Exchange(sVmx, eTask, sLogMessage);
}

std::string Tvmrun::ListRunningVirtualMachines(bool bIsShared) {
  return TakeRunningList(bIsShared).output;
}

Tvmrun::TListRun Tvmrun::TakeRunningList(bool bIsShared) {
  if (!bIsShared) {
    TQuietListRun run = TakeRunningListQuietly();
    LogListRun(run);
    return std::move(run.list);
  }
  TListRun run;
  run.output =
      runSharedvmrunrequest("", TSharedVMTask::svmtListRunning, "List running VMs request");
  run.whole = ListIsWhole(run.output, &run.failure);
  return run;
}

Tvmrun::TQuietListRun Tvmrun::TakeRunningListQuietly() {
  TQuietListRun quiet;
  TListRun& run = quiet.list;
  quiet.vmrunPath = VmrunPath;
  if (!VmrunAt(quiet.vmrunPath)) {
    run.vmrunMissing = true;
    run.failure = "vmrun does not exist";
    return quiet;
  }
  RunOutcome r;
  if (std::optional<TRunTimeout> bound = RunBoundQuietly(QueryTimeout(), r.skipped)) {
    quiet.bound = *bound;
    // The list is standard output alone: a warning on standard error spoils no answer.
    r.code = TShell::RunScriptStreams(quiet.vmrunPath, {"-T", "ws", "list"}, r.out, r.err, *bound,
                                      &r.info, RunInterrupt());
  }
  quiet.skipped = r.skipped;
  quiet.info = r.info;
  quiet.errorOutput = std::move(r.err);
  run.output = std::move(r.out);
  r.out.clear();
  run.failure = RunFailure(r);
  if (run.failure.empty()) run.whole = ListIsWhole(run.output, &run.failure);
  return quiet;
}

void Tvmrun::LogListRun(const TQuietListRun& run) {
  if (run.list.vmrunMissing) {
    LogMessage("File " + run.vmrunPath + kListMissingTail);
  } else if (!run.skipped.empty()) {
    LogSkipped("list", run.skipped);
  } else {
    LogRunEnd("list", run.bound, run.info);
    LogErrorOutput("list", run.errorOutput);
  }
}

Tvmrun::TRunningLines::TRunningLines(const std::string& list) : list_(list) {
  std::string_view rest(list);
  for (;;) {
    const size_t nl = rest.find('\n');
    lines_.insert(TrimView(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

std::optional<std::string_view> Tvmrun::TRunningLines::Listed(std::string_view normalized) const {
  if (normalized.empty()) return std::nullopt;
  if (auto it = lines_.find(normalized); it != lines_.end()) return *it;
  if (!files_) {
    // Once per list, and only when some machine is not listed as its job spells it; in list
    // order, each line once, as ListedLine would meet them.
    files_.emplace();
    std::unordered_set<std::string_view> seen;
    std::string_view rest(list_);
    for (;;) {
      const size_t nl = rest.find('\n');
      const std::string_view line = TrimView(rest.substr(0, nl));
      if (seen.insert(line).second)
        if (std::optional<FileIdentity> id = IdentityOf(line, true)) files_->emplace(*id, line);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (files_->empty()) return std::nullopt;
  const std::optional<FileIdentity> id = IdentityOf(normalized, false);
  if (!id) return std::nullopt;
  if (auto it = files_->find(*id); it != files_->end()) return it->second;
  return std::nullopt;
}

Tvmrun::TLinesCache::TLinesCache() = default;
Tvmrun::TLinesCache::TLinesCache(const TLinesCache&) {}
Tvmrun::TLinesCache& Tvmrun::TLinesCache::operator=(const TLinesCache&) {
  lines_.reset();
  return *this;
}
Tvmrun::TLinesCache::~TLinesCache() = default;

const Tvmrun::TRunningLines& Tvmrun::TLinesCache::For(const std::string& output) const {
  // Made anew when the output was replaced since: its lines are views into it.
  if (!lines_ || data_ != output.data() || size_ != output.size()) {
    lines_ = std::make_unique<TRunningLines>(output);
    data_ = output.data();
    size_ = output.size();
  }
  return *lines_;
}

std::optional<std::string_view> Tvmrun::TListRun::Listed(const std::string& sVmx) const {
  return lines.For(output).Listed(TrimView(sVmx));
}

bool Tvmrun::CheckVmIsRunning(const std::string& sVmx, bool bIsShared) {
  TRunningState state;
  return CheckVmIsRunning(sVmx, bIsShared, state);
}

namespace {

// A list that does not count is logged with why; vmrun missing has its own line already.
void LogFailedList(const Tvmrun::TListRun& run) {
  if (!run.whole && !run.vmrunMissing)
    LogMessage("Error: vmrun list failed (" + run.failure +
               "): which virtual machines run is unknown.");
}

}  // namespace

bool Tvmrun::CheckVmIsRunning(const std::string& sVmx, bool bIsShared, TRunningState& state) {
  TListRun run = TakeRunningList(bIsShared);
  std::string shown = sVmx;
  bool running = false;
  if (!run.output.empty()) {
    LogMessage(AnswerForLog(run.output));
    shown = NormalizedPath(sVmx);
    // A list that does not count tells nothing: no file is looked at for it.
    const std::optional<std::string_view> listed =
        run.whole ? ListedLine(run.output, shown) : std::nullopt;
    running = listed.has_value();
    if (running && *listed != shown)
      LogMessage("VM " + shown + " runs as " + DecodeChildOutput(std::string(*listed)) + ".");
  }
  if (!run.whole) {
    // Neither running nor off: a list that failed half-way may miss any machine.
    LogFailedList(run);
    LogMessage("Check if VM is running " + shown + " Unknown");
    state = TRunningState::Unknown;
    return false;
  }
  LogMessage("Check if VM is running " + shown + " " + BoolText(running));
  state = running ? TRunningState::Running : TRunningState::NotRunning;
  return running;
}

Tvmrun::TRunningState Tvmrun::RunningStateOf(const std::string& sVmx) {
  TListRun run = TakeRunningList(false);
  if (!run.whole) {
    LogFailedList(run);
    return TRunningState::Unknown;
  }
  return ListShowsMachine(run.output, sVmx) ? TRunningState::Running : TRunningState::NotRunning;
}

std::string Tvmrun::ListVirtualMachineSnapshots(const std::string& sVmx, bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtListSnapshots,
                                 "List VM snapshots request");
  if (!VmrunPresent(" does not exist. Unable to list the snapshots.")) return "";
  return RunCaptured("listSnapshots", {"-T", "ws", "listSnapshots", sVmx}, QueryTimeout()).out;
}

std::string Tvmrun::startVirtualMachine(const std::string& sVmx, bool bIsShared, bool bUseGui,
                                        bool* stopped) {
  if (stopped) *stopped = false;
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtStart, "Starting vm request");
  if (!VmrunPresent(" does not exist. Unable to start the vm.")) return "";
  LogMessage("Starting " + sVmx);
  std::string skipped;
  int code = 0;
  if (std::optional<TRunTimeout> bound = RunBound("start", PowerTimeout(), skipped)) {
    TRunInfo info;
    code = TShell::RunApp(VmrunPath, {"-T", PowerMode(), "start", sVmx, bUseGui ? "gui" : "nogui"},
                          *bound, &info, RunInterrupt());
    LogRunEnd("start", *bound, info);
    if (stopped) *stopped = info.interrupted;
  }
  if (code > 0) LogMessage("Error " + std::to_string(code));
  LogMessage("");
  return "";
}

void Tvmrun::startVirtualMachineAsync(const std::string& sVmx, bool bUseGui) {
  if (!VmrunPresent(" does not exist. Unable to start the vm.")) return;
  AsyncCommand("Starting ", "start", {"-T", PowerMode(), "start", sVmx, bUseGui ? "gui" : "nogui"},
               sVmx);
}

std::string Tvmrun::suspendVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard,
                                          TCommandOutcome* outcome) {
  if (outcome) *outcome = TCommandOutcome{false, "not run"};
  if (bIsShared) {
    if (outcome) *outcome = TCommandOutcome{true, ""};
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtSuspend, "Suspending vm request");
  }
  if (!VmrunPresent(" does not exist. Unable to suspend the vm.")) {
    if (outcome) outcome->failure = "vmrun does not exist";
    return "";
  }
  return PowerCommand("Suspending ", "suspend", sVmx, bHard, outcome);
}

void Tvmrun::suspendVirtualMachineAsync(const std::string& sVmx, bool bHard) {
  if (!VmrunPresent(" does not exist. Unable to suspend the vm.")) return;
  AsyncCommand("Suspending ", "suspend",
               {"-T", PowerMode(), "suspend", sVmx, bHard ? "hard" : "soft"}, sVmx);
}

std::string Tvmrun::shutdownVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard,
                                           TCommandOutcome* outcome) {
  if (outcome) *outcome = TCommandOutcome{false, "not run"};
  if (bIsShared) {
    if (outcome) *outcome = TCommandOutcome{true, ""};
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtShutdown, "Shutdown vm request");
  }
  if (!VmrunPresent(" does not exist. Unable to shut the vm down.")) {
    if (outcome) outcome->failure = "vmrun does not exist";
    return "";
  }
  return PowerCommand("Shutting down ", "stop", sVmx, bHard, outcome);
}

void Tvmrun::shutdownVirtualMachineAsync(const std::string& sVmx, bool bHard) {
  if (!VmrunPresent(" does not exist. Unable to shut the vm down.")) return;
  AsyncCommand("Shutting down ", "stop", {"-T", PowerMode(), "stop", sVmx, bHard ? "hard" : "soft"},
               sVmx);
}

std::string Tvmrun::createVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtCreateSnapshot,
                                 "Creating snapshot request");
  if (!VmrunPresent(" does not exist. Unable to create a snapshot.")) return "";
  return RunCaptured("snapshot", {"-T", "ws", "snapshot", sVmx, kSnapshotName}, PowerTimeout()).out;
}

std::string Tvmrun::revertVirtualMachineSnapshot(const std::string& sVmx) {
  if (!VmrunPresent(" does not exist. Unable to revert to the snapshot.")) return "";
  return RunCaptured("revertToSnapshot", {"-T", "ws", "revertToSnapshot", sVmx, kSnapshotName},
                     PowerTimeout())
      .out;
}

std::string Tvmrun::deleteVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtDeleteSnapshot,
                                 "Deleting snapshot request");
  if (!VmrunPresent(" does not exist. Unable to delete the snapshot.")) return "";
  return RunCaptured("deleteSnapshot", {"-T", "ws", "deleteSnapshot", sVmx, kSnapshotName},
                     PowerTimeout())
      .out;
}

std::string Tvmrun::hasVirtualMachineToolsInstalledString(const std::string& sVmx) {
  if (!VmrunPresent(" does not exist. Unable to check vmware tools state.")) return "";
  return RunCaptured("checkToolsState", {"-T", "ws", "checkToolsState", sVmx}, QueryTimeout(), true)
      .out;
}

bool Tvmrun::hasVirtualMachineToolsInstalled(const std::string& sVmx, bool bIsShared) {
  std::string answer = bIsShared ? runSharedvmrunrequest(sVmx, TSharedVMTask::svmtToolsState,
                                                         "Checking VMware Tools State request")
                                 : hasVirtualMachineToolsInstalledString(sVmx);
  // "running" means the Tools are there and working: a soft suspend or stop will do.
  std::string state = LowerCase(TrimView(answer));
  return state == "installed" || state == "running";
}

namespace {
bool IsToolsAnswer(const std::string& state) {
  return state == "installed" || state == "running" || state == "notinstalled" ||
         state == "notrunning" || state == "unknown";
}
}  // namespace

Tvmrun::TToolsState Tvmrun::ToolsStateOf(const std::string& sVmx, bool bIsShared) {
  std::string answer;
  if (bIsShared) {
    answer = runSharedvmrunrequest(sVmx, TSharedVMTask::svmtToolsState,
                                   "Checking VMware Tools State request");
  } else {
    if (!VmrunPresent(" does not exist. Unable to check vmware tools state."))
      return TToolsState::Unknown;
    RunOutcome r =
        RunCaptured("checkToolsState", {"-T", "ws", "checkToolsState", sVmx}, QueryTimeout(), true);
    const std::string failure = RunFailure(r);
    // A run that failed counts only when it still gave one of the Tools' own answers; its
    // error text ("Error: Cannot open VM ...") says nothing of the Tools.
    if (!failure.empty() && !IsToolsAnswer(LowerCase(TrimView(r.out)))) {
      LogMessage("VMware Tools state of " + sVmx + " is unknown: checkToolsState " + failure +
                 ".");
      return TToolsState::Unknown;
    }
    answer = std::move(r.out);
  }
  std::string state = LowerCase(TrimView(answer));
  if (state.empty()) return TToolsState::Unknown;
  return state == "installed" || state == "running" ? TToolsState::Present : TToolsState::Absent;
}

bool Tvmrun::CheckVmHasBackupSnapshot(const std::string& sVmx, bool bIsShared) {
  std::string list = ListVirtualMachineSnapshots(sVmx, bIsShared);
  bool found = false;
  if (!list.empty()) {
    LogMessage(AnswerForLog(list));
    // A snapshot name is no path: its letter case still does not count.
    found = AnyLineEquals(list, TrimView(kSnapshotName), true);
  }
  LogMessage("VM backup snapshot status " + BoolText(found));
  return found;
}

bool Tvmrun::CheckVmHasLockfolder(const std::string& sVmx) {
  if (sVmx.empty()) return false;
  return platform::IsRegularFileNoFollow(sVmx) && platform::IsDirectoryNoFollow(sVmx + ".lck");
}

bool Tvmrun::RemoveLockFolder(const std::string& sVmx) {
  if (!CheckVmHasLockfolder(sVmx)) return false;
  return RemoveLockFolder(sVmx, RunningStateOf(sVmx));
}

bool Tvmrun::RemoveLockFolder(const std::string& sVmx, TRunningState state) {
  if (!CheckVmHasLockfolder(sVmx)) return false;
  // A machine that may run keeps its lock folder: only a list that was taken and does not
  // show the machine lets it go.
  switch (state) {
    case TRunningState::Unknown:
      LogMessage("Lock folder of " + sVmx +
                 " kept: the running virtual machines could not be listed.");
      return CheckVmHasLockfolder(sVmx);
    case TRunningState::Running:
      LogMessage("Lock folder of " + sVmx + " kept: the virtual machine is running.");
      return CheckVmHasLockfolder(sVmx);
    case TRunningState::NotRunning:
      break;
  }
  platform::RemoveTreeNoFollow(sVmx + ".lck");
  return CheckVmHasLockfolder(sVmx);
}

}  // namespace tolbrin
