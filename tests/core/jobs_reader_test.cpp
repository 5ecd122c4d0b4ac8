/*
 * Tests TRODorozaJobsReader on the job file vmautorun.ini in the sandbox data folder and its use
 * of the application database for job numbers. SetUp points the startup globals at sandbox
 * folders, copies the template database into the data folder and connects, so each test starts
 * with that database and no job file; TearDown disconnects before the sandbox's own teardown.
 * Tests write the job file directly, call the reader's static functions, then compare file text,
 * the parsed TJobItem list, database values and log lines.
 */
#include "core/jobs_reader.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/app_db.h"
#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::LogLines;

namespace {

class JobsReaderTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The globals are set before the database is set up and before any reader call, so both work
    // inside the sandbox.
    UserAppSupportPath = Path("data/");
    UserAppLogPath = Path("logs/");
    LogFileName = "TolbrinGUI.log";
    fs::create_directories(UserAppSupportPath);
    // Each test gets its own copy of the template database, so job numbers and triggers from one
    // test don't reach the next.
    fs::copy_file(TOLBRIN_TEMPLATE_DB, UserAppSupportPath + "tolbrin.db");
    TAppDB::initSQLDatabaseObject();
    TAppDB::connectToSQLDatabase();
  }
  void TearDown() override {
    TAppDB::disconnectSQLDatabase();
    Sandbox::TearDown();
  }
  // The path the reader is expected to use; ReadJobs reports it as Config once the file exists.
  std::string JobFile() const { return UserAppSupportPath + "vmautorun.ini"; }
  std::string WriteJobs(const std::string& text) { return WriteFile("data/vmautorun.ini", text); }
  std::string Jobs() const { return ReadFile(JobFile()); }
  std::vector<std::string> Lines() {
    auto l = LogLines(UserAppLogPath + LogFileName);
    // A new log begins with a header line; dropping it leaves only what the reader logged.
    if (!l.empty() && l.front() == "Creating new log...") l.erase(l.begin());
    return l;
  }
};

TEST_F(JobsReaderTest, JobNumbersOfKeys) {
  // Only a lowercase "job" prefix counts; the rest is read as an int: "job-3" gives -3, an empty
  // or blank rest gives -1, text that is no number or overflows gives -2, while "job2147483647"
  // still fits.
  const std::pair<const char*, int> cases[] = {
      {"job1", 1},
      {"job12", 12},
      {"job 12", 12},
      {"job-3", -3},
      {"job", -1},
      {"job  ", -1},
      {"Job2", -1},
      {"JOB2", -1},
      {"notes", -1},
      {"jo", -1},
      {"jobX", -2},
      {"job1a", -2},
      {"job1 2", -2},
      {"job99999999999", -2},
      {"job2147483647", 2147483647},
  };
  for (const auto& [key, number] : cases)
    EXPECT_EQ(TRODorozaJobsReader::JobNumber(key), number) << key;
}

TEST_F(JobsReaderTest, NoFileAndNoJobsSection) {
  TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
  EXPECT_FALSE(list.FileExists);
  EXPECT_EQ(list.Config, "");
  EXPECT_TRUE(list.Job.empty());
  EXPECT_FALSE(TRODorozaJobsReader::JobFileExists());
  EXPECT_FALSE(TRODorozaJobsReader::EmptyJobList().FileExists);

  // A file with no [jobs] section exists and sets Config, yet yields no jobs.
  WriteJobs("[job1]\nIsSelected=true\n");
  list = TRODorozaJobsReader::ReadJobs();
  EXPECT_TRUE(list.FileExists);
  EXPECT_EQ(list.Config, JobFile());
  EXPECT_EQ(list.Encoding, "");
  EXPECT_TRUE(list.Job.empty());
  EXPECT_TRUE(TRODorozaJobsReader::JobFileExists());
}

