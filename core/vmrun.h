// The vmrun command layer: every power action, running test and Tools test is one run of
// VMware's vmrun, named by the start-up globals VmrunPath and PlayerMode. Each operation writes
// the log lines the service's and the launcher's logs are made of.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/shared_request.h"
#include "core/shell_commands.h"

namespace tolbrin::platform {
class TInterrupt;
}

namespace tolbrin {

class Tvmrun {
 public:
  Tvmrun() = delete;

  static constexpr const char* kSnapshotName = "Quastel temporary snapshot";
  // Header of a list run that succeeded.
  static constexpr const char* kListHeader = "Total running VMs:";
  // A query (list, listSnapshots, checkToolsState) or a power/snapshot command that has not
  // ended by then is killed, logged and taken as a failed run.
  static constexpr TRunTimeout kQueryTimeout = std::chrono::seconds(60);
  static constexpr TRunTimeout kPowerTimeout = std::chrono::minutes(10);
  // A vmrun answer written into a log line is cut here (the whole answer is still used).
  static constexpr std::size_t kLoggedAnswerMax = 4096;

  // Answers are the tool's bytes (carriage returns removed): a path in them is matched as it
  // stands. Decode them (DecodeChildOutput) only where they are shown.

  // "-T ws list" output, carriage returns removed; "" when vmrun is missing, could not be
  // started or timed out.
  static std::string ListRunningVirtualMachines(bool bIsShared);
  enum class TRunningState { Running, NotRunning, Unknown };

  // One list run and whether it counts: only when vmrun ended by itself with 0, within its
  // time, and its lines agree with its header (ListIsWhole).
  class TRunningLines;
  // One TRunningLines of a list's output, made at its first match. A copy starts without one:
  // the output it looked at may have moved.
  class TLinesCache {
   public:
    TLinesCache();
    TLinesCache(const TLinesCache&);
    TLinesCache& operator=(const TLinesCache&);
    ~TLinesCache();
    const TRunningLines& For(const std::string& output) const;

   private:
    mutable std::unique_ptr<TRunningLines> lines_;
    mutable const char* data_ = nullptr;
    mutable std::size_t size_ = 0;
  };
  struct TListRun {
    std::string output;
    bool whole = false;
    bool vmrunMissing = false;
    // Why it does not count ("exit code 3", "killed by signal 9", ...); "" when whole.
    std::string failure;
    // The listed line that names sVmx, as ListedLine finds it, but each listed file is looked
    // at once for this run however many jobs are matched against it. Whether the list counts
    // is the caller's to check, as with ListedLine.
    std::optional<std::string_view> Listed(const std::string& sVmx) const;
    bool Shows(const std::string& sVmx) const { return Listed(sVmx).has_value(); }
    TLinesCache lines;
  };
  static TListRun TakeRunningList(bool bIsShared);
  // The same run (not the shared one) with no log lines, for a thread other than the one that
  // logs: that thread writes them afterwards with LogListRun, the lines TakeRunningList writes.
  // The calling thread's TRunLimitsScope applies (its interrupt ends the run).
  struct TQuietListRun {
    TListRun list;
    // What its log lines are made of.
    std::string vmrunPath;
    std::string skipped;  // why no run started; "" when one did
    TRunTimeout bound{0};
    TRunInfo info;
    // What vmrun wrote on standard error: logged, never part of the list.
    std::string errorOutput;
  };
  static TQuietListRun TakeRunningListQuietly();
  static void LogListRun(const TQuietListRun& run);

  // How a waiting power command ended, for callers that count failures.
  struct TCommandOutcome {
    bool ok = false;
    // "exit code 255", "did not end in time", "not run: ..."; "" when ok.
    std::string failure;
  };

