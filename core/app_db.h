// The application database "tolbrin.db" in the data folder: one connection per process, shared
// by every method of TAppDB. No program creates the file or its tables; the desktop application
// copies the template from its Library folder. Every failure of the engine leaves a method as a
// TAppDBError. Values are always bound, never spliced into the SQL text.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/shared_request.h"
#include "core/sleeper.h"

namespace tolbrin {

// Date and time values of the methods; stored as local clock time text.
using TDateTime = std::chrono::system_clock::time_point;

enum class TJobType {
  jtUndefined,
  jtBackup,
  jtOnDemand,
  jtRestore,
  jtDelete,
  jtRestoreRunning,
  jtZip,
  jtUnZip
};

enum class TSmtpEncryption { smtpNoEncryption, smtpTLS, smtpSSL };

struct TFormSizeRecord {
  int Width = 0;
  int Height = 0;
};

struct TJobStatus {
  bool JobActive = false;
  int JobArchiveID = 0;
  std::string JobVmx;
  std::string JobStartTime;
  TJobType JobType = TJobType::jtUndefined;
  int JobProgress = 0;
  bool JobCancelled = false;
};

struct TLastJob {
  bool JobOK = false;
  std::string JobTime;
  std::string JobName;
};

struct TEmailSettingsItem {
  std::string senderName;
  std::string senderAddress;
  std::string recipientName;
  std::string recipientAddress;
  std::string smtpServer;
  int smtpServerPort = 0;
  TSmtpEncryption smtpServerEncryption = TSmtpEncryption::smtpNoEncryption;
  std::string smtpLoginID;
  std::string smtpPassword;
  bool emailOnSuccess = false;
  std::string emailSuccess;
  bool emailOnFail = false;
  std::string emailFail;
  bool emailOnWarning = false;
  std::string emailWarning;
};

struct TVMRecord {
  int VMID = 0;
  std::string UUIDBios;
  std::string Vmx;
  std::string Name;
  bool IsShared = false;
  std::string Comment;
  bool Deleted = false;
};
using TVMDetailList = std::vector<TVMRecord>;

struct TVMJobRecord {
  int JobID = 0;
  int ScheduleID = 0;
  int VMID = 0;
  int Rotation = 0;
  std::string Scheduled;
  bool ScheduledRan = false;
  std::string lastRun;
  int lastRunStatus = 0;
  std::string lastRunFinished;
  bool Deleted = false;
};

struct TWorkQueueRecord {
  int ID = 0;
  std::string ScheduledDateTime;
  int JobType = 0;
  int VMID = 0;
  int JobID = 0;
  int ScheduleID = 0;
  int ArchiveID = 0;
  std::string sTargetPath;
};

struct TSharedVMRecord {
  std::string Status;
  std::string Vmx;
  TSharedVMTask Task = TSharedVMTask::svmtUndefined;
  std::string stdOut;
  int ExitCode = 0;
};

// A failed open, a failed statement or an unreadable stored time. `code` is SQLite's result code
// (SQLITE_BUSY, SQLITE_NOTADB, ...), or 0 for errors found by this layer itself.
class TAppDBError : public std::runtime_error {
 public:
  TAppDBError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class TAppDB {
 public:
  TAppDB() = delete;

  static constexpr int kSupportedVersion = 1;
  static constexpr int kBusyTimeoutMs = 10000;

  // Connection, version and the "System" row.
  static void CreateLockFile();
  static void RemoveLockFile();
  static void initSQLDatabaseObject();
  static void disconnectSQLDatabase();
  // Opens data folder + "tolbrin.db" and checks its "System" table. The file is never created: a
  // missing, empty, damaged, "System"-less or locked file throws TAppDBError and leaves no
  // connection behind (and no new file on disk).
  static void connectToSQLDatabase();
  // "DatabaseVersion" of the first "System" row; 0 without a row and for a stored value that is
  // not a whole number from 1 up (logged with what was stored), so only the integer 1 passes.
  static int SQLDatabaseVersion();
  static void UpdateSQLDatabase(int iDBVersion);
  static void SystemSetDatabaseVersion(int iVersion);
  static void SystemSetUserID(const std::string& UserID, const std::string& Group,
                              const std::string& FullName);
  static std::string SystemGetUserID();
  static void SystemSetFormSize(int Width, int Height);
  static TFormSizeRecord SystemGetFormSize();
  static void updateCurrentJob(bool bActive, int ArchiveID, const std::string& sVmx,
                               TJobType eJobType);
  static void updateCurrentJobProgress(int iProgress);
  static TJobStatus readCurrentJob();
  static void updateLastBackupStatus(bool bJobOK, TDateTime dJobTime, const std::string& sJobName);
  static TLastJob readLastBackupStatus();
  static void setLastScheduleID(int ID);
  static int readLastScheduleID();
  static void setLastJobID(int ID);
  static int readLastJobID();
  static void setDefaultTarget(const std::string& sTarget);
  static std::string readDefaultTarget();
  static void updateEmailSettings(const TEmailSettingsItem& email);
  static TEmailSettingsItem readEmailSettings();

  // Machine, job, queue, log and shared-request rows.
  static void SetSharedVMData(const TSharedVMRecord& data);
  static TSharedVMRecord EmptySharedVMData();
  static TSharedVMRecord ReadSharedVMData();
  static void AddVirtualMachine(const std::string& sUUIDBios, const std::string& sVmx,
                                const std::string& sName, bool bIsShared, bool bUpdate);
  static int VMIDforVirtualMachineVmx(const std::string& sVmx);
  static TVMRecord VMRecordforID(int VMID);
  static TVMDetailList VMDetailList();
  static void WriteLog(const std::string& sVmx, int eProcess, int eStatus, int eLevel,
                       const std::string& sDescription, bool bTextLog);
  static void AddVMJob(int JobID, int ScheduleID, int VMID);
  static void UpdateVMJobBackupEnds(int JobID, int ScheduleID, TDateTime dtLastRunFinished,
                                    int eStatus);
  static void UpdateVMJobScheduledDate(int JobID, int ScheduleID, TDateTime dtScheduled);
  static void UpdateVMJobBackupStart(int JobID, int ScheduleID, TDateTime dtLastRun);
  static void UpdateVMJobRotation(int JobID, int ScheduleID, int rotation);
  static TVMJobRecord VMJobRecordForJobSchedule(int JobID, int ScheduleID);
  static void markVMJobDeleted(int JobID, int ScheduleID);
  static int FindVMJobinWorkQueue(int VMID, int JobID, int ScheduleID, TJobType eJobType,
                                  TDateTime dtStart);
  static void DeleteWorkQueueRecordByID(int ID);
  static void AddVMJobToQueue(const std::string& sVmx, int JobID, int ArchiveID, int ScheduleID,
                              const std::string& sTargetVolume, TJobType eJobType,
                              TDateTime dtStart);
  static int HasJobQueued(bool bBackupEnabled);
  static TWorkQueueRecord WorkQueueRecordForID(int ID);

  // Whether the shared connection exists.
  static bool Connected();
  // data folder (trailing '/' added when missing) + "tolbrin.db".
  static std::string DatabasePath();
  // Whether the system says the file at `path` does not exist. A file it can't look at (a
  // folder on the way that this user may not enter) is not missing: its open fails and says why.
  static bool DatabaseFileMissing(const std::string& path);

  // Seams for tests. The busy timeout applies to the next connect (programs keep 10000 ms);
  // the clock gives "now" for stored times and queue ages (nullptr: the real clock).
  static void SetBusyTimeoutMs(int milliseconds);
  static void SetClock(std::function<TDateTime()> clock);
  // The waits of the shared-request exchange (nullptr: the real sleeper).
  static void SetSharedRequestSleeper(ISleeper* sleeper);
};

// One transaction on the shared connection: what the methods write between its start and
// Commit is stored together, or not at all when it ends without Commit (an error on the way).
// Starting waits for another program's write as long as the busy time-out. The methods of
// TAppDB start none of their own, so they run inside it.
class TAppDBTransaction {
 public:
  // Throws TAppDBError (no connection, locked, ...).
  TAppDBTransaction();
  ~TAppDBTransaction();
  TAppDBTransaction(const TAppDBTransaction&) = delete;
  TAppDBTransaction& operator=(const TAppDBTransaction&) = delete;
  // Throws TAppDBError; the transaction is then rolled back.
  void Commit();

