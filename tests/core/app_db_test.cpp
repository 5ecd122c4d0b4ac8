/*
 * Exercises TAppDB against a copy of a template SQLite file inside a sandbox. The cases cover
 * opening and the version check, the System row's readers and guarded setters, machines, jobs and
 * the Log table, the work queue's age rules, and the one-row SharedVM exchange used by vmrun
 * requests. AppDBTest points the data folder into the sandbox, shortens the busy time-out, pins
 * the clock and records halts instead of ending the process. A second raw connection, Other(),
 * plays another program that holds locks or rewrites rows, and Lines() reads back what the daemon
 * log received. Most cases call OpenTemplate() before any TAppDB read or write.
 */
#include "core/app_db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::LogLines;

namespace {

// 15 January 2026, 12:00:00.000 local time.
TDateTime LocalTime(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  // tm takes years from 1900 and zero-based months, so LocalTime(2026, 1, 15, 12, 0) fills tm_year
  // 126 and tm_mon 0.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // With -1, mktime decides whether daylight saving applies, so the given hour stays the local
  // wall-clock hour in either season.
  tm.tm_isdst = -1;
  // mktime only yields whole seconds, so the milliseconds are added afterwards; ms = 125 gives a
  // time ending in .125.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

// Each case runs in a fresh Sandbox; the settings changed in SetUp are held by TAppDB itself, so
// TearDown must put every one of them back for the next case.
class AppDBTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // DbPath() appends the file name straight onto this value, so it has to keep its trailing
    // slash: "…/data/" + "tolbrin.db".
    UserAppSupportPath = Path("data/");
    LogAsService();
    fs::create_directories(UserAppSupportPath);
    TAppDB::initSQLDatabaseObject();
    // A 200 ms busy time-out keeps the held-lock cases short; TearDown restores kBusyTimeoutMs.
    TAppDB::SetBusyTimeoutMs(200);
    // Every "now" taken by the database code becomes 2026-01-15 12:00 local time; the queue age
    // rules and the Log timestamps below depend on it.
    TAppDB::SetClock([] { return LocalTime(2026, 1, 15, 12, 0); });
    // A fatal version check calls this handler with its exit code instead of ending the process,
    // so the cases can count halts.
    SetHaltHandler([this](int code) { halts.push_back(code); });
  }
  void TearDown() override {
    // The database is closed before the hooks are reset, so nothing still open uses a cleared
    // clock or sleeper.
    TAppDB::disconnectSQLDatabase();
    TAppDB::SetBusyTimeoutMs(TAppDB::kBusyTimeoutMs);
    TAppDB::SetClock(nullptr);
    TAppDB::SetSharedRequestSleeper(nullptr);
    SetHaltHandler(nullptr);
    // other_ exists only if the case called Other().
    if (other_) sqlite3_close(other_);
    Sandbox::TearDown();
  }

  std::string DbPath() const { return UserAppSupportPath + "tolbrin.db"; }
  // TOLBRIN_TEMPLATE_DB names the template copied into place. std::filesystem::copy_file throws
  // when the target already exists, so a case copies it at most once.
  void CopyTemplate() { fs::copy_file(TOLBRIN_TEMPLATE_DB, DbPath()); }
  void OpenTemplate() {
    CopyTemplate();
    TAppDB::connectToSQLDatabase();
  }