  // True when one line of the list, trimmed, equals sVmx trimmed, byte for byte (letter case
  // counts: two folders that differ in it are two machines), or names the same file as sVmx
  // (device and inode, links followed: one machine under another spelling of its path).
  // False also when the list does not count: use the form with a state where that matters.
  // Such a list is logged with why, and the last line ends "Unknown" instead of "False".
  static bool CheckVmIsRunning(const std::string& sVmx, bool bIsShared);
  // The same run and log lines; state is Unknown when the list could not be taken (see
  // RunningStateOf), so a caller can hand it on to RemoveLockFolder without a second list.
  static bool CheckVmIsRunning(const std::string& sVmx, bool bIsShared, TRunningState& state);
  static std::string ListVirtualMachineSnapshots(const std::string& sVmx, bool bIsShared);
  // Waits for vmrun; gives "" (the exchange's answer on the shared path).
  // `stopped`: set when a stop or shutdown request ended the run before vmrun did.
  static std::string startVirtualMachine(const std::string& sVmx, bool bIsShared, bool bUseGui,
                                         bool* stopped = nullptr);
  // The ...Async commands start vmrun and go on; like every run they start none under a
  // TRunLimitsScope that is interrupted or out of time (a line says why).
  static void startVirtualMachineAsync(const std::string& sVmx, bool bUseGui);
  // Waits for vmrun; gives its output.
  static std::string suspendVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard,
                                           TCommandOutcome* outcome = nullptr);
  static void suspendVirtualMachineAsync(const std::string& sVmx, bool bHard);
  static std::string shutdownVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard,
                                            TCommandOutcome* outcome = nullptr);
  static void shutdownVirtualMachineAsync(const std::string& sVmx, bool bHard);
  static std::string createVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared);
  static std::string revertVirtualMachineSnapshot(const std::string& sVmx);
  static std::string deleteVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared);
  // The raw "checkToolsState" answer.
  static std::string hasVirtualMachineToolsInstalledString(const std::string& sVmx);
  // True when the Tools answer "installed" or "running" (trimmed, ASCII case ignored): callers
  // then suspend or stop soft, otherwise hard.
  static bool hasVirtualMachineToolsInstalled(const std::string& sVmx, bool bIsShared);
  // The Tools check as three answers. Unknown when the query gave no answer (vmrun missing,
  // not started, not run, timed out, stopped, killed, or nothing printed): the Tools may well
  // run, so a caller tries the soft command first and never powers a guest off hard on it.
  enum class TToolsState { Present, Absent, Unknown };
  static TToolsState ToolsStateOf(const std::string& sVmx, bool bIsShared);
  static bool CheckVmHasBackupSnapshot(const std::string& sVmx, bool bIsShared);
  // sVmx is a regular file and sVmx + ".lck" a real directory (links are not followed).
  static bool CheckVmHasLockfolder(const std::string& sVmx);
  // Removes the lock folder, never following a link, but only when a list run that succeeded
  // does not show the machine (state NotRunning, as the caller's last CheckVmIsRunning gave it);
  // otherwise the folder is kept and a line says why. Gives true when the lock folder is still
  // there afterwards.
  static bool RemoveLockFolder(const std::string& sVmx, TRunningState state);
  // As above with a list of its own, taken only when there is a lock folder.
  static bool RemoveLockFolder(const std::string& sVmx);

  // The shared-request exchange; "" when no exchange is installed.
  static std::string runSharedvmrunrequest(const std::string& sVmx, TSharedVMTask eTask,
                                           const std::string& sLogMessage);

  // Unknown when the list does not count (vmrun missing, not started, failed, timed out, or
  // its lines disagree with its header). Logs the list run's lines and why it did not count.
  static TRunningState RunningStateOf(const std::string& sVmx);

  // The lines of one list, trimmed, for many look-ups: Shows(path) answers as
  // ListShowsMachine(list, path). Equal bytes are found in constant time; only a path no line
  // spells is looked at on disk, against the files the listed paths name, taken once for the
  // list. Views into `list`, which must outlive it. For one thread at a time.
  class TRunningLines {
   public:
    explicit TRunningLines(const std::string& list);
    TRunningLines(const TRunningLines&) = delete;
    TRunningLines& operator=(const TRunningLines&) = delete;
    // `normalized`: NormalizedPath of the machine's path.
    bool Shows(std::string_view normalized) const { return Listed(normalized).has_value(); }
    // The listed line that names the machine (its own spelling, or another one of the same
    // file); none when the list does not show it.
    std::optional<std::string_view> Listed(std::string_view normalized) const;

   private:
    std::string_view list_;
    std::unordered_set<std::string_view> lines_;
    // Device and inode of each listed path that names a regular file, the first line in list
    // order for a file listed under two spellings.
    mutable std::optional<std::map<std::pair<std::uint64_t, std::uint64_t>, std::string_view>>
        files_;
  };
  // The line of `list` that names the machine sVmx, as ListShowsMachine finds it.
  static std::optional<std::string_view> ListedLine(const std::string& list,
                                                    const std::string& sVmx);

  // Pure parts of the running test.
  static bool ListIsTaken(const std::string& list);
  // The first line is the header "Total running VMs: N" and N lines that are not blank follow.
  // Otherwise false, with why in `why` when given.
  static bool ListIsWhole(const std::string& list, std::string* why = nullptr);
  static bool ListShowsMachine(const std::string& list, const std::string& sVmx);
  // Characters of code 32 and below cut from both ends; nothing else changes.
  static std::string NormalizedPath(const std::string& sVmx);
  // The answer decoded for a log line, cut at kLoggedAnswerMax bytes with a note of its size.
  static std::string AnswerForLog(const std::string& answer);

  // For tests: shorter bounds. Reset restores the constants above.
  static void SetRunTimeouts(TRunTimeout query, TRunTimeout power);
  static void ResetRunTimeouts();

  // Bounds of the runs that the calling thread makes while a TRunLimitsScope lives (one pass).
  struct TRunLimits {
    // Zero: the common bounds above.
    TRunTimeout query{0};
    TRunTimeout power{0};
    // No run starts after it, and none runs past it.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Raised: no run starts, and a running one is killed (not owned).
    const platform::TInterrupt* interrupt = nullptr;
  };
  class TRunLimitsScope {
   public:
    explicit TRunLimitsScope(const TRunLimits& limits);
    ~TRunLimitsScope();
    TRunLimitsScope(const TRunLimitsScope&) = delete;
    TRunLimitsScope& operator=(const TRunLimitsScope&) = delete;

   private:
    TRunLimits limits_;
    const TRunLimits* previous_;
  };
};

}  // namespace tolbrin