TEST_F(JobsReaderTest, ReadJobsKeysValuesAndFlags) {
  // The file name holds a space, an apostrophe and a non-ASCII letter, and must come back
  // unchanged.
  std::string vmx = WriteFile("vms/Win 10/Wïn's.vmx", "x");
  fs::create_symlink(vmx, Path("vms/link.vmx"));
  // [JOBS] is matched in any case. Keys are taken when they start with lowercase job whatever
  // JobNumber gives, so "job" (-1) and "jobX" (-2) are jobs while Job2 and notes are left out.
  WriteJobs(
      "[JOBS]\r\n"
      "job1=" +
      vmx +
      "\r\n"
      "job=\"" +
      Path("vms/link.vmx") +
      "\"\r\n"
      "jobX=  \" /missing/a \"\"b\"\".vmx \"  \r\n"
      "Job2=/skipped.vmx\r\n"
      "job 5=/five.vmx\r\n"
      "notes=/notes.vmx\r\n"
      "[job1]\r\n"
      "IsSelected=TRUE\r\n"
      "RunForeground= yes \r\n"
      "schedule1=on\r\n"
      "Schedule2=true\r\n"
      "scheduleX=\"true\"\r\n"
      "[JOB]\r\n"
      "IsSelected=On\r\n"
      "RunForeground=1\r\n"
      "[jobx]\r\n"
      "IsSelected=y\r\n"
      "RunForeground=\r\n");
  TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
  ASSERT_EQ(list.Job.size(), 4u);
  const TJobItem& a = list.Job[0];
  EXPECT_EQ(a.JobID, "job1");
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(a.fileName, vmx);
  EXPECT_TRUE(a.FileExists);
  EXPECT_TRUE(a.IsSelected);
  EXPECT_TRUE(a.RunForeground);
  // schedule1 and scheduleX are read, Schedule2 is not; "on" and a quoted "true" both count as
  // enabled.
  ASSERT_EQ(a.Scheduled.size(), 2u);
  EXPECT_EQ(a.Scheduled[0].sScheduleID, "schedule1");
  EXPECT_TRUE(a.Scheduled[0].bEnabled);
  EXPECT_EQ(a.Scheduled[1].sScheduleID, "scheduleX");
  EXPECT_TRUE(a.Scheduled[1].bEnabled);

  const TJobItem& b = list.Job[1];
  EXPECT_EQ(b.ID, -1);
  EXPECT_EQ(b.fileName, Path("vms/link.vmx")) << "quotes removed";
  EXPECT_TRUE(b.FileExists) << "a link counts as its target";
  EXPECT_TRUE(b.IsSelected);
  // RunForeground=1 reads as false, while " yes " and TRUE read as true.
  EXPECT_FALSE(b.RunForeground);

  const TJobItem& c = list.Job[2];
  EXPECT_EQ(c.JobID, "jobX");
  EXPECT_EQ(c.ID, -2);
  // Outer spaces and quotes go, including the spaces just inside the quotes, and each doubled
  // quote inside becomes one.
  EXPECT_EQ(c.fileName, "/missing/a \"b\".vmx");
  EXPECT_FALSE(c.FileExists);
  EXPECT_FALSE(c.IsSelected);
  // [jobx] is found for key jobX in any case, but "y" and an empty value are not true.
  EXPECT_FALSE(c.RunForeground);

  const TJobItem& d = list.Job[3];
  EXPECT_EQ(d.JobID, "job 5");
  EXPECT_EQ(d.ID, 5);
  EXPECT_FALSE(d.IsSelected) << "no section of its own";
  EXPECT_FALSE(d.RunForeground);
  EXPECT_TRUE(d.Scheduled.empty());
}

// A job's flags read as key lookups read them: the name in any letter case, the first line of
// a name and the first section of a name count.
TEST_F(JobsReaderTest, FlagsFollowTheKeyLookup) {
  WriteJobs(
      "[jobs]\njob1=/a.vmx\njob2=/b.vmx\n"
      "[job1]\nisselected=false\nIsSelected=true\nRUNFOREGROUND=true\nRunForeground=false\n"
      "[job2]\nIsSelected=true\n[JOB2]\nRunForeground=true\n");
  TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
  ASSERT_EQ(list.Job.size(), 2u);
  // The first line of each name counts: isselected=false wins over IsSelected=true, and
  // RUNFOREGROUND=true over the later false.
  EXPECT_FALSE(list.Job[0].IsSelected);
  EXPECT_TRUE(list.Job[0].RunForeground);
  EXPECT_TRUE(list.Job[1].IsSelected);
  EXPECT_FALSE(list.Job[1].RunForeground) << "a second section of the name is not read";
}

