// The vmrun command layer: every power action, running test and Tools test is one run of
// VMware's vmrun, named by the start-up globals VmrunPath and PlayerMode. Each operation writes
// the log lines the service's and the launcher's logs are made of.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/shared_request.h"
#include "core/shell_commands.h"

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

  // True when one line of the list, trimmed, equals sVmx trimmed, byte for byte (letter case
  // counts: two folders that differ in it are two machines).
  // False also when the list could not be taken: use the form with a state where that matters.
  static bool CheckVmIsRunning(const std::string& sVmx, bool bIsShared);
  // The same run and log lines; state is Unknown when the list could not be taken (see
  // RunningStateOf), so a caller can hand it on to RemoveLockFolder without a second list.
  static bool CheckVmIsRunning(const std::string& sVmx, bool bIsShared, TRunningState& state);
  static std::string ListVirtualMachineSnapshots(const std::string& sVmx, bool bIsShared);
  // Waits for vmrun; gives "" (the exchange's answer on the shared path).
  static std::string startVirtualMachine(const std::string& sVmx, bool bIsShared, bool bUseGui);
  static void startVirtualMachineAsync(const std::string& sVmx, bool bUseGui);
  // Waits for vmrun; gives its output.
  static std::string suspendVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard);
  static void suspendVirtualMachineAsync(const std::string& sVmx, bool bHard);
  static std::string shutdownVirtualMachine(const std::string& sVmx, bool bIsShared, bool bHard);
  static void shutdownVirtualMachineAsync(const std::string& sVmx, bool bHard);
  static std::string createVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared);
  static std::string revertVirtualMachineSnapshot(const std::string& sVmx);
  static std::string deleteVirtualMachineSnapshot(const std::string& sVmx, bool bIsShared);
  // The raw "checkToolsState" answer.
  static std::string hasVirtualMachineToolsInstalledString(const std::string& sVmx);
  // True when the Tools answer "installed" or "running" (trimmed, ASCII case ignored): callers
  // then suspend or stop soft, otherwise hard.
  static bool hasVirtualMachineToolsInstalled(const std::string& sVmx, bool bIsShared);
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

  // Unknown when the list could not be taken (vmrun missing, not started, timed out, or no
  // header in its output). Logs only what the list run itself logs.
  static TRunningState RunningStateOf(const std::string& sVmx);

  // One "list" run apart from its log lines, so that it can run beside the UI thread; the
  // thread that logs writes them afterwards with LogListRun. cancelFd: see
  // platform::RunOptions (a cancelled run is a failed one).
  struct TListRun {
    bool present = false;  // vmrun is there; nothing ran otherwise
    TRunInfo info;
    int exitCode = 0;
    std::string list;  // as ListRunningVirtualMachines gives it
  };
  static TListRun RunList(int cancelFd = -1);
  static void LogListRun(const TListRun& run);
  // The list counts only when it is whole: vmrun ran and ended with 0, by no signal and in its
  // time, and the number in its header equals its path lines. Otherwise every machine's state
  // is unknown.
  static bool ListIsWhole(const TListRun& run);
  static bool ListLinesAgree(const std::string& list);

  // The lines of one list, trimmed, for many look-ups: Shows(path) answers as
  // ListShowsMachine(list, path) in constant time. Views into `list`, which must outlive it.
  class TRunningLines {
   public:
    explicit TRunningLines(const std::string& list);
    // `normalized`: NormalizedPath of the machine's path.
    bool Shows(std::string_view normalized) const { return lines_.count(normalized) != 0; }

   private:
    std::unordered_set<std::string_view> lines_;
  };

  // Pure parts of the running test.
  static bool ListIsTaken(const std::string& list);
  static bool ListShowsMachine(const std::string& list, const std::string& sVmx);
  // Characters of code 32 and below cut from both ends; nothing else changes.
  static std::string NormalizedPath(const std::string& sVmx);
  // The answer decoded for a log line, cut at kLoggedAnswerMax bytes with a note of its size.
  static std::string AnswerForLog(const std::string& answer);

  // For tests: shorter bounds. Reset restores the constants above.
  static void SetRunTimeouts(TRunTimeout query, TRunTimeout power);
  static void ResetRunTimeouts();
};

}  // namespace tolbrin