 private:
  void* db_;  // the connection it runs on
  bool open_ = true;
};

// The shared-request exchange of the vmrun layer (Tvmrun::runSharedvmrunrequest): writes the
// request into the "SharedVM" row with "Status" "Q" and polls the row every 500 ms until it
// changes; an answer ("A", same machine and task) gives its "stdOut", any other change "", and
// no change within 1800 polls "Time out " + sLogMessage + ".". No program of ours answers such
// a request. connectToSQLDatabase installs it (unless another exchange is installed) and
// disconnectSQLDatabase removes it.
std::string RunSharedVMRequest(const std::string& sVmx, TSharedVMTask eTask,
                               const std::string& sLogMessage, ISleeper& sleeper);

// Local clock time as "yyyy-mm-ddThh:nn:ss.zzz" (form 1) and with a trailing "Z" (form 2; the
// "Z" is part of the stored form only, the time is not UTC).
std::string DbTimeText(TDateTime t);
std::string DbTimeTextZ(TDateTime t);

// The protected form of a secret kept in the database: "prot1:" + base64 of nonce and sealed
// text, under the per-user key (made on first use). Unprotect gives text without the prefix
// back unchanged (written before protection); a protected value it can't open (no key, another
// user's key, damaged) gives "" and *ok false. The empty text is stored as it is.
std::string ProtectSecret(const std::string& clear);
std::string UnprotectSecret(const std::string& stored, bool* ok = nullptr);

// Close the database and ask the application to end; HaltApplication then ends the process
// with exit code 0 through the halt handler (std::exit unless a test sets its own).
void CloseApplication();
void HaltApplication();
void SetHaltHandler(std::function<void(int)> handler);

}  // namespace tolbrin
