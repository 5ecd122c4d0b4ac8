#include "core/vmrun.h"

#include <atomic>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/log_writer.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "platform/file_tree.h"
#include "platform/process_runner.h"

namespace fs = std::filesystem;

namespace tolbrin {

namespace {

std::atomic<long long> g_query_ms{Tvmrun::kQueryTimeout.count()};
std::atomic<long long> g_power_ms{Tvmrun::kPowerTimeout.count()};

TRunTimeout QueryTimeout() {
  return TRunTimeout(g_query_ms.load());
}
TRunTimeout PowerTimeout() {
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

std::string BoolText(bool b) {
  return b ? "True" : "False";
}

std::string DurationText(TRunTimeout t) {
  if (t.count() % 1000 == 0) return std::to_string(t.count() / 1000) + " seconds";
  return std::to_string(t.count()) + " ms";
}

// Step 1 of every operation: vmrun must exist; otherwise one line and nothing runs.
bool VmrunPresent(const std::string& tail) {
  std::error_code ec;
  const std::string path = VmrunPath;
  if (!path.empty() && fs::is_regular_file(fs::path(path), ec)) return true;
  LogMessage("File " + path + tail);
  return false;
}

std::string PowerMode() {
  return PlayerMode ? "player" : "ws";
}

void LogTimeout(const std::string& verb, TRunTimeout t) {
  LogMessage("vmrun " + verb + " did not end within " + DurationText(t) + " and was stopped.");
}

// A waiting run with output, kept as the tool's bytes. The output of a timed-out run is
// already "".
std::string RunCaptured(const std::string& verb, const TScriptArguments& args, TRunTimeout t,
                        int* exit_code = nullptr) {
  std::string out;
  TRunInfo info;
  int code = TShell::RunScriptBytes(VmrunPath, args, out, t, &info);
  if (info.timedOut) LogTimeout(verb, t);
  if (info.tooMuchOutput)
    LogMessage("vmrun " + verb + " printed more than " +
               std::to_string(platform::kMaxRunOutput / (1024 * 1024)) + " MiB and was stopped.");
  if (exit_code) *exit_code = code;
  return out;
}

// suspend and stop: leading line, run, "Error n", then the output as one entry.
std::string PowerCommand(const std::string& leading, const std::string& verb,
                         const std::string& sVmx, bool bHard) {
  LogMessage(leading + sVmx);
  int code = 0;
  std::string out = RunCaptured(verb, {"-T", PowerMode(), verb, sVmx, bHard ? "hard" : "soft"},
                                PowerTimeout(), &code);
  if (code > 0) LogMessage("Error " + std::to_string(code));
  LogMessage(Tvmrun::AnswerForLog(out));
  return out;
}

void AsyncCommand(const std::string& leading, const TScriptArguments& args,
                  const std::string& sVmx) {
  LogMessage(leading + sVmx);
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

std::string Tvmrun::NormalizedPath(const std::string& sVmx) {
  // Paths are bytes on Linux, where letter case makes another folder: trimmed, never lowered.
  return std::string(TrimView(sVmx));
}

bool Tvmrun::ListShowsMachine(const std::string& list, const std::string& sVmx) {
  return AnyLineEquals(list, NormalizedPath(sVmx), false);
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

std::string Tvmrun::runSharedvmrunrequest(const std::string& sVmx, TSharedVMTask eTask,
                                          const std::string& sLogMessage) {
  ISharedVmrunRequests* exchange = SharedVmrunRequests();
  if (exchange == nullptr) return "";
  return exchange->Exchange(sVmx, eTask, sLogMessage);
}

std::string Tvmrun::ListRunningVirtualMachines(bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest("", TSharedVMTask::svmtListRunning, "List running VMs request");
  TListRun run = RunList();
  LogListRun(run);
  return std::move(run.list);
}

Tvmrun::TListRun Tvmrun::RunList(int cancelFd) {
  TListRun run;
  std::error_code ec;
  const std::string path = VmrunPath;
  run.present = !path.empty() && fs::is_regular_file(fs::path(path), ec);
  if (!run.present) return run;
  run.exitCode = TShell::RunScriptBytes(path, {"-T", "ws", "list"}, run.list, QueryTimeout(),
                                        &run.info, cancelFd);
  return run;
}

void Tvmrun::LogListRun(const TListRun& run) {
  if (!run.present) {
    LogMessage("File " + VmrunPath + " does not exist. Unable to list the virtual machines.");
    return;
  }
  if (run.info.timedOut) LogTimeout("list", QueryTimeout());
  if (run.info.tooMuchOutput)
    LogMessage("vmrun list printed more than " +
               std::to_string(platform::kMaxRunOutput / (1024 * 1024)) + " MiB and was stopped.");
}

bool Tvmrun::ListIsWhole(const TListRun& run) {
  return run.present && run.info.started && !run.info.timedOut && !run.info.tooMuchOutput &&
         !run.info.cancelled && run.exitCode == 0 && ListLinesAgree(run.list);
}

bool Tvmrun::ListLinesAgree(const std::string& list) {
  std::string_view rest(list);
  const size_t nl = rest.find('\n');
  std::string_view header = TrimView(rest.substr(0, nl));
  if (!header.starts_with(kListHeader)) return false;
  header = TrimView(header.substr(std::string_view(kListHeader).size()));
  if (header.empty() || header.size() > 9) return false;
  long long count = 0;
  for (char c : header) {
    if (c < '0' || c > '9') return false;
    count = count * 10 + (c - '0');
  }
  long long lines = 0;
  if (nl != std::string_view::npos) {
    rest.remove_prefix(nl + 1);
    for (;;) {
      const size_t next = rest.find('\n');
      if (!TrimView(rest.substr(0, next)).empty()) ++lines;
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return lines == count;
}

Tvmrun::TRunningLines::TRunningLines(const std::string& list) {
  std::string_view rest(list);
  for (;;) {
    const size_t nl = rest.find('\n');
    lines_.insert(TrimView(rest.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

bool Tvmrun::CheckVmIsRunning(const std::string& sVmx, bool bIsShared) {
  TRunningState state;
  return CheckVmIsRunning(sVmx, bIsShared, state);
}

bool Tvmrun::CheckVmIsRunning(const std::string& sVmx, bool bIsShared, TRunningState& state) {
  std::string list = ListRunningVirtualMachines(bIsShared);
  std::string shown = sVmx;
  bool running = false;
  if (!list.empty()) {
    LogMessage(AnswerForLog(list));
    shown = NormalizedPath(sVmx);
    running = AnyLineEquals(list, shown, false);
  }
  LogMessage("Check if VM is running " + shown + " " + BoolText(running));
  if (!ListIsTaken(list))
    state = TRunningState::Unknown;
  else
    state = running ? TRunningState::Running : TRunningState::NotRunning;
  return running;
}

Tvmrun::TRunningState Tvmrun::RunningStateOf(const std::string& sVmx) {
  std::string list = ListRunningVirtualMachines(false);
  if (!ListIsTaken(list)) return TRunningState::Unknown;
  return ListShowsMachine(list, sVmx) ? TRunningState::Running : TRunningState::NotRunning;
}

std::string Tvmrun::ListVirtualMachineSnapshots(const std::string& sVmx, bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtListSnapshots,
                                 "List VM snapshots request");
  if (!VmrunPresent(" does not exist. Unable to list the snapshots.")) return "";
  return RunCaptured("listSnapshots", {"-T", "ws", "listSnapshots", sVmx}, QueryTimeout());
}

std::string Tvmrun::startVirtualMachine(const std::string& sVmx, bool bIsShared, bool bUseGui) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtStart, "Starting vm request");
  if (!VmrunPresent(" does not exist. Unable to start the vm.")) return "";
  LogMessage("Starting " + sVmx);
  TRunInfo info;
  int code =
      TShell::RunApp(VmrunPath, {"-T", PowerMode(), "start", sVmx, bUseGui ? "gui" : "nogui"},
                     PowerTimeout(), &info);
  if (info.timedOut) LogTimeout("start", PowerTimeout());
  if (code > 0) LogMessage("Error " + std::to_string(code));
  LogMessage("");
  return "";
}

void Tvmrun::startVirtualMachineAsync(const std::string& sVmx, bool bUseGui) {
  if (!VmrunPresent(" does not exist. Unable to start the vm.")) return;
  AsyncCommand("Starting ", {"-T", PowerMode(), "start", sVmx, bUseGui ? "gui" : "nogui"}, sVmx);
}

std::string Tvmrun::suspendVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtSuspend, "Suspending vm request");
  if (!VmrunPresent(" does not exist. Unable to suspend the vm.")) return "";
  return PowerCommand("Suspending ", "suspend", sVmx, bHard);
}

void Tvmrun::suspendVirtualMachineAsync(const std::string& sVmx, bool bHard) {
  if (!VmrunPresent(" does not exist. Unable to suspend the vm.")) return;
  AsyncCommand("Suspending ", {"-T", PowerMode(), "suspend", sVmx, bHard ? "hard" : "soft"}, sVmx);
}

std::string Tvmrun::shutdownVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtShutdown, "Shutdown vm request");
  if (!VmrunPresent(" does not exist. Unable to shut the vm down.")) return "";
  return PowerCommand("Shutting down ", "stop", sVmx, bHard);
}

void Tvmrun::shutdownVirtualMachineAsync(const std::string& sVmx, bool bHard) {
  if (!VmrunPresent(" does not exist. Unable to shut the vm down.")) return;
  AsyncCommand("Shutting down ", {"-T", PowerMode(), "stop", sVmx, bHard ? "hard" : "soft"}, sVmx);
}

std::string Tvmrun::createVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtCreateSnapshot,
                                 "Creating snapshot request");
  if (!VmrunPresent(" does not exist. Unable to create a snapshot.")) return "";
  return RunCaptured("snapshot", {"-T", "ws", "snapshot", sVmx, kSnapshotName}, PowerTimeout());
}

std::string Tvmrun::revertVirtualMachineSnapshot(const std::string& sVmx) {
  if (!VmrunPresent(" does not exist. Unable to revert to the snapshot.")) return "";
  return RunCaptured("revertToSnapshot", {"-T", "ws", "revertToSnapshot", sVmx, kSnapshotName},
                     PowerTimeout());
}

std::string Tvmrun::deleteVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared) {
  if (bIsShared)
    return runSharedvmrunrequest(sVmx, TSharedVMTask::svmtDeleteSnapshot,
                                 "Deleting snapshot request");
  if (!VmrunPresent(" does not exist. Unable to delete the snapshot.")) return "";
  return RunCaptured("deleteSnapshot", {"-T", "ws", "deleteSnapshot", sVmx, kSnapshotName},
                     PowerTimeout());
}

std::string Tvmrun::hasVirtualMachineToolsInstalledString(const std::string& sVmx) {
  if (!VmrunPresent(" does not exist. Unable to check vmware tools state.")) return "";
  return RunCaptured("checkToolsState", {"-T", "ws", "checkToolsState", sVmx}, QueryTimeout());
}

bool Tvmrun::hasVirtualMachineToolsInstalled(const std::string& sVmx, bool bIsShared) {
  std::string answer = bIsShared ? runSharedvmrunrequest(sVmx, TSharedVMTask::svmtToolsState,
                                                         "Checking VMware Tools State request")
                                 : hasVirtualMachineToolsInstalledString(sVmx);
  // "running" means the Tools are there and working: a soft suspend or stop will do.
  std::string state = LowerCase(TrimView(answer));
  return state == "installed" || state == "running";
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