  // A second connection, as another program would hold it.
  sqlite3* Other() {
    // The connection opens without SQLITE_OPEN_CREATE, so calling Other() before the file exists
    // fails this expectation rather than creating an empty database.
    if (!other_) {
      EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &other_, SQLITE_OPEN_READWRITE, nullptr),
                SQLITE_OK);
    }
    return other_;
  }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    // A failed ASSERT returns only from Exec; the sqlite error text and the statement go into the
    // failure message.
    ASSERT_EQ(sqlite3_exec(Other(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
  }
  // First column of every row, as text ("NULL" for no value).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(Other(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // Testing st skips the loop after a failed prepare; sqlite3_finalize accepts a null statement.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // SQL NULL becomes "NULL" so expectations can tell a missing value from an empty string.
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string One(const std::string& sql) {
    auto c = Column(sql);
    // "<no row>" separates an empty result from a row holding an empty or NULL value.
    return c.empty() ? "<no row>" : c.front();
  }
  // Log lines without the first-line banner of a new log.
  std::vector<std::string> Lines() {
    auto l = LogLines(DaemonLogPath + DaemonLogFileName);
    // A log written from scratch begins with this banner; dropping it keeps expectations to the
    // lines the code wrote.
    if (!l.empty() && l.front() == "Creating new log...") l.erase(l.begin());
    return l;
  }

  // Exit codes handed to the halt handler, in the order they arrived.
  std::vector<int> halts;
  sqlite3* other_ = nullptr;
};

// ---- Opening and the version check ---------------------------------------------------------

TEST_F(AppDBTest, TemplateOpensWithVersionOneAndOneZeroJobLastID) {
  OpenTemplate();
  EXPECT_TRUE(TAppDB::Connected());
  EXPECT_EQ(TAppDB::SQLDatabaseVersion(), 1);
  // The template ships with JobLastID 0 and a single System row.
  EXPECT_EQ(TAppDB::readLastJobID(), 0);
  EXPECT_EQ(One("select count(*) from \"System\""), "1");
  // With the supported version 1, the update only logs the version line: no dialog and no halt.
  TAppDB::UpdateSQLDatabase(1);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Database version is 1"});
  EXPECT_TRUE(dialogs_->confirms.empty());
  EXPECT_TRUE(dialogs_->messages.empty());
  EXPECT_TRUE(halts.empty());
}

// One broken state of the database file. make builds it at the given path; with no make, the file
// is simply absent.
struct BrokenDb {
  const char* name;
  std::function<void(const std::string&)> make;  // nullptr: no file at all
};

TEST_F(AppDBTest, BrokenFilesAreAFailedOpenAndLeaveNothingBehind) {
  // Builds a maker that writes a real SQLite file from the given statements, so the file opens as
  // a database but lacks the expected schema.
  auto sql = [](const char* statements) {
    return [statements](const std::string& path) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    };
  };
  const BrokenDb cases[] = {
      {"missing", nullptr},
      {"empty file", [this](const std::string&) { WriteFile("data/tolbrin.db", ""); }},
      {"not a database",
       [this](const std::string&) {
         // The SQLite header text must stand at offset 0; placing it after 4096 filler bytes
         // leaves a file SQLite does not recognise.
         WriteFile("data/tolbrin.db", std::string(4096, 'x') + "SQLite format 3");
       }},
      {"no System table", sql("create table \"Other\" (a integer);")},
      {"System without DatabaseVersion", sql("create table \"System\" (\"JobLastID\" integer);"
                                             "insert into \"System\" values (0);")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file is removed first, so every case starts from its own state.
    fs::remove(DbPath());
    if (c.make) c.make(DbPath());
    // Existence and size are taken before the open, so the checks below show that a failed open
    // neither creates nor alters the file.
    bool existed = fs::exists(DbPath());
    auto size = existed ? fs::file_size(DbPath()) : 0;
    EXPECT_THROW(TAppDB::connectToSQLDatabase(), TAppDBError);
    EXPECT_FALSE(TAppDB::Connected());
    EXPECT_EQ(fs::exists(DbPath()), existed) << "a failed open creates no file";
    if (existed) {
      EXPECT_EQ(fs::file_size(DbPath()), size);
    }
    // A left-over rollback journal would mean the failed open had begun a write.
    EXPECT_FALSE(fs::exists(DbPath() + "-journal"));
  }
  EXPECT_TRUE(dialogs_->confirms.empty());
}

TEST_F(AppDBTest, HeldLockIsAFailedOpenAfterTheBusyTimeout) {
  CopyTemplate();
  // The other connection holds an exclusive lock with an uncommitted change; after the 200 ms busy
  // time-out the open gives up with SQLITE_BUSY.
  Exec("begin exclusive; update \"System\" set \"JobLastID\" = 5;");
  try {
    TAppDB::connectToSQLDatabase();
    FAIL() << "connect went through a held lock";
  } catch (const TAppDBError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    // The error text names the database path.
    EXPECT_NE(std::string(e.what()).find(DbPath()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(TAppDB::Connected());
  Exec("rollback;");
  // After the rollback the same call succeeds, so a failed open leaves nothing behind that blocks
  // the next attempt.
  TAppDB::connectToSQLDatabase();  // the next attempt succeeds
  EXPECT_EQ(TAppDB::SQLDatabaseVersion(), 1);

  // A writer meeting a lock fails with the busy error and stores nothing.
  Exec("begin immediate;");
  EXPECT_THROW(TAppDB::setLastJobID(9), TAppDBError);
  Exec("rollback;");
  // Still 0, because the refused write stored nothing.
  EXPECT_EQ(TAppDB::readLastJobID(), 0);
}

// The busy time-out is what lets the programs share the file: a lock that another program
// gives up within it is waited out, at the open and at a write alike.
TEST_F(AppDBTest, ALockGivenUpWithinTheBusyTimeoutIsWaitedOut) {
  CopyTemplate();
  // Back to the full busy time-out, so the lock released after 50 ms falls well inside it.
  TAppDB::SetBusyTimeoutMs(TAppDB::kBusyTimeoutMs);
  // The helper thread rolls back other_ after 50 ms, releasing whatever lock the main thread took
  // just before starting it.
  auto release_soon = [this] {
    return std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sqlite3_exec(other_, "rollback;", nullptr, nullptr, nullptr);
    });
  };
  Exec("begin exclusive; update \"System\" set \"JobLastID\" = 5;");
  // The thread starts after the lock is taken, so the connect begins while the lock is still held
  // and has to wait it out.
  std::thread t1 = release_soon();
  EXPECT_NO_THROW(TAppDB::connectToSQLDatabase());
  // Joined before other_ is used again, so the two threads never use the connection at the same
  // time.
  t1.join();
  EXPECT_TRUE(TAppDB::Connected());

  Exec("begin immediate;");
  std::thread t2 = release_soon();
  EXPECT_NO_THROW(TAppDB::setLastJobID(9));
  t2.join();
  EXPECT_EQ(TAppDB::readLastJobID(), 9);
}

TEST_F(AppDBTest, SystemRowCountsAndVersions) {
  OpenTemplate();
  // Two rows: each check warns once and the first row counts.
  Exec("insert into \"System\" (\"DatabaseVersion\", \"JobLastID\") values (7, 3);");
  TAppDB::disconnectSQLDatabase();
  TAppDB::connectToSQLDatabase();
  EXPECT_EQ(TAppDB::SQLDatabaseVersion(), 1);
  const std::string warning =
      "The System table has more than one row, this is unexpected.\r\n"
      "Please report this to the developer.";
  // By this point the duplicate System row has raised the warning twice, once for each check.
  EXPECT_EQ(dialogs_->confirms, (std::vector<std::string>{warning, warning}));
  EXPECT_EQ(TAppDB::readLastJobID(), 0);
  TAppDB::setLastJobID(4);
  // setLastJobID changes only the first row; the added row keeps its 3.
  EXPECT_EQ(Column("select \"JobLastID\" from \"System\" order by rowid"),
            (std::vector<std::string>{"4", "3"}));

  // Version 2.
  Exec("delete from \"System\" where rowid > 1; update \"System\" set \"DatabaseVersion\" = 2;");
  EXPECT_EQ(TAppDB::SQLDatabaseVersion(), 2);
  // A version newer than 1 shows the fatal message, halts with code 0, closes the database and
  // requests termination, without writing to the file.
  TAppDB::UpdateSQLDatabase(2);
  EXPECT_EQ(dialogs_->messages.back(),
            "Fatal Error\r\nDatabase version 2 is newer than the supported version 1\r\n"
            "Install a newer version of the program to continue.");
  EXPECT_EQ(halts, std::vector<int>{0});
  EXPECT_FALSE(TAppDB::Connected()) << "halting closes the database";
  EXPECT_EQ(dialogs_->terminate_requests, 1);
  EXPECT_EQ(One("select \"DatabaseVersion\" from \"System\""), "2") << "nothing is changed";

  // No row at all: version 0, the fatal message, and every reader's default.
  Exec("delete from \"System\";");
  // The halt closed the database, so it has to be reopened before reading.
  TAppDB::connectToSQLDatabase();
  EXPECT_EQ(TAppDB::SQLDatabaseVersion(), 0);
  TAppDB::UpdateSQLDatabase(0);
  EXPECT_EQ(dialogs_->messages.back(), "Fatal Error\r\nNo database version found");
  EXPECT_EQ(halts.size(), 2u);

  // Reopened again after the second halt; with no System row, every reader below returns its
  // default.
  TAppDB::connectToSQLDatabase();
  EXPECT_EQ(TAppDB::readLastJobID(), 0);
  EXPECT_EQ(TAppDB::SystemGetUserID(), "");
  EXPECT_EQ(TAppDB::SystemGetFormSize().Width, 0);
  EXPECT_FALSE(TAppDB::readCurrentJob().JobActive);
  EXPECT_EQ(TAppDB::readEmailSettings().smtpServer, "");
  TAppDB::setLastJobID(5);
  TAppDB::SystemSetUserID("alice", "", "");
  // With no row, the setters update nothing and do not insert one.
  EXPECT_EQ(One("select count(*) from \"System\""), "0") << "writers add no row";

  // A negative version shows no message and causes no halt: both counts stay at 2.
  TAppDB::UpdateSQLDatabase(-3);
  EXPECT_EQ(halts.size(), 2u);
  EXPECT_EQ(dialogs_->messages.size(), 2u);
}

// Only the stored integer 1 is version 1. A plain integer read takes 1 from a 64-bit 4294967297,
// from the text '1abc' and from 1.9; each of these, and a negative number, reads as 0 ("no
// version"), with a log line naming what was stored.
TEST_F(AppDBTest, VersionIsExactlyAWholeNumber) {
  const struct {
    const char* literal;
    int version;
    const char* logged;  // the value in the log line, or nullptr for no line
  } cases[] = {
      {"1", 1, nullptr},
      {"'1'", 1, nullptr},  // the column's integer affinity stores it as the integer 1
      {"2", 2, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"4294967297", 0, "4294967297"},
      {"'1abc'", 0, "1abc"},
      {"1.9", 0, "1.9"},
      {"1.0", 1, nullptr},  // stored as the integer 1 by the same affinity
      {"-1", 0, "-1"},
      {"x'01'", 0, "\x01"},
      {"0", 0, nullptr},
  };
  OpenTemplate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // The log is removed before each case, so Lines() returns only that case's line.
    fs::remove(DaemonLogPath + DaemonLogFileName);
    // The literal is spliced in as SQL, so integer, text, real and blob storage classes all reach
    // the reader; x'01' stores a one-byte blob.
    Exec(std::string("update \"System\" set \"DatabaseVersion\" = ") + c.literal + ";");
    EXPECT_EQ(TAppDB::SQLDatabaseVersion(), c.version);
    if (c.logged)
      EXPECT_EQ(Lines(), std::vector<std::string>{std::string("Database version '") + c.logged +
                                                  "' is not a version number, read as 0."});
    else
      EXPECT_EQ(Lines(), std::vector<std::string>{});
  }
  // In the desktop such a value ends the program as a missing version does.
  Exec("update \"System\" set \"DatabaseVersion\" = '1abc';");
  // The version read back, 0 here, goes through the same fatal path as a missing version.
  TAppDB::UpdateSQLDatabase(TAppDB::SQLDatabaseVersion());
  EXPECT_EQ(dialogs_->messages.back(), "Fatal Error\r\nNo database version found");
  EXPECT_EQ(halts, std::vector<int>{0});
}

TEST_F(AppDBTest, DisconnectTwiceAndCloseApplication) {
  OpenTemplate();
  TAppDB::disconnectSQLDatabase();
  // A second disconnect is harmless; after it, any read throws TAppDBError.
  TAppDB::disconnectSQLDatabase();
  EXPECT_FALSE(TAppDB::Connected());
  EXPECT_THROW(TAppDB::readLastJobID(), TAppDBError);

  TAppDB::connectToSQLDatabase();
  // CloseApplication closes the database and requests termination without calling the halt
  // handler.
  CloseApplication();
  EXPECT_FALSE(TAppDB::Connected());
  EXPECT_EQ(dialogs_->terminate_requests, 1);
  EXPECT_TRUE(halts.empty());
}

// ---- The System row ------------------------------------------------------------------------

TEST_F(AppDBTest, SystemSettersGuardsAndReaders) {
  OpenTemplate();
  TAppDB::SystemSetFormSize(800, 600);
  // Setters ignore a width or height that is not positive, so 0 and -1 leave 800×600 in place.
  TAppDB::SystemSetFormSize(0, 500);
  TAppDB::SystemSetFormSize(800, -1);
  EXPECT_EQ(TAppDB::SystemGetFormSize().Width, 800);
  EXPECT_EQ(TAppDB::SystemGetFormSize().Height, 600);
  // A negative width stored by someone else reads back as 0; the height is unaffected.
  Exec("update \"System\" set \"Width\" = -5;");
  EXPECT_EQ(TAppDB::SystemGetFormSize().Width, 0);
  EXPECT_EQ(TAppDB::SystemGetFormSize().Height, 600);

  TAppDB::SystemSetUserID("alice", "staff", "Alice O'Neil");
  // An empty user id rejects the whole call, so the group and full name from the first call stay
  // as well.
  TAppDB::SystemSetUserID("", "other", "Other");
  EXPECT_EQ(TAppDB::SystemGetUserID(), "alice");
  EXPECT_EQ(One("select \"DefaultGroup\" || '|' || \"FullName\" from \"System\""),
            "staff|Alice O'Neil");

  TAppDB::setLastJobID(7);
  // Only -1 is ignored; -2 is stored and read back. The schedule ID follows the same rule.
  TAppDB::setLastJobID(-1);
  EXPECT_EQ(TAppDB::readLastJobID(), 7);
  TAppDB::setLastJobID(-2);
  EXPECT_EQ(TAppDB::readLastJobID(), -2);
  TAppDB::setLastScheduleID(-1);
  TAppDB::setLastScheduleID(3);
  EXPECT_EQ(TAppDB::readLastScheduleID(), 3);

  // Single and double quotes survive the round trip unchanged.
  TAppDB::setDefaultTarget("/mnt/o'target \"x\"");
  EXPECT_EQ(TAppDB::readDefaultTarget(), "/mnt/o'target \"x\"");
  TAppDB::SystemSetDatabaseVersion(1);
  EXPECT_EQ(TAppDB::SQLDatabaseVersion(), 1);
}

TEST_F(AppDBTest, CurrentAndLastJobTimesAndFlags) {
  OpenTemplate();
  // The clock is moved to 16:42:00.125 local time; the start time is written from it with
  // milliseconds and a trailing Z.
  TAppDB::SetClock([] { return LocalTime(2026, 6, 3, 16, 42, 0, 125); });
  TAppDB::updateCurrentJob(true, 12, "/vm/a.vmx", TJobType::jtZip);
  TAppDB::updateCurrentJobProgress(40);
  TJobStatus s = TAppDB::readCurrentJob();
  EXPECT_TRUE(s.JobActive);
  EXPECT_EQ(s.JobArchiveID, 12);
  EXPECT_EQ(s.JobVmx, "/vm/a.vmx");
  EXPECT_EQ(s.JobStartTime, "2026-06-03T16:42:00.125Z");
  EXPECT_EQ(s.JobType, TJobType::jtZip);
  EXPECT_EQ(s.JobProgress, 40);
  EXPECT_FALSE(s.JobCancelled);
  // Active is stored as "Y" and jtZip as 6.
  EXPECT_EQ(One("select \"currentJobActive\" || \"currentJobType\" from \"System\""), "Y6");

  TAppDB::updateCurrentJob(false, 0, "", TJobType::jtUndefined);
  // An inactive job stores "N" and an empty start time.
  EXPECT_EQ(One("select \"currentJobActive\" || '|' || \"currentJobStartTime\" from \"System\""),
            "N|");

  // Flag columns other than the e-mail ones count only an exact "Y".
  Exec("update \"System\" set \"currentJobActive\" = 'y', \"currentJobCancelled\" = 'Y';");
  EXPECT_FALSE(TAppDB::readCurrentJob().JobActive);
  EXPECT_TRUE(TAppDB::readCurrentJob().JobCancelled);

  // The time is given by the caller here, not taken from the clock, and is written in the same
  // format with Z.
  TAppDB::updateLastBackupStatus(true, LocalTime(2025, 12, 31, 23, 59, 59, 7), "nightly");
  TLastJob last = TAppDB::readLastBackupStatus();
  EXPECT_TRUE(last.JobOK);
  EXPECT_EQ(last.JobTime, "2025-12-31T23:59:59.007Z");
  EXPECT_EQ(last.JobName, "nightly");
}

TEST_F(AppDBTest, EmailSettingsKeepThePasswordProtected) {
  OpenTemplate();
  TEmailSettingsItem e;
  e.senderName = "Tolbrin";
  e.senderAddress = "a@example.org";
  e.recipientName = "Ops";
  e.recipientAddress = "ops@example.org";
  e.smtpServer = "smtp.example.org";
  e.smtpServerPort = 587;
  e.smtpServerEncryption = TSmtpEncryption::smtpTLS;
  e.smtpLoginID = "login";
  e.smtpPassword = "s3cr'et pass";
  e.emailOnSuccess = true;
  e.emailSuccess = "ok";
  e.emailOnFail = false;
  e.emailFail = "fail";
  e.emailOnWarning = true;
  e.emailWarning = "warn";
  TAppDB::updateEmailSettings(e);

  std::string stored = One("select \"smtpPassword\" from \"System\"");
  // The stored value starts with "prot1:" and does not contain the clear text.
  EXPECT_EQ(stored.rfind("prot1:", 0), 0u) << stored;
  EXPECT_EQ(stored.find("s3cr"), std::string::npos);
  // Booleans are stored as Y/N and smtpTLS as 1.
  EXPECT_EQ(One("select \"emailOnSuccess\" || \"emailOnFail\" || \"smtpServerEncryption\" "
                "from \"System\""),
            "YN1");
  struct stat st {};
  // Storing the password creates a key file in the sandbox home that only its owner can read or
  // write (mode 0600).
  ASSERT_EQ(stat(Path("home/.config/tolbrin/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TEmailSettingsItem r = TAppDB::readEmailSettings();
  EXPECT_EQ(r.smtpPassword, "s3cr'et pass");
  EXPECT_EQ(r.smtpServerPort, 587);
  EXPECT_EQ(r.smtpServerEncryption, TSmtpEncryption::smtpTLS);
  EXPECT_EQ(r.smtpLoginID, "login");
  EXPECT_TRUE(r.emailOnSuccess);
  EXPECT_FALSE(r.emailOnFail);
  EXPECT_TRUE(r.emailOnWarning);
  EXPECT_EQ(r.emailWarning, "warn");

  // Clear text written before protection reads back unchanged.
  Exec("update \"System\" set \"smtpPassword\" = 'plain old';");
  EXPECT_EQ(TAppDB::readEmailSettings().smtpPassword, "plain old");

  // Another user's key opens nothing: the password reads empty, with a log line.
  TAppDB::updateEmailSettings(e);
  // Without the key, the password reads as empty and a log line is written; the read does not
  // create a new key.
  fs::remove(Path("home/.config/tolbrin/secret.key"));
  EXPECT_EQ(TAppDB::readEmailSettings().smtpPassword, "");
  EXPECT_EQ(Lines().back(), "Unable to read the protected SMTP password.");
  EXPECT_FALSE(fs::exists(Path("home/.config/tolbrin/secret.key"))) << "reading makes no key";
}

TEST_F(AppDBTest, EmailFlagsReadLoosely) {
  OpenTemplate();
  struct Case {
    const char* text;
    bool expected;
  };
  // The flag text is trimmed and compared case-insensitively against a single Y or T; whole words
  // such as "yes" and "true" count as false.
  const Case cases[] = {{" Y ", true},  {"T", true},     {"t", true}, {"y", true},
                        {"yes", false}, {"true", false}, {"", false}, {"N", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Exec(std::string("update \"System\" set \"emailOnFail\" = '") + c.text + "';");
    EXPECT_EQ(TAppDB::readEmailSettings().emailOnFail, c.expected);
  }
}

// ---- Machines, jobs, log ---------------------------------------------------------------------

TEST_F(AppDBTest, AddVirtualMachineNewAndRenewed) {
  OpenTemplate();
  // Quotes in the path check that it is bound as a value rather than pasted into the SQL.
  const std::string vmx = "/vms/O'Brien \"test\"/win.vmx";
  TAppDB::AddVirtualMachine("uuid-1", vmx, "Win", false, true);
  // The same vmx updates the name and shared flag of VMID 1; its UUID stays uuid-1.
  TAppDB::AddVirtualMachine("uuid-2", vmx, "Win renamed", true, true);
  // With the last argument false, nothing is added, renamed or logged for this call: only three
  // log lines appear.
  TAppDB::AddVirtualMachine("uuid-3", vmx, "ignored", false, false);
  // Path matching is case sensitive, so the upper-case path becomes a second machine, VMID 2.
  TAppDB::AddVirtualMachine("uuid-4", "/VMS/O'Brien \"test\"/win.vmx", "Upper", false, true);

  EXPECT_EQ(Column("select \"VMID\" || '|' || \"UUID.Bios\" || '|' || \"Name\" || '|' || "
                   "\"IsShared\" from \"VirtualMachines\" order by \"VMID\""),
            (std::vector<std::string>{"1|uuid-1|Win renamed|Y", "2|uuid-4|Upper|N"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Adding VM " + vmx + " to our database.",
                         "The VM " + vmx + " is already in our database, updating name.",
                         "Adding VM /VMS/O'Brien \"test\"/win.vmx to our database."}));

  EXPECT_EQ(TAppDB::VMIDforVirtualMachineVmx(vmx), 1);
  EXPECT_EQ(TAppDB::VMIDforVirtualMachineVmx("/nowhere.vmx"), -1);
  TVMRecord rec = TAppDB::VMRecordforID(1);
  EXPECT_EQ(rec.Vmx, vmx);
  EXPECT_TRUE(rec.IsShared);
  EXPECT_EQ(Lines().size(), 3u) << "a lookup that finds nothing by path logs nothing";
  // A failed lookup by ID logs a line, whereas a failed lookup by path just returns -1.
  EXPECT_EQ(TAppDB::VMRecordforID(9).VMID, -1);
  EXPECT_EQ(Lines().back(), "Unable to find ID for 9 in VMRecordforID");
}

TEST_F(AppDBTest, VMDetailListStopsAtTheFirstGap) {
  OpenTemplate();
  Exec(
      "insert into \"VirtualMachines\" (\"VMID\", \"Vmx\", \"IsShared\", \"Deleted\") values "
      "(1, '/a.vmx', 'Y', 'N'), (2, '/b.vmx', 'Y', 'Y'), (4, '/d.vmx', 'N', 'N');");
  TVMDetailList list = TAppDB::VMDetailList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Vmx, "/b.vmx");
  EXPECT_TRUE(list[1].Deleted);
  EXPECT_FALSE(list[0].IsShared);
  EXPECT_FALSE(list[1].IsShared);
}

TEST_F(AppDBTest, WriteLogOnlyForKnownMachines) {
  OpenTemplate();
  // An unknown vmx logs a line and adds no Log row.
  TAppDB::WriteLog("/unknown.vmx", 1, 2, 3, "text", true);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Unable to find ID for /unknown.vmx in WriteLog"});
  EXPECT_EQ(One("select count(*) from \"Log\""), "0");

  TAppDB::AddVirtualMachine("u", "/a.vmx", "A", false, true);
  TAppDB::WriteLog("/a.vmx", 1, 2, 3, "Backup done", true);
  TAppDB::WriteLog("/a.vmx", 4, 5, 6, "quiet", false);
  // The concatenation packs VMID 1, process 1, status 2 and level 3 into "1123"; the timestamp
  // comes from the fixed clock, without a Z.
  EXPECT_EQ(Column("select \"BackupDateTime\" || '|' || \"VMID\" || \"Process\" || \"Status\" || "
                   "\"Level\" || '|' || \"Description\" from \"Log\" order by rowid"),
            (std::vector<std::string>{"2026-01-15T12:00:00.000|1123|Backup done",
                                      "2026-01-15T12:00:00.000|1456|quiet"}));
  // Only the call with true copies its description into the daemon log: "quiet" never appears
  // there.
  EXPECT_EQ(Lines().back(), "Backup done");
}

TEST_F(AppDBTest, JobRowsAddReviveUpdateAndNotFound) {
  OpenTemplate();
  TAppDB::AddVMJob(3, 1, 10);
  // A second add for 3;1 is logged and keeps the row's machine, 10, rather than taking 11.
  TAppDB::AddVMJob(3, 1, 11);
  EXPECT_EQ(Lines().back(), "The Job 3;1 is already in our database, AddVMJob.");
  TAppDB::UpdateVMJobScheduledDate(3, 1, LocalTime(2026, 2, 1, 8, 30));
  TAppDB::UpdateVMJobBackupStart(3, 1, LocalTime(2026, 2, 1, 8, 31));
  TAppDB::UpdateVMJobBackupEnds(3, 1, LocalTime(2026, 2, 1, 9, 0), 2);
  TAppDB::UpdateVMJobRotation(3, 1, 5);
  TVMJobRecord j = TAppDB::VMJobRecordForJobSchedule(3, 1);
  EXPECT_EQ(j.VMID, 10);
  EXPECT_EQ(j.Rotation, 5);
  EXPECT_EQ(j.Scheduled, "2026-02-01T08:30:00.000");
  // ScheduledRan reads true once a backup start has been recorded after the scheduled date.
  EXPECT_TRUE(j.ScheduledRan);
  EXPECT_EQ(j.lastRun, "2026-02-01T08:31:00.000");
  EXPECT_EQ(j.lastRunFinished, "2026-02-01T09:00:00.000");
  EXPECT_EQ(j.lastRunStatus, 2);

  TAppDB::markVMJobDeleted(3, 1);
  EXPECT_TRUE(TAppDB::VMJobRecordForJobSchedule(3, 1).Deleted);
  TAppDB::AddVMJob(3, 1, 99);  // revives, keeps its machine
  j = TAppDB::VMJobRecordForJobSchedule(3, 1);
  EXPECT_FALSE(j.Deleted);
  // Reviving the row clears its scheduled date.
  EXPECT_EQ(j.Scheduled, "");
  EXPECT_EQ(j.VMID, 10);
  EXPECT_EQ(One("select count(*) from \"Jobs\""), "1");

  // For the unknown job 8;2, each updater logs a "not found" line naming its routine as written,
  // and the reader returns -1 IDs.
  TAppDB::UpdateVMJobBackupEnds(8, 2, LocalTime(2026, 1, 1, 0, 0), 0);
  TAppDB::UpdateVMJobScheduledDate(8, 2, LocalTime(2026, 1, 1, 0, 0));
  TAppDB::UpdateVMJobBackupStart(8, 2, LocalTime(2026, 1, 1, 0, 0));
  TAppDB::UpdateVMJobRotation(8, 2, 1);
  TAppDB::markVMJobDeleted(8, 2);
  TVMJobRecord none = TAppDB::VMJobRecordForJobSchedule(8, 2);
  EXPECT_EQ(none.JobID, -1);
  EXPECT_EQ(none.ScheduleID, -1);
  EXPECT_EQ(none.VMID, -1);
  auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 6, lines.end()),
            (std::vector<std::string>{
                "The Job 8;2 is not found in our database, UpdateVMJob.",
                "The Job 8;2 is not found in our database, UpdateVMJobScheduleStart.",
                "The Job 8;2 is not found in our database, UpdateVMJobBackupStart.",
                "The Job 8;2 is not found in our database, UpdateVMJobRotation.",
                "The Job 8;2 is not found in our database, markJobDeleted.",
                "The Job 8;2 is not found in our database, VMJobRecordForJobSchedule."}));
}

// ---- The work queue --------------------------------------------------------------------------

TEST_F(AppDBTest, AddVMJobToQueueRowsAndRefusals) {
  OpenTemplate();
  // An unknown vmx still logs the "Adding" line before it is refused; no queue row is written.
  TAppDB::AddVMJobToQueue("/none.vmx", 1, 5, 0, "", TJobType::jtZip, LocalTime(2026, 1, 15, 13, 0));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Adding Job 1 to queue for Archive 5 for /none.vmx",
                         "The VM \"/none.vmx\" is not found in our database, AddVMToQueue."}));

  TAppDB::AddVirtualMachine("u", "/a.vmx", "A", false, true);
  const TDateTime due = LocalTime(2026, 1, 16, 1, 2, 3, 4);
  // A zip with archive 0 is logged as scheduled, then refused: no row.
  TAppDB::AddVMJobToQueue("/a.vmx", 2, 0, 0, "", TJobType::jtZip, due);
  TAppDB::AddVMJobToQueue("/a.vmx", 3, 0, 0, "/target", TJobType::jtOnDemand, due);
  TAppDB::AddVMJobToQueue("/a.vmx", 4, 9, 6, " /restore ", TJobType::jtRestore, due);
  TAppDB::AddVMJobToQueue("/a.vmx", 5, 9, 6, "/t", TJobType::jtBackup, due);
  // An undefined type logs only the "Adding" line and stores no row.
  TAppDB::AddVMJobToQueue("/a.vmx", 6, 9, 6, "/t", TJobType::jtUndefined, due);
  auto lines = Lines();
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + 3, lines.end()),
      (std::vector<std::string>{
          "Adding Job 2 to queue for Archive 0 for /a.vmx", "Scheduled Job 2 for zipping.",
          "The VM \"/a.vmx\" cannot be zipped as an archiveID is missing, AddVMToQueue.",
          "Adding Job 3 to queue for Archive 0 for /a.vmx", "Scheduled Job 3 for on Demand Backup.",
          "Adding Job 4 to queue for Archive 9 for /a.vmx",
          "Scheduled Job 4 for restoring to /restore",
          "Adding Job 5 to queue for Archive 9 for /a.vmx", "Scheduled Job 5 for backup.",
          "Adding Job 6 to queue for Archive 9 for /a.vmx"}));
  // Only the backup row keeps job 5 and schedule 6; the on-demand and restore rows store 0 for
  // both. Only the restore row keeps archive 9, and the others store -1. The restore target is
  // stored untrimmed.
  EXPECT_EQ(Column("select \"DateTime\" || '|' || \"JobType\" || '|' || \"VMID\" || '|' || "
                   "\"JobID\" || '|' || \"ScheduleID\" || '|' || \"ArchiveID\" || '|' || "
                   "\"TargetPath\" from \"WorkQueue\" order by \"ID\""),
            (std::vector<std::string>{"2026-01-16T01:02:03.004|2|1|0|0|-1|/target",
                                      "2026-01-16T01:02:03.004|3|1|0|0|9| /restore ",
                                      "2026-01-16T01:02:03.004|1|1|5|6|-1|/t"}));

  // The due time must match exactly: the same time returns row 3, while 1 ms later returns -1 and
  // logs a line.
  EXPECT_EQ(TAppDB::FindVMJobinWorkQueue(1, 5, 6, TJobType::jtBackup, due), 3);
  EXPECT_EQ(
      TAppDB::FindVMJobinWorkQueue(1, 5, 6, TJobType::jtBackup, due + std::chrono::milliseconds(1)),
      -1);
  EXPECT_EQ(Lines().back(), "The VM 1 is not found in our work queue, adding.");
  EXPECT_EQ(TAppDB::WorkQueueRecordForID(2).sTargetPath, " /restore ");
  EXPECT_EQ(TAppDB::WorkQueueRecordForID(42).ID, -1);
  EXPECT_EQ(Lines().back(), "Unable to find ID for 42 in WorkQueueRecordForID");
  TAppDB::DeleteWorkQueueRecordByID(2);
  // Deleting an ID that is already gone logs a line instead of failing.
  TAppDB::DeleteWorkQueueRecordByID(2);
  EXPECT_EQ(Lines().back(),
            "Unable to delete record as could not find ID for 2 in DeleteWorkQueueRecordByID");
}