// Jobs next to each other in one folder are looked up from that folder held open: every kind
// of path must read as a status call of the whole path reads it.
TEST_F(JobsReaderTest, FileExistsAsTheWholePathsStatusSaysForEveryKindOfPath) {
  // Paths cover folders, links to files and folders, a dangling link, a pipe, a file used as a
  // folder, "..", ".", double slashes, a trailing slash, an unreadable folder, missing folders and
  // relative names.
  WriteFile("vms/a/a.vmx", "x");
  WriteFile("vms/b/b.vmx", "x");
  WriteFile("vms/file", "x");
  WriteFile("vms/locked/l/l.vmx", "x");
  WriteFile("other/o/o.vmx", "x");
  fs::create_directories(Path("vms/dir/dir.vmx"));
  fs::create_directories(Path("vms/c"));
  fs::create_symlink(Path("vms/a/a.vmx"), Path("vms/c/link.vmx"));
  fs::create_symlink(Path("vms/nowhere.vmx"), Path("vms/c/dangling.vmx"));
  fs::create_directory_symlink(Path("vms/a"), Path("vms/linked"));
  fs::create_directory_symlink(Path("vms"), Path("vmslink"));
  ASSERT_EQ(mkfifo(Path("vms/c/pipe.vmx").c_str(), 0600), 0);
  // With no permissions on the folder, lookups inside it fail for the reader and for fs::status
  // alike.
  fs::permissions(Path("vms/locked"), fs::perms::none);
  const std::vector<std::string> paths = {Path("vms/a/a.vmx"),
                                          Path("vms/b/b.vmx"),
                                          Path("vms/dir/dir.vmx"),
                                          Path("vms/c/missing.vmx"),
                                          Path("vms/c/link.vmx"),
                                          Path("vms/c/dangling.vmx"),
                                          Path("vms/c/pipe.vmx"),
                                          Path("vms/file/x.vmx"),
                                          Path("vms/a/../b/b.vmx"),
                                          Path("vms/linked/a.vmx"),
                                          Path("vms/a/a.vmx/"),
                                          Path("vms/locked/l/l.vmx"),
                                          Path("vms/locked/l.vmx"),
                                          Path("other/o/o.vmx"),
                                          Path("vmslink/a/a.vmx"),
                                          Path("vmslink/b/b.vmx"),
                                          Path("vmslink/x/x.vmx"),
                                          Path("nofolder/n/n.vmx"),
                                          Path("nofolder/m/m.vmx"),
                                          Path("vms/a/a.vmx"),
                                          "a/a.vmx",
                                          "/a.vmx",
                                          Path("vms//a//a.vmx"),
                                          Path("vms/a/./a.vmx")};
  std::string text = "[jobs]\n";
  for (size_t i = 0; i < paths.size(); ++i)
    text += "job" + std::to_string(i + 1) + "=" + paths[i] + "\n";
  WriteJobs(text);
  TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
  std::vector<bool> whole;
  for (const std::string& p : paths) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // The expectation is fs::status, which follows links: the path must exist and not be a
    // directory.
    whole.push_back(fs::exists(st) && !fs::is_directory(st));
  }
  // Permissions are restored only after both the reader and the expectations have seen the locked
  // folder.
  fs::permissions(Path("vms/locked"), fs::perms::owner_all);
  ASSERT_EQ(list.Job.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(list.Job[i].FileExists, whole[i]) << paths[i];
  EXPECT_TRUE(list.Job[0].FileExists);
  EXPECT_TRUE(list.Job[4].FileExists) << "a link counts as its target";
  EXPECT_FALSE(list.Job[2].FileExists) << "a folder is no file";
  EXPECT_FALSE(list.Job[5].FileExists) << "a dangling link";
}

TEST_F(JobsReaderTest, AddTakesTheNextNumberAndStoresIt) {
  // With the stored last number at 7, the next add must take job8 and store 8.
  TAppDB::setLastJobID(7);
  const std::string vmx = "/vms/O'Brien \"x\"/Ubüntu.vmx";
  TRODorozaJobsReader::addVMtoJobList(vmx);
  EXPECT_EQ(TAppDB::readLastJobID(), 8);
  TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
  ASSERT_EQ(list.Job.size(), 1u);
  EXPECT_EQ(list.Job[0].JobID, "job8");
  EXPECT_EQ(list.Job[0].fileName, vmx);
  EXPECT_TRUE(list.Job[0].IsSelected);
  EXPECT_TRUE(list.Job[0].RunForeground);
  // A new file gets [jobs] with the key, then a blank line and the job's own section with both
  // flags true.
  EXPECT_EQ(Jobs(), "[jobs]\njob8=" + vmx + "\n\n[job8]\nIsSelected=true\nRunForeground=true\n");

  // Listed already (after trimming, or written in quotes): nothing written, number kept.
  WriteJobs("; kept\r\n[jobs]\r\njob8=\" " + vmx + "\"\r\n");
  const std::string before = Jobs();
  TRODorozaJobsReader::addVMtoJobList("  " + vmx + " ");
  EXPECT_EQ(Jobs(), before);
  EXPECT_EQ(TAppDB::readLastJobID(), 8);

  // Another letter case is another path.
  TRODorozaJobsReader::addVMtoJobList("/VMS/O'Brien \"x\"/Ubüntu.vmx");
  EXPECT_EQ(TAppDB::readLastJobID(), 9);
  // Each add logs the path as passed, untrimmed, even the one that wrote nothing.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Adding job " + vmx, "Adding job   " + vmx + " ",
                                               "Adding job /VMS/O'Brien \"x\"/Ubüntu.vmx"}));
  EXPECT_EQ(Jobs().rfind("; kept\r\n[jobs]\r\n", 0), 0u) << "other lines survive";
}

