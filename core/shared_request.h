// The shared-request path of the vmrun layer: instead of running vmrun here, a command is
// handed over as a request row for another process. The database layer installs the exchange;
// with none installed a shared call gives "".
#pragma once

#include <string>

namespace tolbrin {

// Kinds of shared request; the ordinals are stored in the request row.
enum class TSharedVMTask {
  svmtUndefined = 0,
  svmtCreateSnapshot = 1,
  svmtDeleteSnapshot = 2,
  svmtListRunning = 3,
  svmtListSnapshots = 4,
  svmtToolsState = 5,
  svmtStart = 6,
  svmtSuspend = 7,
  svmtShutdown = 8,
};

class ISharedVmrunRequests {
 public:
  virtual ~ISharedVmrunRequests() = default;
  // Writes the request (sVmx empty for the list of running machines), waits for the answer and
  // gives its output, a time-out text or "".
  virtual std::string Exchange(const std::string& sVmx, TSharedVMTask eTask,
                               const std::string& sLogMessage) = 0;
};

// The process-wide exchange (not owned); nullptr when none is installed.
ISharedVmrunRequests* SharedVmrunRequests();
void SetSharedVmrunRequests(ISharedVmrunRequests* exchange);

}  // namespace tolbrin