// Now is 2026-01-15 12:00:00.000; each case holds one queue row.
TEST_F(AppDBTest, HasJobQueuedAgeRules) {
  struct Case {
    const char* name;
    int type;
    const char* due;
    bool backups;
    bool found;
    bool kept;
    const char* line;  // "" for none
  };
  // Ages are compared in whole days. Backup: 31 days 23 hours counts as 31 and is kept, while 32
  // days is over 31 and is deleted. Delete task: 71 hours is 2 days and is kept, while 72 hours is
  // 3 and is deleted. Zip and type 0 are neither found nor deleted. With backups off, even a
  // 10-day-old backup is deleted, but an on-demand row written with Z is still found.
  const Case cases[] = {
      {"backup 40 days", 1, "2025-12-06T12:00:00.000", true, false, false,
       "Processing jobqueue found > 31 days old Backup task - will delete task 1"},
      {"backup 31 days 23 hours", 1, "2025-12-14T13:00:00.000", true, true, true,
       "Processing jobqueue found Backup task for 1"},
      {"backup 32 days", 1, "2025-12-14T12:00:00.000", true, false, false,
       "Processing jobqueue found > 31 days old Backup task - will delete task 1"},
      {"delete 72 hours", 4, "2026-01-12T12:00:00.000", true, false, false,
       "Processing jobqueue found > 2 days old Delete task - will delete task 1"},
      {"delete 71 hours", 4, "2026-01-12T13:00:00.000", true, true, true,
       "Processing jobqueue found Delete task for 1"},
      {"zip at the floor", 6, "1999-09-09T00:00:00.000", true, false, true, ""},
      {"zip one minute ahead", 6, "2026-01-15T12:01:00.000", true, false, true, ""},
      {"zip due right now", 6, "2026-01-15T12:00:00.000", true, false, true, ""},
      {"type 0", 0, "2026-01-15T11:00:00.000", true, false, true, ""},
      {"backup 10 days, backups on", 1, "2026-01-05T12:00:00.000", true, true, true,
       "Processing jobqueue found Backup task for 1"},
      {"backup 10 days, backups off", 1, "2026-01-05T12:00:00.000", false, false, false,
       "Processing jobqueue found old backup task - will delete task 1"},
      {"on demand, written with Z", 2, "2026-01-15T11:59:59.999Z", false, true, true,
       "Processing jobqueue found Backup task for 1"},
  };
  OpenTemplate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing sqlite_sequence restarts AUTOINCREMENT, so each case's row gets ID 1, matching
    // "task 1" in the expected lines.
    Exec("delete from \"WorkQueue\"; delete from sqlite_sequence;");
    Exec(std::string("insert into \"WorkQueue\" (\"DateTime\", \"JobType\") values ('") + c.due +
         "', " + std::to_string(c.type) + ");");
    size_t before = Lines().size();
    // The call returns the ID of the first due row, 1 here, or -1 when there is none.
    EXPECT_EQ(TAppDB::HasJobQueued(c.backups), c.found ? 1 : -1);
    EXPECT_EQ(One("select count(*) from \"WorkQueue\""), c.kept ? "1" : "0");
    auto lines = Lines();
    std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(added, std::string(c.line).empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{c.line});
  }
}

