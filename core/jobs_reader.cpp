#include "core/jobs_reader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "core/app_db.h"
#include "core/ini_store.h"
#include "core/log_writer.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "platform/file_read.h"
#include "platform/files.h"

namespace tolbrin {

namespace {

constexpr char kJobs[] = "jobs";

// "true", "yes" and "on" (any case, blanks around) are true; anything else is false.
bool JobBool(std::string_view text) {
  const std::string_view t = TrimView(text);
  return SameTextAscii(t, "true") || SameTextAscii(t, "yes") || SameTextAscii(t, "on");
}

const char* BoolText(bool b) {
  return b ? "true" : "false";
}

// A value enclosed in double quotes loses them (a doubled quote inside reads as one); then
// blanks are trimmed.
std::string JobValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    std::string inner;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      inner += v[i];
      if (v[i] == '"' && i + 2 < v.size() && v[i + 1] == '"') ++i;
    }
    return Trim(inner);
  }
  return Trim(v);
}

bool StartsWithJob(std::string_view key) {
  return key.substr(0, 3) == "job";
}

// One status call: ReadJobs asks this for every job, so it goes straight to stat (links
// followed) without building a std::filesystem path. A file too large for the status record
// still exists, as std::filesystem would say.
bool FileThere(const std::string& path) {
  if (path.empty()) return false;
  const platform::PathStatus st = platform::StatPath(path);
  if (st.error != 0) return st.error == EOVERFLOW;
  return !st.folder;
}

// The last line of "jobs" whose value is the path: its key (empty when none) and which line of
// that key it is, as a file edited by hand may repeat a key.
struct Listed {
  std::string key;
  size_t nth = 0;
};

Listed ListedKey(const std::vector<TIniEntry>& lines, const std::string& sVmx) {
  const std::string wanted = TiniReader::Trim(sVmx);
  size_t last = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (JobValue(lines[i].value) == wanted) last = i;
  Listed found;
  if (last == lines.size()) return found;
  found.key = lines[last].key;
  for (size_t j = 0; j < last; ++j) found.nth += SameTextAscii(lines[j].key, found.key);
  return found;
}

bool IsListed(const std::vector<TIniEntry>& lines, const std::string& sVmx) {
  const std::string wanted = TiniReader::Trim(sVmx);
  for (const TIniEntry& e : lines)
    if (JobValue(e.value) == wanted) return true;
  return false;
}

void ChangeFlag(const std::string& sJobID, const char* key, bool value) {
  TIniStore ini(TRODorozaJobsReader::JobFilePath());
  const std::string wanted = TiniReader::LowerCase(TiniReader::Trim(sJobID));
  for (const std::string& k : ini.ReadSection(kJobs)) {
    if (TiniReader::LowerCase(TiniReader::Trim(k)) == wanted) {
      // The section name without blanks around it: the same section, and a name the store takes.
      ini.WriteString(TiniReader::Trim(sJobID), key, BoolText(value));
      return;
    }
  }
}

// The job list's file as it was before a change, to put back when the change can't be
// completed.
struct FileBefore {
  bool existed = false;
  std::string bytes;
  unsigned mode = 0644;
};

FileBefore TakeFile(const TIniStore& ini) {
  FileBefore before;
  if (!ini.FileExists()) return before;
  std::optional<std::string> bytes = platform::ReadWholeFile(ini.Path(), kMaxTextFileBytes);
  if (!bytes)
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "Unable to read " + ini.Path());
  before.existed = true;
  before.bytes = std::move(*bytes);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(ini.Path(), ec);
  if (!ec) before.mode = static_cast<unsigned>(st.permissions()) & 0777;
  return before;
}

// Puts the file back; when even that fails, the error says that the job stayed.
void PutBack(const FileBefore& before, const std::string& path, const std::string& sVmx,
             const std::string& why) {
  errno = 0;
  const bool back = before.existed ? platform::WriteFileAtomic(path, before.bytes, before.mode)
                                   : platform::RemoveNoFollow(path);
  if (back) return;
  const int err = errno ? errno : EIO;
  LogMessage("Unable to take the job of " + sVmx + " back out of " + path + ": " +
             std::strerror(err));
  throw std::system_error(err, std::generic_category(),
                          why + "; the job of " + sVmx + " could not be taken back out of " + path);
}

}  // namespace

std::string TRODorozaJobsReader::JobFilePath() {
  return UserAppSupportPath + "vmautorun.ini";
}

bool TRODorozaJobsReader::JobFileExists() {
  return FileThere(JobFilePath());
}

TRODorozaJobList TRODorozaJobsReader::EmptyJobList() {
  return TRODorozaJobList{};
}

int TRODorozaJobsReader::JobNumber(const std::string& key) {
  if (!StartsWithJob(key)) return -1;
  std::string rest = Trim(key.substr(3));
  if (rest.empty()) return -1;
  auto n = ParseInt32(rest);
  return n ? *n : -2;
}