TEST_F(JobsReaderTest, AddNeverTakesAnExistingJobsKey) {
  struct Case {
    const char* name;
    int last_id;
    const char* file;
    const char* new_key;
  };
  // The new key is one past the highest of the stored number and every job number already in the
  // file, keys in other case and leftover sections included: job1 and job3 with 0 stored give
  // job4, stored 10 gives job11.
  const Case cases[] = {
      {"database replaced by its template", 0, "[jobs]\njob1=/a.vmx\njob3=/b.vmx\n", "job4"},
      {"key in other letter case", 2, "[jobs]\nJob5=/a.vmx\n", "job6"},
      {"leftover section of a removed job", 0, "[jobs]\njob1=/a.vmx\n[job2]\nIsSelected=false\n",
       "job3"},
      {"database ahead of the file", 10, "[jobs]\njob1=/a.vmx\n", "job11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TAppDB::setLastJobID(c.last_id);
    WriteJobs(c.file);
    TRODorozaJobsReader::addVMtoJobList("/new.vmx");
    TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
    ASSERT_FALSE(list.Job.empty());
    EXPECT_EQ(list.Job.back().JobID, c.new_key);
    EXPECT_EQ(list.Job.back().fileName, "/new.vmx");
    // Takes the first job line after the seven characters of "[jobs]\n", to check the add did not
    // overwrite it.
    const std::string first_line =
        std::string(c.file).substr(7, std::string(c.file).find('\n', 7) - 7);
    EXPECT_NE(Jobs().find("\n" + first_line + "\n"), std::string::npos)
        << "the old job keeps its line";
    // The database ends up holding the number of the key just written, e.g. 4 for job4.
    EXPECT_EQ(TAppDB::readLastJobID(), std::stoi(std::string(c.new_key).substr(3)));
  }
}

TEST_F(JobsReaderTest, AddWithoutADatabaseWritesNothing) {
  WriteJobs("[jobs]\njob1=/a.vmx\n");
  TAppDB::disconnectSQLDatabase();
  // With no database the number can't be taken, so the call throws before touching the file.
  EXPECT_THROW(TRODorozaJobsReader::addVMtoJobList("/b.vmx"), TAppDBError);
  EXPECT_EQ(Jobs(), "[jobs]\njob1=/a.vmx\n");
}

// The job, its number and what the caller stores with it go together: when a part after the
// job's write fails, the file is put back byte for byte (or removed when it was new) and the
// database keeps nothing.
TEST_F(JobsReaderTest, AFailedAddLeavesNoJobBehind) {
  // Installs, over a separate connection, a trigger that aborts updates of System or inserts into
  // any other named table with a disk-full message.
  auto refuse = [&](const char* table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(TAppDB::DatabasePath().c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("create trigger refuse before ") +
                            (std::string(table) == "System" ? "update" : "insert") + " on \"" +
                            table +
                            "\" begin select raise(abort, 'database or disk is full'); end;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  // The caller's part of the add: a virtual machine row stored after the job.
  auto row = [] { TAppDB::AddVirtualMachine("u", "/b.vmx", "b", false, true); };
  const std::string kept = "; mine\r\n[jobs]\r\njob1=/a.vmx\r\n[job1]\r\nIsSelected=true\r\n";
  TAppDB::setLastJobID(1);

  // The job number can't be stored: no job, also in a file that did not exist.
  refuse("System");
  // The number can't be stored; the job file did not exist before and must not exist after.
  EXPECT_THROW(TRODorozaJobsReader::addVMtoJobList("/b.vmx"), TAppDBError);
  EXPECT_FALSE(fs::exists(JobFile()));
  WriteJobs(kept);
  // A mode other than the default, to check that putting the file back keeps it.
  chmod(JobFile().c_str(), 0640);
  EXPECT_THROW(TRODorozaJobsReader::addVMtoJobList("/b.vmx"), TAppDBError);
  EXPECT_EQ(Jobs(), kept);
  EXPECT_EQ(fs::status(JobFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // The caller's row can't be stored: no job, and the number stays.
  TAppDB::disconnectSQLDatabase();
  // A fresh template copy drops the System trigger before the next case.
  fs::copy_file(TOLBRIN_TEMPLATE_DB, UserAppSupportPath + "tolbrin.db",
                fs::copy_options::overwrite_existing);
  TAppDB::connectToSQLDatabase();
  TAppDB::setLastJobID(1);
  refuse("VirtualMachines");
  try {
    // The callback's insert fails, so the written job is taken out again and the stored number
    // stays at 1.
    TRODorozaJobsReader::addVMtoJobList("/b.vmx", row);
    ADD_FAILURE() << "no error";
  } catch (const TAppDBError& e) {
    EXPECT_NE(std::string(e.what()).find("database or disk is full"), std::string::npos);
  }
  EXPECT_EQ(Jobs(), kept);
  EXPECT_EQ(TAppDB::readLastJobID(), 1);
  // A listed path writes no job; its row fails alone.
  EXPECT_THROW(TRODorozaJobsReader::addVMtoJobList("/a.vmx", row), TAppDBError);
  EXPECT_EQ(Jobs(), kept);
  EXPECT_TRUE(Lines().empty()) << "nothing was added";

  // When the file can't even be put back, the error says the job stayed.
  try {
    // Replacing the file with a directory inside the callback makes putting the file back fail
    // after the row fails.
    TRODorozaJobsReader::addVMtoJobList("/b.vmx", [&] {
      fs::remove(JobFile());
      fs::create_directory(JobFile());
      row();
    });
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(
        std::string(e.what()).find("the job of /b.vmx could not be taken back out of " + JobFile()),
        std::string::npos)
        << e.what();
  }
  // Even when the file can't be put back, the stored number is unchanged.
  EXPECT_EQ(TAppDB::readLastJobID(), 1);
}

// With every part stored, the row is there with the job.
TEST_F(JobsReaderTest, AddStoresTheCallersRowWithTheJob) {
  TRODorozaJobsReader::addVMtoJobList(
      "/b.vmx", [] { TAppDB::AddVirtualMachine("u", "/b.vmx", "b", false, true); });
  EXPECT_EQ(TRODorozaJobsReader::ReadJobs().Job.size(), 1u);
  EXPECT_GT(TAppDB::VMIDforVirtualMachineVmx("/b.vmx"), 0);
  // The first add on the template database takes number 1.
  EXPECT_EQ(TAppDB::readLastJobID(), 1);
}

TEST_F(JobsReaderTest, RemoveTakesTheLaterOfTwoListings) {
  WriteJobs(
      "[jobs]\n"
      "job1=/a.vmx\n"
      "job2=/b.vmx\n"
      "job3= /a.vmx\n"
      "[job1]\nIsSelected=true\n"
      "[job3]\nIsSelected=false\n"
      "; note\n"
      "[other]\nx=1\n");
  // " /a.vmx " matches both job1 and job3 after trimming; job3, the later one, goes with its
  // section and the comment line inside it.
  TRODorozaJobsReader::removeVMfromJobList(" /a.vmx ");
  EXPECT_EQ(Jobs(),
            "[jobs]\n"
            "job1=/a.vmx\n"
            "job2=/b.vmx\n"
            "[job1]\nIsSelected=true\n"
            "[other]\nx=1\n");
  TRODorozaJobsReader::removeVMfromJobList("/not-listed.vmx");
  // 66 bytes is the text left by the first removal, so removing an unlisted path changes nothing.
  EXPECT_EQ(Jobs().size(), 66u);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"Removing job  /a.vmx ", "Removing job /not-listed.vmx"}));
}

// A key listed twice (the store matches names in any letter case): the line whose value matched
// goes, never the other job's line of the same name.
TEST_F(JobsReaderTest, RemoveTakesTheMatchedLineOfAKeyListedTwice) {
  // Each case keeps the lines whose value did not match and removes only the matched one, in the
  // last case the later of the two /a.vmx lines.
  const struct {
    const char* jobs;
    const char* remove;
    const char* left;
  } cases[] = {
      {"job1=/a.vmx\njob1=/b.vmx\n", "/b.vmx", "job1=/a.vmx\n"},
      {"job1=/a.vmx\njob1=/b.vmx\n", "/a.vmx", "job1=/b.vmx\n"},
      {"job1=/a.vmx\nJOB1=/b.vmx\njob2=/c.vmx\n", "/b.vmx", "job1=/a.vmx\njob2=/c.vmx\n"},
      {"job1=/a.vmx\njob1=/b.vmx\njob1=/a.vmx\n", "/a.vmx", "job1=/a.vmx\njob1=/b.vmx\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.jobs) + " - " + c.remove);
    WriteJobs(std::string("[jobs]\n") + c.jobs + "[other]\nx=1\n");
    TRODorozaJobsReader::removeVMfromJobList(c.remove);
    EXPECT_EQ(Jobs(), std::string("[jobs]\n") + c.left + "[other]\nx=1\n");
  }
}

// A key listed twice shares one section: it holds the other line's flags until the key's last
// line goes.
TEST_F(JobsReaderTest, RemoveKeepsTheSectionWhileAnotherLineUsesItsKey) {
  WriteJobs(
      "[jobs]\njob1=/a.vmx\njob2=/b.vmx\nJOB1=/c.vmx\n[job1]\nIsSelected=true\n"
      "RunForeground=true\n[job2]\nIsSelected=true\n");
  // JOB1 goes but job1 is still listed, so [job1] and its flags stay.
  TRODorozaJobsReader::removeVMfromJobList("/c.vmx");
  EXPECT_EQ(Jobs(),
            "[jobs]\njob1=/a.vmx\njob2=/b.vmx\n[job1]\nIsSelected=true\n"
            "RunForeground=true\n[job2]\nIsSelected=true\n");
  TRODorozaJobList list = TRODorozaJobsReader::ReadJobs();
  ASSERT_EQ(list.Job.size(), 2u);
  EXPECT_TRUE(list.Job[0].IsSelected) << "A stays selected: the service still starts it";
  EXPECT_TRUE(list.Job[0].RunForeground);

  // The key's last line takes the section with it.
  TRODorozaJobsReader::removeVMfromJobList("/a.vmx");
  EXPECT_EQ(Jobs(), "[jobs]\njob2=/b.vmx\n[job2]\nIsSelected=true\n");
}

// The key "jobs" is a job whose own section would be the list itself: removing it leaves the
// other jobs.
TEST_F(JobsReaderTest, RemoveOfAJobNamedJobsKeepsTheList) {
  WriteJobs("[jobs]\nJobs=/j.vmx\njob1=/a.vmx\n[job1]\nIsSelected=true\n");
  // The key's own section would be [jobs] itself in any case; only the key's line goes.
  TRODorozaJobsReader::removeVMfromJobList("/j.vmx");
  EXPECT_EQ(Jobs(), "[jobs]\njob1=/a.vmx\n[job1]\nIsSelected=true\n");
}

TEST_F(JobsReaderTest, ChangeOperationsMatchKeysLooselyAndLogNothing) {
  WriteJobs("[jobs]\njob1=/a.vmx\njob2=/b.vmx\n[job1]\nIsSelected=true\nRunForeground=true\n");
  // " JOB1 " is trimmed and matched in any case, so it changes job1's section.
  TRODorozaJobsReader::changeJobState(" JOB1 ", false);
  TRODorozaJobsReader::changeForegroundState("job1", false);
  // job2 has no section yet; the change adds it at the end after a blank line.
  TRODorozaJobsReader::changeJobState("job2", true);
  EXPECT_EQ(Jobs(),
            "[jobs]\njob1=/a.vmx\njob2=/b.vmx\n[job1]\nIsSelected=false\nRunForeground=false\n"
            "\n[job2]\nIsSelected=true\n");
  const std::string before = Jobs();
  // job3 is not listed and "jobs" is no job, so neither call writes.
  TRODorozaJobsReader::changeJobState("job3", true);
  TRODorozaJobsReader::changeForegroundState("jobs", true);
  EXPECT_EQ(Jobs(), before);
  EXPECT_TRUE(Lines().empty());

  fs::remove(JobFile());
  // Without a job file a change writes nothing.
  TRODorozaJobsReader::changeJobState("job1", true);
  EXPECT_FALSE(fs::exists(JobFile())) << "no file is created by a change";
}

}  // namespace