TEST_F(AppDBTest, HasJobQueuedWalksInOrderAndPurgesAfterwards) {
  OpenTemplate();
  EXPECT_EQ(TAppDB::HasJobQueued(true), -1);
  EXPECT_TRUE(Lines().empty()) << "an empty queue writes no line";

  Exec(
      "insert into \"WorkQueue\" (\"DateTime\", \"JobType\") values "
      "('2026-01-14T09:00:00.000', 3),"    // 1: due restore, found after the stale ones
      "('2025-11-01T00:00:00.000', 1),"    // 2: stale backup
      "('2026-01-01T00:00:00.000', 7),"    // 3: stale unzip
      "('2026-01-14T10:00:00.000', 4);");  // 4: due, behind the found row
  // Rows are walked in DateTime order: stale rows 2 and 3 are deleted, the due row 1 is returned,
  // and row 4 after it is left alone.
  EXPECT_EQ(TAppDB::HasJobQueued(true), 1);
  EXPECT_EQ(Column("select \"ID\" from \"WorkQueue\" order by \"ID\""),
            (std::vector<std::string>{"1", "4"}));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Processing jobqueue found > 31 days old Backup task - will delete task 2",
                         "Processing jobqueue found > 2 days old Unzip task - will delete task 3",
                         "Processing jobqueue found Restore task for 1"}));

  // A due row with a time that can't be read fails the whole call; nothing is deleted.
  Exec(
      "insert into \"WorkQueue\" (\"DateTime\", \"JobType\") values "
      "('2025-01-01T00:00:00.000', 1), ('15/01/2026 10:00', 2);");  // sorts first
  // '15/01/2026 10:00' sorts before every ISO date and cannot be parsed, so the call throws. The
  // stale 2025 backup is not deleted either, so deletions happen only after a complete walk.
  EXPECT_THROW(TAppDB::HasJobQueued(true), TAppDBError);
  EXPECT_EQ(One("select count(*) from \"WorkQueue\""), "4");
}