TRODorozaJobList TRODorozaJobsReader::ReadJobs() {
  TRODorozaJobList list;
  const std::string path = JobFilePath();
  if (!JobFileExists()) return list;
  TIniStore ini(path);
  list.FileExists = true;
  list.Config = path;
  size_t lines = 0;
  ini.VisitSection(kJobs, [&](std::string_view, std::string_view) { ++lines; });
  list.Job.reserve(lines);
  // Views into the store: each text is copied once, into the job's own record.
  ini.VisitSection(kJobs, [&](std::string_view key, std::string_view value) {
    if (!StartsWithJob(key)) return;
    TJobItem item;
    item.fileName = JobValue(value);
    if (item.fileName.find('\0') != std::string::npos) {
      // Every system call would end the path at the NUL and so act on another file.
      LogMessage("Job " + std::string(key) + " refused: its .vmx path holds a NUL byte.");
      return;
    }
    item.FileExists = FileThere(item.fileName);
    item.JobID = key;
    item.ID = JobNumber(item.JobID);
    // One look at the job's own section: the first line of each flag's name counts, as a key
    // lookup finds it; a missing section reads as an empty one (both flags false).
    std::optional<std::string_view> selected, foreground;
    ini.VisitSection(key, [&](std::string_view k, std::string_view v) {
      if (!selected && SameTextAscii(k, "IsSelected")) selected = v;
      if (!foreground && SameTextAscii(k, "RunForeground")) foreground = v;
      if (k.substr(0, 8) == "schedule")
        item.Scheduled.push_back({std::string(k), JobBool(JobValue(v))});
    });
    // A flag's text ends at a NUL byte, as it always has.
    auto flag = [](std::optional<std::string_view> v) {
      return v && JobBool(v->substr(0, v->find('\0')));
    };
    item.IsSelected = flag(selected);
    item.RunForeground = flag(foreground);
    list.Job.push_back(std::move(item));
  });
  return list;
}

void TRODorozaJobsReader::addVMtoJobList(const std::string& sVmx,
                                         const std::function<void()>& alsoStore) {
  // The job, its number and what the caller stores with it are one change: the database's
  // part is one transaction, and the file is put back as it was when that fails, so a failed
  // add leaves no job behind.
  TAppDBTransaction transaction;
  TIniStore ini(JobFilePath());
  std::vector<TIniEntry> lines;
  if (ini.SectionExists(kJobs)) lines = ini.ReadSectionValues(kJobs);
  // Read before anything is written: a database that can't be read leaves the file unchanged.
  const int last = TAppDB::readLastJobID();
  if (IsListed(lines, sVmx)) {
    if (alsoStore) alsoStore();
    transaction.Commit();
  } else {
    // One above the database's mark and above every job key in the file (any letter case, as
    // the store matches names), so an add never takes over the key of an existing job.
    long long highest = last;
    for (const TIniEntry& e : lines)
      if (LowerCase(e.key).compare(0, 3, "job") == 0)
        if (auto n = ParseInt32(Trim(e.key.substr(3)))) highest = std::max<long long>(highest, *n);
    long long next = highest + 1;
    while (next <= std::numeric_limits<int>::max() &&
           (ini.ValueExists(kJobs, "job" + std::to_string(next)) ||
            ini.SectionExists("job" + std::to_string(next))))
      ++next;
    if (next > std::numeric_limits<int>::max())
      throw std::overflow_error("No job number left in " + ini.Path());
    const std::string key = "job" + std::to_string(next);
    const FileBefore before = TakeFile(ini);
    // One write: the file never holds the job without its flags.
    ini.WriteStrings(
        {{kJobs, key, sVmx}, {key, "IsSelected", "true"}, {key, "RunForeground", "true"}});
    try {
      TAppDB::setLastJobID(static_cast<int>(next));
      if (alsoStore) alsoStore();
      transaction.Commit();
    } catch (const std::exception& e) {
      PutBack(before, ini.Path(), sVmx, e.what());
      throw;
    } catch (...) {
      PutBack(before, ini.Path(), sVmx, "unknown error");
      throw;
    }
  }
  LogMessage("Adding job " + sVmx);
}

void TRODorozaJobsReader::removeVMfromJobList(const std::string& sVmx) {
  TIniStore ini(JobFilePath());
  if (ini.SectionExists(kJobs)) {
    const Listed listed = ListedKey(ini.ReadSectionValues(kJobs), sVmx);
    if (!listed.key.empty()) {
      ini.DeleteKey(kJobs, listed.key, listed.nth);
      // A key named "jobs" has the list itself as its section: erasing it would drop every job.
      // The section also holds the flags of any other line of the same key (a file edited by
      // hand): it goes only with the key's last line.
      if (!SameTextAscii(TiniReader::Trim(listed.key), kJobs) &&
          !ini.ValueExists(kJobs, listed.key))
        ini.EraseSection(listed.key);
    }
  }
  LogMessage("Removing job " + sVmx);
}

void TRODorozaJobsReader::changeJobState(const std::string& sJobID, bool bSelected) {
  ChangeFlag(sJobID, "IsSelected", bSelected);
}

void TRODorozaJobsReader::changeForegroundState(const std::string& sJobID, bool bForeground) {
  ChangeFlag(sJobID, "RunForeground", bForeground);
}

}  // namespace tolbrin
