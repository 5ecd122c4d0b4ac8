// The job list over any file, then one change of it as the desktop makes them: switching a
// job's flag, removing a machine or adding one. The change reaches what it names and leaves
// every other job as it was; a refused change leaves the file as it was.
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/app_db.h"
#include "core/ini_store.h"
#include "core/jobs_reader.h"
#include "core/text_ascii.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

constexpr char kJobs[] = "jobs";

// One moment of the job file: its raw bytes, the parsed list and the raw lines of "jobs". Change,
// Remove and Add compare a snapshot taken before with one taken after.
struct Snapshot {
  std::string bytes;
  TRODorozaJobList list;
  std::vector<TIniEntry> jobs;  // the lines of section "jobs"
};

Snapshot Take() {
  // Every snapshot also checks the list's invariants: FileExists matches the disk, each key begins
  // with "job", its ID is JobNumber of that key, and each path is trimmed.
  Snapshot s;
  const std::string path = TRODorozaJobsReader::JobFilePath();
  s.bytes = fuzz::ReadFile(path);
  s.list = TRODorozaJobsReader::ReadJobs();
  TIniStore ini(path);
  if (ini.SectionExists(kJobs)) s.jobs = ini.ReadSectionValues(kJobs);
  FUZZ_CHECK(s.list.FileExists == fuzz::Exists(path), "FileExists");
  for (const TJobItem& j : s.list.Job) {
    FUZZ_CHECK(j.JobID.compare(0, 3, "job") == 0, "not a job key: " + j.JobID);
    FUZZ_CHECK(j.ID == TRODorozaJobsReader::JobNumber(j.JobID), "ID of " + j.JobID);
    FUZZ_CHECK(j.fileName == Trim(j.fileName), "untrimmed path of " + j.JobID);
  }
  return s;
}

// The value rule of the job list: enclosing double quotes removed (doubled ones read as one),
// then trimmed.
std::string JobValue(const std::string& value) {
  std::string v = value;
  // Quotes are stripped only when the value both starts and ends with one. Example: "a""b" in
  // quotes gives a"b, because a doubled quote skips its second half. A doubled quote just before
  // the closing quote is kept whole.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string inner;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      inner += v[i];
      if (v[i] == '"' && v[i + 1] == '"' && i + 2 < v.size()) ++i;
    }
    v = inner;
  }
  return Trim(v);
}

bool Same(const TJobItem& a, const TJobItem& b) {
  // Schedules must match in order, by ID and enabled flag.
  if (a.Scheduled.size() != b.Scheduled.size()) return false;
  for (size_t i = 0; i < a.Scheduled.size(); ++i)
    if (a.Scheduled[i].sScheduleID != b.Scheduled[i].sScheduleID ||
        a.Scheduled[i].bEnabled != b.Scheduled[i].bEnabled)
      return false;
  return a.fileName == b.fileName && a.FileExists == b.FileExists && a.ID == b.ID &&
         a.JobID == b.JobID && a.IsSelected == b.IsSelected && a.RunForeground == b.RunForeground;
}

bool SameLines(const std::vector<TIniEntry>& a, const std::vector<TIniEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
  return true;
}

// Jobs whose key is not `key` (their own section is another one), in order.
std::vector<TJobItem> Others(const TJobList& jobs, const std::string& key) {
  std::vector<TJobItem> out;
  for (const TJobItem& j : jobs)
    if (!SameTextAscii(j.JobID, key)) out.push_back(j);
  return out;
}

void CheckOthers(const TJobList& before, const TJobList& after, const std::string& key) {
  // The other jobs are compared in order, so reordering them also fails the check.
  const auto a = Others(before, key), b = Others(after, key);
  FUZZ_CHECK(a.size() == b.size(), "another job appeared or vanished besides " + key);
  for (size_t i = 0; i < a.size(); ++i) FUZZ_CHECK(Same(a[i], b[i]), "job " + a[i].JobID);
}

void Change(const Snapshot& before, const std::string& id, bool foreground, bool flag) {
  bool listed = false;
  // A job counts as listed when some key equals the id after both are trimmed and lowercased: "
  // JOB3\t" matches "job3".
  for (const TIniEntry& e : before.jobs)
    listed = listed || LowerCase(Trim(e.key)) == LowerCase(Trim(id));
  bool refused = false;
  // Only std::system_error counts as a refusal; any other exception escapes and ends the run.
  try {
    if (foreground)
      TRODorozaJobsReader::changeForegroundState(id, flag);
    else
      TRODorozaJobsReader::changeJobState(id, flag);
  } catch (const std::system_error&) {
    refused = true;
  }
  const Snapshot after = Take();
  if (!listed || refused) {
    FUZZ_CHECK(after.bytes == before.bytes, "file changed by a change of an unlisted job");
    return;
  }
  // Count and order must hold. Only the job whose JobID matches the trimmed id may differ, and
  // only in one flag: RunForeground for changeForegroundState, IsSelected for changeJobState.
  const TJobList &a = before.list.Job, &b = after.list.Job;
  FUZZ_CHECK(a.size() == b.size(), "job count changed");
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameTextAscii(a[i].JobID, Trim(id))) {
      FUZZ_CHECK(Same(a[i], b[i]), "untouched job " + a[i].JobID + " changed");
      continue;
    }
    TJobItem want = a[i];
    (foreground ? want.RunForeground : want.IsSelected) = flag;
    FUZZ_CHECK(Same(want, b[i]), "changed job " + a[i].JobID + " does not read back");
  }
}