// ---- The shared-request row ------------------------------------------------------------------

TEST_F(AppDBTest, SharedVMRowIsOneSlot) {
  OpenTemplate();
  // With an empty SharedVM table, the read returns an empty status and an undefined task.
  EXPECT_EQ(TAppDB::ReadSharedVMData().Status, "");
  EXPECT_EQ(TAppDB::ReadSharedVMData().Task, TSharedVMTask::svmtUndefined);
  TSharedVMRecord r = TAppDB::EmptySharedVMData();
  r.Status = " Q ";
  // Blanks and line breaks around the texts are trimmed before storing.
  r.Vmx = "  /vm/it's.vmx\n";
  r.Task = TSharedVMTask::svmtStart;
  r.stdOut = "\tout ";
  r.ExitCode = 3;
  TAppDB::SetSharedVMData(r);
  r.Status = "A";
  // A second set rewrites the same row, so the table keeps one row.
  TAppDB::SetSharedVMData(r);
  EXPECT_EQ(One("select count(*) from \"SharedVM\""), "1");
  TSharedVMRecord back = TAppDB::ReadSharedVMData();
  EXPECT_EQ(back.Status, "A");
  EXPECT_EQ(back.Vmx, "/vm/it's.vmx");
  EXPECT_EQ(back.Task, TSharedVMTask::svmtStart);
  EXPECT_EQ(back.stdOut, "out");
  EXPECT_EQ(back.ExitCode, 3);
  EXPECT_EQ(One("select \"Status\" || '|' || \"Vmx\" || '|' || \"stdOut\" from \"SharedVM\""),
            "A|/vm/it's.vmx|out")
      << "stored trimmed";

  // Texts come back trimmed even when another writer stored blanks.
  Exec(
      "insert into \"SharedVM\" (\"Status\") values ('Z'); "
      "update \"SharedVM\" set \"Vmx\" = ' x ' where rowid = 1;");
  // Reads take the first row and trim its texts.
  EXPECT_EQ(TAppDB::ReadSharedVMData().Vmx, "x");
  r.Status = "Q";
  // The set writes only the first row; the added 'Z' row stays as it was.
  TAppDB::SetSharedVMData(r);
  EXPECT_EQ(Column("select \"Status\" from \"SharedVM\" order by rowid"),
            (std::vector<std::string>{"Q", "Z"}));
}

