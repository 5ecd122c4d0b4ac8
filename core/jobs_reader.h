// The job list "vmautorun.ini" in the data folder: section "jobs" with one key "job" + N per
// machine (value: the .vmx path) and a section of the same name per job with "IsSelected" and
// "RunForeground". Only the desktop application writes it; every operation opens the file anew.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/ini_reader.h"

namespace tolbrin {

struct TJobScheduledItem {
  std::string sScheduleID;
  bool bEnabled = false;
};
using TJobScheduledList = std::vector<TJobScheduledItem>;

struct TJobItem {
  std::string fileName;     // the .vmx path
  bool FileExists = false;  // the .vmx existed when the list was read
  int ID = 0;               // number of the key; -1 / -2 when it has none / can't be read
  std::string JobID;        // the key as spelled in the file
  bool IsSelected = false;
  bool RunForeground = false;
  TJobScheduledList Scheduled;
};
using TJobList = std::vector<TJobItem>;

struct TRODorozaJobList {
  bool FileExists = false;
  std::string Encoding;  // always empty
  std::string Config;    // full path of the file; empty when it does not exist
  TJobList Job;
};

// Derives from the key=value reader as the other readers do, but works through the ini store.
class TRODorozaJobsReader : public TiniReader {
 public:
  TRODorozaJobsReader() = delete;

  static TRODorozaJobList ReadJobs();
  static TRODorozaJobList EmptyJobList();
  static bool JobFileExists();
  // A new path gets a new job, selected and in the foreground; a listed path gets none. The
  // number is one above both "JobLastID" and the highest job key in the file, so an add never
  // takes an existing job's key; it is stored back as "JobLastID". alsoStore runs after the
  // job is written, in the same database transaction: when it or the number's store fails,
  // the transaction is rolled back and the file put back as it was, and the error passes on.
  static void addVMtoJobList(const std::string& sVmx, const std::function<void()>& alsoStore = {});
  static void removeVMfromJobList(const std::string& sVmx);
  static void changeJobState(const std::string& sJobID, bool bSelected);
  static void changeForegroundState(const std::string& sJobID, bool bForeground);

  // data folder + "vmautorun.ini".
  static std::string JobFilePath();
  // The number of a job key: "job7" 7, "job 12" 12, "job-3" -3; -1 for "job" alone or a key
  // not starting with "job" (case counts); -2 when the rest is not a number.
  static int JobNumber(const std::string& key);
};

}  // namespace tolbrin