void Remove(const Snapshot& before, const std::string& vmx) {
  int last = -1;
  // Keeps the index of the last line whose unquoted, trimmed value equals the trimmed path: if two
  // lines name it, only the later one is removed.
  for (size_t i = 0; i < before.jobs.size(); ++i)
    if (JobValue(before.jobs[i].value) == Trim(vmx)) last = static_cast<int>(i);
  bool refused = false;
  try {
    TRODorozaJobsReader::removeVMfromJobList(vmx);
  } catch (const std::system_error&) {
    refused = true;
  }
  const Snapshot after = Take();
  if (last < 0 || refused) {
    FUZZ_CHECK(after.bytes == before.bytes, "file changed by a refused or empty removal");
    return;
  }
  // The last line naming the machine goes, and only that line.
  std::vector<TIniEntry> want = before.jobs;
  const std::string key = want[static_cast<size_t>(last)].key;
  want.erase(want.begin() + last);
  FUZZ_CHECK(SameLines(want, after.jobs), "removal of " + key + " took other lines of \"jobs\"");
  CheckOthers(before.list.Job, after.list.Job, key);
}

void Add(const Snapshot& before, const std::string& vmx, int last_id) {
  // The stored last ID is set before the add, so the new job's number must come out above it.
  TAppDB::setLastJobID(last_id);
  bool listed = false;
  // A path already in the section must leave both the file and the stored last ID untouched.
  for (const TIniEntry& e : before.jobs) listed = listed || JobValue(e.value) == Trim(vmx);
  bool refused = false;
  try {
    TRODorozaJobsReader::addVMtoJobList(vmx);
  } catch (const std::system_error&) {
    refused = true;  // a path with a line break: the store takes no such value
  } catch (const std::overflow_error&) {
    refused = true;  // no job number left
  }
  const Snapshot after = Take();
  if (listed || refused) {
    FUZZ_CHECK(after.bytes == before.bytes, "file changed by a refused add");
    FUZZ_CHECK(TAppDB::readLastJobID() == last_id, "JobLastID changed by a refused add");
    return;
  }
  // Exactly one line is appended at the end, with every earlier line kept as it was and in order.
  FUZZ_CHECK(after.jobs.size() == before.jobs.size() + 1, "add wrote no single line");
  const TIniEntry& added = after.jobs.back();
  std::vector<TIniEntry> rest(after.jobs.begin(), after.jobs.end() - 1);
  FUZZ_CHECK(SameLines(before.jobs, rest), "add changed other lines of \"jobs\"");
  FUZZ_CHECK(added.value == Trim(vmx), "added path does not read back");
  const int number = TRODorozaJobsReader::JobNumber(added.key);
  // The new key must be spelled "job" plus the plain decimal number, with no leading zero or
  // blanks, and that number must exceed last_id.
  FUZZ_CHECK(added.key == "job" + std::to_string(number) && number > last_id, added.key);
  // The number must also exceed every existing job key whose digits parse after trimming, so a key
  // such as "job 7" counts as 7.
  for (const TIniEntry& e : before.jobs)
    if (StartsWithTextAscii(e.key, "job"))
      if (auto n = TiniReader::ParseInt32(Trim(e.key.substr(3))))
        FUZZ_CHECK(*n < number, "added " + added.key + " not above " + e.key);
  FUZZ_CHECK(TAppDB::readLastJobID() == number, "JobLastID not stored");
  FUZZ_CHECK(after.list.Job.size() == before.list.Job.size() + 1, "added job missing");
  const TJobItem& job = after.list.Job.back();
  // A new job is selected, runs in the foreground and has no schedule.
  FUZZ_CHECK(job.JobID == added.key && job.fileName == JobValue(Trim(vmx)) && job.IsSelected &&
                 job.RunForeground && job.Scheduled.empty(),
             "added job reads back wrong");
  CheckOthers(before.list.Job, after.list.Job, added.key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  // Four control bytes come first, then a length-prefixed field for the id or path.
  const std::uint8_t op = in.Byte(), pick = in.Byte(), flag = in.Byte(), last = in.Byte();
  const std::string field = in.Field();
  const std::string path = TRODorozaJobsReader::JobFilePath();
  // Removes any job file left by an earlier input; when bit 7 of op is clear, the rest of the
  // input is written as data/vmautorun.ini.
  std::remove(path.c_str());
  if (!(op & 0x80)) fuzz::WriteFile("data/vmautorun.ini", in.Rest());

  const Snapshot before = Take();
  const TJobList& jobs = before.list.Job;
  // Most changes name a listed job as the grid does; some a text of the input.
  const TJobItem* job = jobs.empty() || (pick & 1) ? nullptr : &jobs[(pick >> 3) % jobs.size()];
  switch (op & 3) {
    case 0:
    case 1: {
      std::string id = job ? job->JobID : field;
      // Bits 1 and 2 change the case and add blanks around the id; Change treats these as naming
      // the same job.
      if (pick & 2) id = UpperCase(id);
      if (pick & 4) id = " " + id + "\t";
      Change(before, id, (op & 3) == 1, flag & 1);
      break;
    }
    case 2:
      // With bit 1 set, a blank is put before the chosen job's path; Remove trims paths before
      // comparing.
      Remove(before, job ? ((pick & 2) ? " " + job->fileName : job->fileName) : field);
      break;
    case 3:
      // Add reads and writes the last job ID in the database, so it must be connected first.
      fuzz::ConnectDatabase();
      Add(before, job && (pick & 2) ? job->fileName : field,
          last < 250 ? last : 2147483647 - (255 - last));
      break;
  }
  return 0;
}