TEST_F(AppDBTest, SharedRequestNobodyAnswersTimesOut) {
  OpenTemplate();
  tolbrin::test::FakeSleeper sleeper;
  TAppDB::SetSharedRequestSleeper(&sleeper);
  // Nothing answers the start request, so the call returns the time-out text.
  EXPECT_EQ(Tvmrun::startVirtualMachine("/vm/a b.vmx", true, true),
            "Time out Starting vm request.");
  // The wait polls 1801 times at 500 ms, 1801 × 500 = 900500 ms in all, before giving up.
  EXPECT_EQ(sleeper.sleeps.size(), 1801u);
  EXPECT_EQ(sleeper.TotalMs(), 1801LL * 500);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Shared VM - Starting vm request",
                                               "Time out Starting vm request"}));
  // The request row keeps status Q, the vmx and task 6 as written; nothing clears it after the
  // time-out.
  EXPECT_EQ(One("select \"Status\" || '|' || \"Vmx\" || '|' || \"Task\" || '|' || "
                "\"stdOut\" || '|' || \"ExitCode\" from \"SharedVM\""),
            "Q|/vm/a b.vmx|6||0")
      << "the request row stays as written";
}

TEST_F(AppDBTest, SharedRequestEndsWhenTheRowChanges) {
  OpenTemplate();
  struct Case {
    const char* name;
    int answer_at;           // poll at which another process changes the row
    const char* row_update;  // what it writes
    std::string result;
    std::vector<std::string> extra_lines;
  };
  const Case cases[] = {
      {"answered",
       3,
       "update \"SharedVM\" set \"Status\" = 'A', \"stdOut\" = ' Total running VMs: 0 ', "
       "\"ExitCode\" = 2",
       "Total running VMs: 0",
       {"vmrun status A Error = 2"}},
      {"replaced by another request", 2, "update \"SharedVM\" set \"Vmx\" = '/other.vmx'", "", {}},
      {"answer for another task",
       1,
       "update \"SharedVM\" set \"Status\" = 'A', \"Task\" = 6, \"stdOut\" = 'x'",
       "",
       {}},
      {"answer in the last poll",
       1801,
       "update \"SharedVM\" set \"Status\" = 'A', \"stdOut\" = 'late'",
       "Time out List running VMs request.",
       {"Time out List running VMs request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolbrin::test::FakeSleeper sleeper;
    // The sleeper passes the poll count, and the row is changed during that poll so the read after
    // it sees the change.
    sleeper.on_sleep = [&](int n) {
      if (n == c.answer_at) Exec(c.row_update);
    };
    TAppDB::SetSharedRequestSleeper(&sleeper);
    size_t before = Lines().size();
    EXPECT_EQ(Tvmrun::ListRunningVirtualMachines(true), c.result);
    // The request ends right after the sleep in which the row changed. In the last case, a change
    // made during the 1801st sleep is never read, and the request times out.
    EXPECT_EQ(sleeper.sleeps.size(), static_cast<size_t>(c.answer_at));
    auto lines = Lines();
    std::vector<std::string> expected{"Shared VM - List running VMs request"};
    expected.insert(expected.end(), c.extra_lines.begin(), c.extra_lines.end());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              expected);
  }
  TAppDB::disconnectSQLDatabase();
  // Once the database is closed, SharedVmrunRequests() returns null.
  EXPECT_EQ(SharedVmrunRequests(), nullptr) << "no exchange without a database";
}

}  // namespace
