/*
 * Keeps the program's settings, machines, jobs, work queue and logs in one SQLite file, reached
 * through a single process-wide connection (g_db) that every TAppDB call gets from Db(), which
 * throws TAppDBError when there is none. connectToSQLDatabase must run first: it opens the
 * existing file without creating it, checks the one-row "System" table and installs the shared
 * vmrun exchange, and disconnectSQLDatabase undoes both. Each query goes through a scoped Stmt, so
 * no statement outlives its call, and reads of one-row tables take the lowest rowid. Times are
 * stored as local wall-clock ISO text, and the SMTP password is sealed with libsodium under a
 * per-user key before it is written.
 */
#include "core/app_db.h"

#include <sodium.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "core/dialogs.h"
#include "core/log_writer.h"
#include "core/startup_checks.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "platform/files.h"
#include "platform/user_secret.h"

namespace tolbrin {

namespace {

// Null until connectToSQLDatabase succeeds; Db() turns a null into TAppDBError, and Connected()
// reports it.
sqlite3* g_db = nullptr;
// Applied to a connection only when it is opened, so a later SetBusyTimeoutMs takes effect at the
// next connect.
int g_busy_timeout_ms = TAppDB::kBusyTimeoutMs;
// When set, it replaces the system clock in Now(), which stamps the current-job start, the log
// rows and the ages measured in HasJobQueued.
std::function<TDateTime()> g_clock;
// When set, HaltApplication calls it with 0 instead of std::exit(0).
std::function<void(int)> g_halt;
ISleeper* g_shared_sleeper = nullptr;

// The default ISharedVmrunRequests, installed on connect only when none is set. Each exchange runs
// RunSharedVMRequest against the database, sleeping through the sleeper given to
// SetSharedRequestSleeper, or else through a RealSleeper that lives only for that call.
class SharedVMExchange : public ISharedVmrunRequests {
 public:
  std::string Exchange(const std::string& sVmx, TSharedVMTask eTask,
                       const std::string& sLogMessage) override {
    RealSleeper real;
    return RunSharedVMRequest(sVmx, eTask, sLogMessage,
                              g_shared_sleeper ? *g_shared_sleeper : static_cast<ISleeper&>(real));
  }
};
SharedVMExchange g_exchange;

constexpr char kMoreThanOneRow[] =
    "The System table has more than one row, this is unexpected.\r\n"
    "Please report this to the developer.";
// Marks a sealed value; UnprotectSecret returns stored text without this prefix unchanged, as
// clear text.
constexpr char kProtectedPrefix[] = "prot1:";

TDateTime Now() {
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// The database layer logs where LogMessage does: daemon log in a background program.
void DbLog(const std::string& text) {
  LogMessage(text);
}

std::string FlagToText(bool b) {
  return b ? "Y" : "N";
}

// Only "Y" counts as true in flag columns, except for the three e-mail flags below.
bool FlagIsY(const std::string& text) {
  return text == "Y";
}

// The text is trimmed and lower-cased first, so "T" and " y " count as true, while "TRUE" and
// "yes" do not, because only a single letter matches.
bool FlagFromText(const std::string& text) {
  std::string t = Trim(LowerCase(text));
  return t == "t" || t == "y";
}

// Builds the message from SQLite's last error on this connection plus the database path, and
// carries SQLite's error code. Without a connection the code is SQLITE_ERROR. Because it never
// returns, Stmt::Step needs no return after calling it.
[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  int code = db ? sqlite3_errcode(db) : SQLITE_ERROR;
  std::string msg = db ? sqlite3_errmsg(db) : "no connection";
  throw TAppDBError(what + ": " + msg + " (" + TAppDB::DatabasePath() + ")", code);
}

sqlite3* Db() {
  if (!g_db) throw TAppDBError("The database is not connected.", 0);
  return g_db;
}

// One prepared statement, finalized when it leaves scope, so no statement keeps a lock open.
class Stmt {
 public:
  // A prepare failure throws at once, so any Stmt that exists holds a prepared statement.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail(db_, "Query failed");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so a temporary string such as a DbTimeText
    // result can be bound and destroyed before the statement steps.
    Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& Bind(int i, int v) {
    Check(sqlite3_bind_int(stmt_, i, v));
    return *this;
  }
  // True while a row is there; false when done.
  bool Step() {
    // Any other result (busy after the timeout, a constraint, an I/O error) throws with SQLite's
    // message.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Fail(db_, "Query failed");
  }
  void Run() {
    while (Step()) {
    }
  }
  int Int(int col) const { return sqlite3_column_int(stmt_, col); }
  sqlite3_int64 Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  int Type(int col) const { return sqlite3_column_type(stmt_, col); }
  // A SQL NULL gives an empty string. The length comes from sqlite3_column_bytes, so text with
  // embedded nul bytes is kept whole.
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  // Names match case-insensitively. The result is -1 when no column has the name, which
  // ProbeSystem turns into an error.
  int ColumnIndex(const char* name) const {
    for (int i = 0; i < sqlite3_column_count(stmt_); ++i)
      if (sqlite3_stricmp(sqlite3_column_name(stmt_, i), name) == 0) return i;
    return -1;
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) Fail(db_, "Binding a value failed");
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs select * from "System": the first row's "DatabaseVersion" (0 without a row) and
// whether a second row follows. A stored value that is not a whole number from 1 to the
// largest int (text such as '1abc', 1.9, 4294967297, a negative number) is no version: a plain
// integer read would take 1 from each of the first three and accept the database.
struct SystemProbe {
  int version = 0;
  bool more_than_one = false;
  std::string unusable;  // the stored text of a value that is no version; empty otherwise
};

SystemProbe ProbeSystem(sqlite3* db) {
  SystemProbe probe;
  Stmt q(db, "select * from \"System\"");
  int col = q.ColumnIndex("DatabaseVersion");
  if (col < 0)
    throw TAppDBError(
        "The System table has no DatabaseVersion column (" + TAppDB::DatabasePath() + ")", 0);
  // With no row, the version stays 0 and nothing is marked unusable.
  if (q.Step()) {
    const int type = q.Type(col);
    const sqlite3_int64 stored = q.Int64(col);
    // Examples: INTEGER 3 gives version 3, and INTEGER 0 or NULL gives 0 with nothing to log. TEXT
    // '1abc', REAL 1.9 or INTEGER 4294967297 give 0, with their text, cut to 64 bytes, kept for
    // the log.
    if (type == SQLITE_INTEGER && stored >= 1 && stored <= std::numeric_limits<int>::max())
      probe.version = static_cast<int>(stored);
    else if (type != SQLITE_NULL && !(type == SQLITE_INTEGER && stored == 0))
      probe.unusable = q.Text(col).substr(0, 64);
    // Steps again only to learn whether a second row exists; its values are not read.
    probe.more_than_one = q.Step();
  }
  return probe;  // the statement is finalized here, before any message waits for the user
}

// "First row" of a one-row table: the lowest rowid.
#define FIRST_ROW(table) "(select rowid from \"" table "\" order by rowid limit 1)"

// Runs an update whose parameters the caller binds. When "System" has no row, the statement
// changes nothing and raises no error.
void UpdateSystem(const char* sql, const std::function<void(Stmt&)>& bind) {
  Stmt q(Db(), sql);
  bind(q);
  q.Run();
}

// ---- Local clock time as text and back, in "wall clock" milliseconds since 0001-01-01 -------

long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Counts days from the Unix epoch for a Gregorian date, with years starting in March so the leap
  // day falls last; 719468 is the offset that makes the epoch day 0. Worked for year 1970, month
  // 1, day 1: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468
  // = 0.
  y -= m <= 2;
  // Floors the division for negative years so that dates before year 0 land in the right 400-year
  // era.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct LocalParts {
  int year, month, day, hour, minute, second, msec;
};

// Splits a time point into local calendar fields with localtime_r and keeps the millisecond part.
LocalParts ToLocal(TDateTime t) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Integer division truncates toward zero, so before the epoch the remainder is negative: -1500
  // ms gives secs -1 and ms -500, which this corrects to secs -2 and ms 500.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,          tm.tm_hour,
          tm.tm_min,         tm.tm_sec,     static_cast<int>(ms)};
}

// Milliseconds of local wall-clock time counted from the epoch, with no zone or daylight-saving
// adjustment. HasJobQueued only compares and subtracts these values, so the origin does not matter
// there.
long long WallMs(const LocalParts& p) {
  long long days =
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
  return ((days * 24 + p.hour) * 60 + p.minute) * 60000LL + p.second * 1000LL + p.msec;
}

// Reads exactly n decimal digits starting at pos. It fails if the text is too short or any
// character is not a digit, and leaves *out unchanged when it fails.
bool Digits(const std::string& s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads the ISO 8601 form the queue writes: yyyy-mm-dd, then optionally "T" (or a blank) and
// hh:nn[:ss[.z...]], optionally followed by "Z". The time is taken as written, no zone conversion.
std::optional<long long> ParseIsoWallMs(const std::string& text) {
  LocalParts p{0, 0, 0, 0, 0, 0, 0};
  const std::string& s = text;
  // The first ten characters must be exactly yyyy-mm-dd. A text holding only a date is accepted
  // and reads as midnight.
  if (!Digits(s, 0, 4, &p.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &p.month) ||
      s[7] != '-' || !Digits(s, 8, 2, &p.day))
    return std::nullopt;
  size_t pos = 10;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    ++pos;
    // The pos + 2 >= size test guards the read of s[pos + 2], since Digits checked only the two
    // hour digits.
    if (!Digits(s, pos, 2, &p.hour) || pos + 2 >= s.size() || s[pos + 2] != ':' ||
        !Digits(s, pos + 3, 2, &p.minute))
      return std::nullopt;
    pos += 5;
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, &p.second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t start = pos;
        int scale = 100;
        // Fraction digits weigh 100, 10, 1 and then 0 ms, so ".5" adds 500, and ".123456" adds 123
        // with its later digits accepted but ignored.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          p.msec += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
  }
  // One trailing Z is skipped, matching DbTimeTextZ. Any other leftover character rejects the
  // text.
  if (pos < s.size() && s[pos] == 'Z') ++pos;
  if (pos != s.size()) return std::nullopt;
  // Ranges are checked only after parsing, and the month is checked before DaysInMonth indexes its
  // table. Day 29 of month 2 passes only in leap years, and second 60 is refused.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.day > DaysInMonth(p.year, p.month) ||
      p.hour > 23 || p.minute > 59 || p.second > 59)
    return std::nullopt;
  return WallMs(p);
}

// ---- Protected secrets -------------------------------------------------------------------

// The key for sealing: made on first use.
std::optional<std::string> SecretKey() {
  // A fresh random key is offered to LoadOrCreateUserSecretKey and wiped afterwards. The returned
  // key is used only if it has exactly crypto_secretbox_KEYBYTES bytes; otherwise there is no key.
  if (sodium_init() < 0) return std::nullopt;
  std::string fresh(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  auto key = platform::LoadOrCreateUserSecretKey(fresh);
  sodium_memzero(fresh.data(), fresh.size());
  if (!key || key->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  return key;
}

std::string JobTypeWord(int type) {
  return JobTypeToText(static_cast<TJobType>(type));
}

// The column order follows kWorkQueueColumns, so the two must change together.
TWorkQueueRecord ReadWorkQueueRecord(const Stmt& q) {
  TWorkQueueRecord r;
  r.ID = q.Int(0);
  r.ScheduledDateTime = q.Text(1);
  r.JobType = q.Int(2);
  r.VMID = q.Int(3);
  r.JobID = q.Int(4);
  r.ScheduleID = q.Int(5);
  r.ArchiveID = q.Int(6);
  r.sTargetPath = q.Text(7);
  return r;
}

constexpr char kWorkQueueColumns[] =
    "\"ID\", \"DateTime\", \"JobType\", \"VMID\", \"JobID\", \"ScheduleID\", \"ArchiveID\", "
    "\"TargetPath\"";

// IDs of zero or less are skipped.
void DeleteWorkQueueIDs(const std::vector<int>& ids) {
  for (int id : ids)
    if (id > 0) TAppDB::DeleteWorkQueueRecordByID(id);
}

// Runs a "Jobs" row update; logs the not-found line with its ending when no row matched.
void UpdateJobRow(const char* sql, int JobID, int ScheduleID,
                  const std::function<void(Stmt&)>& bind, const char* not_found_ending) {
  Stmt q(Db(), sql);
  bind(q);
  q.Run();
  // sqlite3_changes counts the rows of the last update on this connection; zero means no Jobs row
  // has this ID and ScheduleID.
  if (sqlite3_changes(Db()) == 0)
    DbLog("The Job " + std::to_string(JobID) + ";" + std::to_string(ScheduleID) + not_found_ending);
}

// ?1 and ?2 are the job and schedule IDs in every Jobs update that uses this subquery, so those
// updates bind their own values from ?3 on.
#define FIRST_JOB_ROW \
  "(select rowid from \"Jobs\" where \"ID\" = ?1 and \"ScheduleID\" = ?2 order by rowid limit 1)"

}  // namespace

// ---- Time texts ----------------------------------------------------------------------------

std::string DbTimeText(TDateTime t) {
  // Gives local time with milliseconds and no zone; for example, hour 8 and minute 5 give
  // "T08:05:00.000". FindVMJobinWorkQueue compares these texts for exact equality.
  LocalParts p = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.msec);
  return buf;
}

// Adds Z to the same local time text. ParseIsoWallMs skips the Z, so both forms read back to the
// same value.
std::string DbTimeTextZ(TDateTime t) {
  return DbTimeText(t) + "Z";
}

// ---- Protected secrets ---------------------------------------------------------------------

std::string ProtectSecret(const std::string& clear) {
  // An empty password stays empty instead of being sealed, and it reads back unchanged because it
  // lacks the prefix.
  if (clear.empty()) return {};
  auto key = SecretKey();
  if (!key)
    throw TAppDBError("Unable to read or create the key " + platform::UserSecretKeyPath(), 0);
  // The box holds a random nonce followed by the MAC and the cipher text. With libsodium's 24-byte
  // nonce and 16-byte MAC, a 10-byte password makes a 50-byte box, which encodes to 68 base64
  // characters stored after the prefix.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key->data()));
  // The key copy is wiped as soon as sealing is done.
  sodium_memzero(key->data(), key->size());
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string b64(sodium_base64_ENCODED_LEN(box.size(), variant), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(box.data()),
                    box.size(), variant);
  // sodium_base64_ENCODED_LEN counts the terminating nul; cutting the string at it leaves just the
  // encoded text.
  b64.resize(b64.find('\0'));
  return kProtectedPrefix + b64;
}

std::string UnprotectSecret(const std::string& stored, bool* ok) {
  // ok starts true for clear text and is set false on the sealed path until opening succeeds, so
  // every early return below reports failure with an empty result.
  if (ok) *ok = true;
  const std::string prefix = kProtectedPrefix;
  if (stored.compare(0, prefix.size(), prefix) != 0) return stored;  // clear text written earlier
  if (ok) *ok = false;
  std::string b64 = stored.substr(prefix.size());
  // Decoding always yields fewer bytes than there are base64 characters, so this buffer is large
  // enough; len receives the real size.
  std::string box(b64.size(), '\0');
  size_t len = 0;
  // Fails on text that is not valid base64, and on a box too short to hold a nonce and a MAC.
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), b64.data(),
                        b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return {};
  // Opening never makes a key: without one there is nothing it could open.
  auto key = platform::ReadFileNoFollow(platform::UserSecretKeyPath());
  if (!key || key->size() != crypto_secretbox_KEYBYTES) return {};
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
  size_t sealed = len - crypto_secretbox_NONCEBYTES;
  std::string clear(sealed - crypto_secretbox_MACBYTES, '\0');
  // Fails when the MAC does not match, for example under a different key or with altered text; the
  // caller then gets empty with ok false.
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()),
                                      nonce + crypto_secretbox_NONCEBYTES, sealed, nonce,
                                      reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return {};
  if (ok) *ok = true;
  return clear;
}

// ---- Connection ----------------------------------------------------------------------------

std::string TAppDB::DatabasePath() {
  // A trailing slash is added if missing, so an empty UserAppSupportPath gives "/tolbrin.db".
  std::string folder = UserAppSupportPath;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "tolbrin.db";
}

bool TAppDB::Connected() {
  return g_db != nullptr;
}
void TAppDB::SetBusyTimeoutMs(int milliseconds) {
  g_busy_timeout_ms = milliseconds;
}
void TAppDB::SetClock(std::function<TDateTime()> clock) {
  g_clock = std::move(clock);
}

// Remembers the connection open at this moment; Commit and the destructor both compare against it.
TAppDBTransaction::TAppDBTransaction() : db_(Db()) {
  // Immediate: the write lock is taken now, so a busy database fails here, before anything
  // else of the caller's change is done.
  Stmt(static_cast<sqlite3*>(db_), "begin immediate").Run();
}

TAppDBTransaction::~TAppDBTransaction() {
  // A connection closed meanwhile rolled back itself.
  if (open_ && g_db == db_) sqlite3_exec(g_db, "rollback", nullptr, nullptr, nullptr);
}

// Throws if the connection changed since the transaction began. open_ is cleared only after the
// commit succeeds, so after a failed commit the destructor still rolls back.
void TAppDBTransaction::Commit() {
  if (g_db != db_) throw TAppDBError("The database is not connected.", 0);
  Stmt(g_db, "commit").Run();
  open_ = false;
}

void TAppDB::CreateLockFile() {}
void TAppDB::RemoveLockFile() {}

void TAppDB::initSQLDatabaseObject() {
  g_db = nullptr;
}

void TAppDB::SetSharedRequestSleeper(ISleeper* sleeper) {
  g_shared_sleeper = sleeper;
}

void TAppDB::disconnectSQLDatabase() {
  // The shared exchange is removed only if it is this file's own, so one installed elsewhere
  // stays. It is removed even when no connection is open.
  if (SharedVmrunRequests() == &g_exchange) SetSharedVmrunRequests(nullptr);
  if (!g_db) return;
  sqlite3_close_v2(g_db);
  g_db = nullptr;
}

// Only a path that does not exist counts as missing. Other stat failures, such as a permission
// error, give another file type and return false.
bool TAppDB::DatabaseFileMissing(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return status.type() == std::filesystem::file_type::not_found;
}

void TAppDB::connectToSQLDatabase() {
  // Any open connection is closed first, so a failed reconnect leaves the program disconnected.
  disconnectSQLDatabase();
  std::string path = DatabasePath();
  sqlite3* db = nullptr;
  // Never SQLITE_OPEN_CREATE: a missing file is a failed open, not a new empty database.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // SQLite can return a handle even when the open fails; it is read for the message and then
  // closed, and closing a null handle does nothing.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite's words ("unable to open database file") don't say why; the system's do.
    if (const int err = db ? sqlite3_system_errno(db) : 0; err != 0)
      msg += ": " + std::generic_category().message(err);
    sqlite3_close_v2(db);
    throw TAppDBError("Unable to open the database: " + msg + " (" + path + ")", rc);
  }
  SystemProbe probe;
  try {
    // The busy timeout is set before the probe, so the probe waits on a locked file instead of
    // failing at once.
    sqlite3_busy_timeout(db, g_busy_timeout_ms);
    probe = ProbeSystem(db);
  } catch (...) {
    sqlite3_close_v2(db);
    throw;
  }
  // The connection is published only after the probe passed, so Db() never hands out a connection
  // whose System table was not checked.
  g_db = db;
  if (!SharedVmrunRequests()) SetSharedVmrunRequests(&g_exchange);
  // The warning comes after the probe's statement is finalized, so the dialog waits with no
  // statement open.
  if (probe.more_than_one) Dialogs().ConfirmOK(kMoreThanOneRow);
}

int TAppDB::SQLDatabaseVersion() {
  SystemProbe probe = ProbeSystem(Db());
  // Read as 0, "no version", which every program refuses; the log keeps what was stored.
  if (!probe.unusable.empty())
    DbLog("Database version '" + probe.unusable + "' is not a version number, read as 0.");
  if (probe.more_than_one) Dialogs().ConfirmOK(kMoreThanOneRow);
  return probe.version;
}

void TAppDB::UpdateSQLDatabase(int iDBVersion) {
  // Versions from 1 up to below kSupportedVersion pass silently, while 0 or a newer version shows
  // a message and ends the program through HaltApplication.
  if (iDBVersion == 0) {
    Dialogs().ShowMessage("Fatal Error\r\nNo database version found");
    HaltApplication();
  } else if (iDBVersion > kSupportedVersion) {
    Dialogs().ShowMessage("Fatal Error\r\nDatabase version " + std::to_string(iDBVersion) +
                          " is newer than the supported version " +
                          std::to_string(kSupportedVersion) +
                          "\r\nInstall a newer version of the program to continue.");
    HaltApplication();
  } else if (iDBVersion == kSupportedVersion) {
    DbLog("Database version is 1");
  }
}

// ---- The "System" row ----------------------------------------------------------------------

void TAppDB::SystemSetDatabaseVersion(int iVersion) {
  // Changes only the lowest-rowid row, which the FIRST_ROW subquery picks.
  UpdateSystem("update \"System\" set \"DatabaseVersion\" = ?1 where rowid = " FIRST_ROW("System"),
               [&](Stmt& q) { q.Bind(1, iVersion); });
}

void TAppDB::SystemSetUserID(const std::string& UserID, const std::string& Group,
                             const std::string& FullName) {
  // An empty UserID leaves the stored user, group and name unchanged.
  if (UserID.empty()) return;
  UpdateSystem(
      "update \"System\" set \"DefaultUserID\" = ?1, \"DefaultGroup\" = ?2, \"FullName\" = ?3 "
      "where rowid = " FIRST_ROW("System"),
      [&](Stmt& q) { q.Bind(1, UserID).Bind(2, Group).Bind(3, FullName); });
}

std::string TAppDB::SystemGetUserID() {
  Stmt q(Db(), "select \"DefaultUserID\" from \"System\" order by rowid limit 1");
  return q.Step() ? q.Text(0) : std::string();
}

void TAppDB::SystemSetFormSize(int Width, int Height) {
  // Non-positive sizes are not stored, and SystemGetFormSize turns stored non-positive values into
  // 0.
  if (Width <= 0 || Height <= 0) return;
  UpdateSystem(
      "update \"System\" set \"Width\" = ?1, \"Height\" = ?2 where rowid = " FIRST_ROW("System"),
      [&](Stmt& q) { q.Bind(1, Width).Bind(2, Height); });
}

TFormSizeRecord TAppDB::SystemGetFormSize() {
  TFormSizeRecord r;
  Stmt q(Db(), "select \"Width\", \"Height\" from \"System\" order by rowid limit 1");
  if (q.Step()) {
    r.Width = q.Int(0) > 0 ? q.Int(0) : 0;
    r.Height = q.Int(1) > 0 ? q.Int(1) : 0;
  }
  return r;
}

void TAppDB::updateCurrentJob(bool bActive, int ArchiveID, const std::string& sVmx,
                              TJobType eJobType) {
  // An inactive job stores an empty start time; an active one gets the current time from Now(),
  // with Z.
  std::string start = bActive ? DbTimeTextZ(Now()) : std::string();
  UpdateSystem(
      "update \"System\" set \"currentJobActive\" = ?1, \"currentJobArchiveID\" = ?2, "
      "\"currentJobVmx\" = ?3, \"currentJobStartTime\" = ?4, \"currentJobType\" = ?5 "
      "where rowid = " FIRST_ROW("System"),
      [&](Stmt& q) {
        q.Bind(1, FlagToText(bActive)).Bind(2, ArchiveID).Bind(3, sVmx).Bind(4, start);
        q.Bind(5, static_cast<int>(eJobType));
      });
}

void TAppDB::updateCurrentJobProgress(int iProgress) {
  UpdateSystem(
      "update \"System\" set \"currentJobProgress\" = ?1 where rowid = " FIRST_ROW("System"),
      [&](Stmt& q) { q.Bind(1, iProgress); });
}

TJobStatus TAppDB::readCurrentJob() {
  TJobStatus r;
  Stmt q(Db(),
         "select \"currentJobActive\", \"currentJobArchiveID\", \"currentJobVmx\", "
         "\"currentJobStartTime\", \"currentJobType\", \"currentJobProgress\", "
         "\"currentJobCancelled\" from \"System\" order by rowid limit 1");
  if (q.Step()) {
    r.JobActive = FlagIsY(q.Text(0));
    r.JobArchiveID = q.Int(1);
    r.JobVmx = q.Text(2);
    r.JobStartTime = q.Text(3);
    r.JobType = static_cast<TJobType>(q.Int(4));
    r.JobProgress = q.Int(5);
    r.JobCancelled = FlagIsY(q.Text(6));
  }
  return r;
}

void TAppDB::updateLastBackupStatus(bool bJobOK, TDateTime dJobTime, const std::string& sJobName) {
  UpdateSystem(
      "update \"System\" set \"lastJobOK\" = ?1, \"lastJobTime\" = ?2, \"lastJobName\" = ?3 "
      "where rowid = " FIRST_ROW("System"),
      [&](Stmt& q) {
        q.Bind(1, FlagToText(bJobOK)).Bind(2, DbTimeTextZ(dJobTime)).Bind(3, sJobName);
      });
}

TLastJob TAppDB::readLastBackupStatus() {
  TLastJob r;
  Stmt q(Db(),
         "select \"lastJobOK\", \"lastJobTime\", \"lastJobName\" from \"System\" "
         "order by rowid limit 1");
  if (q.Step()) {
    r.JobOK = FlagIsY(q.Text(0));
    r.JobTime = q.Text(1);
    r.JobName = q.Text(2);
  }
  return r;
}

void TAppDB::setLastScheduleID(int ID) {
  // -1 writes nothing.
  if (ID == -1) return;
  UpdateSystem("update \"System\" set \"ScheduleLastID\" = ?1 where rowid = " FIRST_ROW("System"),
               [&](Stmt& q) { q.Bind(1, ID); });
}

int TAppDB::readLastScheduleID() {
  Stmt q(Db(), "select \"ScheduleLastID\" from \"System\" order by rowid limit 1");
  // 0 when "System" has no row.
  return q.Step() ? q.Int(0) : 0;
}

void TAppDB::setLastJobID(int ID) {
  // -1 writes nothing.
  if (ID == -1) return;
  UpdateSystem("update \"System\" set \"JobLastID\" = ?1 where rowid = " FIRST_ROW("System"),
               [&](Stmt& q) { q.Bind(1, ID); });
}

int TAppDB::readLastJobID() {
  Stmt q(Db(), "select \"JobLastID\" from \"System\" order by rowid limit 1");
  return q.Step() ? q.Int(0) : 0;
}

void TAppDB::setDefaultTarget(const std::string& sTarget) {
  UpdateSystem("update \"System\" set \"defaultTarget\" = ?1 where rowid = " FIRST_ROW("System"),
               [&](Stmt& q) { q.Bind(1, sTarget); });
}

std::string TAppDB::readDefaultTarget() {
  Stmt q(Db(), "select \"defaultTarget\" from \"System\" order by rowid limit 1");
  return q.Step() ? q.Text(0) : std::string();
}

void TAppDB::updateEmailSettings(const TEmailSettingsItem& email) {
  // Sealed before the statement opens: no lock is held while the key file is made.
  std::string password = ProtectSecret(email.smtpPassword);
  UpdateSystem(
      "update \"System\" set \"senderName\" = ?1, \"senderAddress\" = ?2, \"recipientName\" = ?3, "
      "\"recipientAddress\" = ?4, \"smtpServer\" = ?5, \"smtpServerPort\" = ?6, "
      "\"smtpServerEncryption\" = ?7, \"smtpLoginID\" = ?8, \"smtpPassword\" = ?9, "
      "\"emailOnSuccess\" = ?10, \"emailSuccess\" = ?11, \"emailOnFail\" = ?12, "
      "\"emailFail\" = ?13, \"emailOnWarning\" = ?14, \"emailWarning\" = ?15 "
      "where rowid = " FIRST_ROW("System"),
      [&](Stmt& q) {
        q.Bind(1, email.senderName).Bind(2, email.senderAddress).Bind(3, email.recipientName);
        q.Bind(4, email.recipientAddress).Bind(5, email.smtpServer).Bind(6, email.smtpServerPort);
        q.Bind(7, static_cast<int>(email.smtpServerEncryption)).Bind(8, email.smtpLoginID);
        q.Bind(9, password).Bind(10, FlagToText(email.emailOnSuccess)).Bind(11, email.emailSuccess);
        q.Bind(12, FlagToText(email.emailOnFail)).Bind(13, email.emailFail);
        q.Bind(14, FlagToText(email.emailOnWarning)).Bind(15, email.emailWarning);
      });
}

TEmailSettingsItem TAppDB::readEmailSettings() {
  TEmailSettingsItem r;
  std::string stored;
  {
    Stmt q(Db(),
           "select \"senderName\", \"senderAddress\", \"recipientName\", \"recipientAddress\", "
           "\"smtpServer\", \"smtpServerPort\", \"smtpServerEncryption\", \"smtpLoginID\", "
           "\"smtpPassword\", \"emailOnSuccess\", \"emailSuccess\", \"emailOnFail\", "
           "\"emailFail\", \"emailOnWarning\", \"emailWarning\" from \"System\" "
           "order by rowid limit 1");
    // Without a row, every field keeps its default and no password is unsealed.
    if (!q.Step()) return r;
    r.senderName = q.Text(0);
    r.senderAddress = q.Text(1);
    r.recipientName = q.Text(2);
    r.recipientAddress = q.Text(3);
    r.smtpServer = q.Text(4);
    r.smtpServerPort = q.Int(5);
    r.smtpServerEncryption = static_cast<TSmtpEncryption>(q.Int(6));
    r.smtpLoginID = q.Text(7);
    stored = q.Text(8);
    r.emailOnSuccess = FlagFromText(q.Text(9));
    r.emailSuccess = q.Text(10);
    r.emailOnFail = FlagFromText(q.Text(11));
    r.emailFail = q.Text(12);
    r.emailOnWarning = FlagFromText(q.Text(13));
    r.emailWarning = q.Text(14);
  }
  // The block above has ended, so the statement is finalized before the key file is read.
  bool ok = true;
  // A failure leaves an empty password and a log line. Clear-text values stored earlier come back
  // unchanged.
  r.smtpPassword = UnprotectSecret(stored, &ok);
  if (!ok) DbLog("Unable to read the protected SMTP password.");
  return r;
}

// ---- "SharedVM" ----------------------------------------------------------------------------

void TAppDB::SetSharedVMData(const TSharedVMRecord& data) {
  // Values are trimmed before writing, and ReadSharedVMData trims them again on reading.
  std::string status = Trim(data.Status), vmx = Trim(data.Vmx), out = Trim(data.stdOut);
  auto bind = [&](Stmt& q) {
    q.Bind(1, status).Bind(2, vmx).Bind(3, out).Bind(4, static_cast<int>(data.Task));
    q.Bind(5, data.ExitCode);
  };
  {
    Stmt q(Db(),
           "update \"SharedVM\" set \"Status\" = ?1, \"Vmx\" = ?2, \"stdOut\" = ?3, \"Task\" = ?4, "
           "\"ExitCode\" = ?5 where rowid = " FIRST_ROW("SharedVM"));
    bind(q);
    q.Run();
  }
  // sqlite3_changes counts the rows the update matched even when their values stay the same, so
  // the insert runs only when "SharedVM" has no row, and the table holds one request at a time.
  if (sqlite3_changes(Db()) > 0) return;
  Stmt q(Db(),
         "insert into \"SharedVM\" (\"Status\", \"Vmx\", \"stdOut\", \"Task\", \"ExitCode\") "
         "values (?1, ?2, ?3, ?4, ?5)");
  bind(q);
  q.Run();
}

TSharedVMRecord TAppDB::EmptySharedVMData() {
  return TSharedVMRecord{};
}

TSharedVMRecord TAppDB::ReadSharedVMData() {
  TSharedVMRecord r;
  Stmt q(Db(),
         "select \"Status\", \"Vmx\", \"Task\", \"stdOut\", \"ExitCode\" from \"SharedVM\" "
         "order by rowid limit 1");
  if (q.Step()) {
    r.Status = Trim(q.Text(0));
    r.Vmx = Trim(q.Text(1));
    r.Task = static_cast<TSharedVMTask>(q.Int(2));
    r.stdOut = Trim(q.Text(3));
    r.ExitCode = q.Int(4);
  }
  return r;
}

std::string RunSharedVMRequest(const std::string& sVmx, TSharedVMTask eTask,
                               const std::string& sLogMessage, ISleeper& sleeper) {
  // At 500 ms a poll, the wait ends at the 1801st poll, about 900 s after the request, with a
  // time-out text.
  constexpr int kPollMs = 500;
  constexpr int kMaxPolls = 1800;
  DbLog("Shared VM - " + sLogMessage);
  TSharedVMRecord request = TAppDB::EmptySharedVMData();
  request.Status = "Q";
  request.Vmx = sVmx;
  request.Task = eTask;
  TAppDB::SetSharedVMData(request);

  std::string result;
  for (int polls = 1;; ++polls) {
    sleeper.Sleep(kPollMs);
    TSharedVMRecord row = TAppDB::ReadSharedVMData();
    // While the row still reads status Q for this Vmx and task, polling goes on. Any other state
    // ends the wait: status A for the same request returns its stdOut and logs a positive exit
    // code, and anything else returns empty.
    const bool same = row.Vmx == sVmx && row.Task == eTask;
    bool done = false;
    if (!(row.Status == "Q" && same)) {
      done = true;
      result.clear();
      if (row.Status == "A" && same) {
        if (row.ExitCode > 0) DbLog("vmrun status A Error = " + std::to_string(row.ExitCode));
        result = row.stdOut;
      }
    }
    // Checked after the answer test, so on the last poll the time-out text replaces any answer
    // read then.
    if (polls > kMaxPolls) {
      DbLog("Time out " + sLogMessage);
      result = "Time out " + sLogMessage + ".";
      done = true;
    }
    if (done) return result;
  }
}

// ---- "VirtualMachines" ---------------------------------------------------------------------

void TAppDB::AddVirtualMachine(const std::string& sUUIDBios, const std::string& sVmx,
                               const std::string& sName, bool bIsShared, bool bUpdate) {
  std::string flag = FlagToText(bIsShared);
  int row = 0;
  {
    // Looks the machine up by its exact Vmx text.
    Stmt q(Db(), "select rowid from \"VirtualMachines\" where \"Vmx\" = ?1 order by rowid limit 1");
    q.Bind(1, sVmx);
    if (q.Step()) row = q.Int(0);
  }
  // A new machine gets all four values. An existing one keeps its UUID and, only with bUpdate,
  // gets a new name and shared flag.
  if (row == 0) {
    Stmt q(Db(),
           "insert into \"VirtualMachines\" (\"UUID.Bios\", \"Vmx\", \"Name\", \"IsShared\") "
           "values (?1, ?2, ?3, ?4)");
    q.Bind(1, sUUIDBios).Bind(2, sVmx).Bind(3, sName).Bind(4, flag);
    q.Run();
    DbLog("Adding VM " + sVmx + " to our database.");
  } else if (bUpdate) {
    Stmt q(Db(),
           "update \"VirtualMachines\" set \"Name\" = ?1, \"IsShared\" = ?2 where rowid = ?3");
    q.Bind(1, sName).Bind(2, flag).Bind(3, row);
    q.Run();
    DbLog("The VM " + sVmx + " is already in our database, updating name.");
  }
}

int TAppDB::VMIDforVirtualMachineVmx(const std::string& sVmx) {
  Stmt q(Db(),
         "select \"VMID\" from \"VirtualMachines\" where \"Vmx\" = ?1 order by rowid limit 1");
  q.Bind(1, sVmx);
  // -1 when no machine has this Vmx.
  return q.Step() ? q.Int(0) : -1;
}

namespace {
std::optional<TVMRecord> FindVM(int VMID) {
  Stmt q(Db(),
         "select \"VMID\", \"UUID.Bios\", \"Vmx\", \"Name\", \"IsShared\", \"Comment\", "
         "\"Deleted\" from \"VirtualMachines\" where \"VMID\" = ?1 order by rowid limit 1");
  q.Bind(1, VMID);
  if (!q.Step()) return std::nullopt;
  TVMRecord r;
  r.VMID = q.Int(0);
  r.UUIDBios = q.Text(1);
  r.Vmx = q.Text(2);
  r.Name = q.Text(3);
  r.IsShared = FlagIsY(q.Text(4));
  r.Comment = q.Text(5);
  r.Deleted = FlagIsY(q.Text(6));
  return r;
}
}  // namespace

TVMRecord TAppDB::VMRecordforID(int VMID) {
  if (auto r = FindVM(VMID)) return *r;
  DbLog("Unable to find ID for " + std::to_string(VMID) + " in VMRecordforID");
  TVMRecord r;
  r.VMID = -1;
  return r;
}

TVMDetailList TAppDB::VMDetailList() {
  TVMDetailList list;
  // Reads VMID 1, 2, 3 and on, and stops at the first ID with no row, so machines numbered after a
  // gap are not listed.
  for (int n = 1; n < std::numeric_limits<int>::max(); ++n) {
    auto r = FindVM(n);
    if (!r) break;
    r->IsShared = false;  // the list never reads "IsShared"
    list.push_back(*r);
  }
  return list;
}

void TAppDB::WriteLog(const std::string& sVmx, int eProcess, int eStatus, int eLevel,
                      const std::string& sDescription, bool bTextLog) {
  int vmid = VMIDforVirtualMachineVmx(sVmx);
  // An unknown machine gets no log row, only a text log line.
  if (vmid <= 0) {
    DbLog("Unable to find ID for " + sVmx + " in WriteLog");
    return;
  }
  {
    Stmt q(Db(),
           "insert into \"Log\" (\"BackupDateTime\", \"VMID\", \"Process\", \"Status\", \"Level\", "
           "\"Description\") values (?1, ?2, ?3, ?4, ?5, ?6)");
    // The time is stored without Z, in the same local form as the queue times.
    q.Bind(1, DbTimeText(Now())).Bind(2, vmid).Bind(3, eProcess).Bind(4, eStatus).Bind(5, eLevel);
    q.Bind(6, sDescription);
    q.Run();
  }
  // The description is copied to the text log only when bTextLog is set and the text is not empty.
  if (bTextLog && !sDescription.empty()) DbLog(sDescription);
}

// ---- "Jobs" --------------------------------------------------------------------------------

void TAppDB::AddVMJob(int JobID, int ScheduleID, int VMID) {
  int row = 0;
  std::string deleted;
  {
    Stmt q(Db(),
           "select rowid, \"Deleted\" from \"Jobs\" where \"ID\" = ?1 and \"ScheduleID\" = ?2 "
           "order by rowid limit 1");
    q.Bind(1, JobID).Bind(2, ScheduleID);
    if (q.Step()) {
      row = q.Int(0);
      deleted = q.Text(1);
    }
  }
  // There are three outcomes: with no row, a job is inserted; a row marked deleted is revived with
  // its schedule time cleared; a live row only logs.
  if (row == 0) {
    Stmt q(Db(), "insert into \"Jobs\" (\"ID\", \"ScheduleID\", \"VMID\") values (?1, ?2, ?3)");
    q.Bind(1, JobID).Bind(2, ScheduleID).Bind(3, VMID);
    q.Run();
  } else if (deleted == "Y") {
    Stmt q(Db(), "update \"Jobs\" set \"Deleted\" = 'N', \"Scheduled\" = '' where rowid = ?1");
    q.Bind(1, row);
    q.Run();
  } else {
    DbLog("The Job " + std::to_string(JobID) + ";" + std::to_string(ScheduleID) +
          " is already in our database, AddVMJob.");
  }
}

void TAppDB::UpdateVMJobBackupEnds(int JobID, int ScheduleID, TDateTime dtLastRunFinished,
                                   int eStatus) {
  UpdateJobRow(
      "update \"Jobs\" set \"lastRunFinished\" = ?3, \"lastRunStatus\" = ?4 where rowid "
      "= " FIRST_JOB_ROW,
      JobID, ScheduleID,
      [&](Stmt& q) {
        q.Bind(1, JobID)
            .Bind(2, ScheduleID)
            .Bind(3, DbTimeText(dtLastRunFinished))
            .Bind(4, eStatus);
      },
      " is not found in our database, UpdateVMJob.");
}

void TAppDB::UpdateVMJobScheduledDate(int JobID, int ScheduleID, TDateTime dtScheduled) {
  // A new schedule time also resets ScheduledRan to N. UpdateVMJobBackupStart sets it back to Y
  // and clears the finish time and status.
  UpdateJobRow(
      "update \"Jobs\" set \"Scheduled\" = ?3, \"ScheduledRan\" = 'N' where rowid = " FIRST_JOB_ROW,
      JobID, ScheduleID,
      [&](Stmt& q) { q.Bind(1, JobID).Bind(2, ScheduleID).Bind(3, DbTimeText(dtScheduled)); },
      " is not found in our database, UpdateVMJobScheduleStart.");
}

void TAppDB::UpdateVMJobBackupStart(int JobID, int ScheduleID, TDateTime dtLastRun) {
  UpdateJobRow(
      "update \"Jobs\" set \"lastRun\" = ?3, \"ScheduledRan\" = 'Y', \"lastRunFinished\" = '', "
      "\"lastRunStatus\" = 0 where rowid = " FIRST_JOB_ROW,
      JobID, ScheduleID,
      [&](Stmt& q) { q.Bind(1, JobID).Bind(2, ScheduleID).Bind(3, DbTimeText(dtLastRun)); },
      " is not found in our database, UpdateVMJobBackupStart.");
}

void TAppDB::UpdateVMJobRotation(int JobID, int ScheduleID, int rotation) {
  UpdateJobRow(
      "update \"Jobs\" set \"Rotation\" = ?3 where rowid = " FIRST_JOB_ROW, JobID, ScheduleID,
      [&](Stmt& q) { q.Bind(1, JobID).Bind(2, ScheduleID).Bind(3, rotation); },
      " is not found in our database, UpdateVMJobRotation.");
}

TVMJobRecord TAppDB::VMJobRecordForJobSchedule(int JobID, int ScheduleID) {
  {
    Stmt q(Db(),
           "select \"ID\", \"ScheduleID\", \"VMID\", \"Rotation\", \"Scheduled\", "
           "\"ScheduledRan\", \"lastRun\", \"lastRunStatus\", \"lastRunFinished\", \"Deleted\" "
           "from \"Jobs\" where \"ID\" = ?1 and \"ScheduleID\" = ?2 order by rowid limit 1");
    q.Bind(1, JobID).Bind(2, ScheduleID);
    if (q.Step()) {
      TVMJobRecord r;
      r.JobID = q.Int(0);
      r.ScheduleID = q.Int(1);
      r.VMID = q.Int(2);
      r.Rotation = q.Int(3);
      r.Scheduled = q.Text(4);
      r.ScheduledRan = FlagIsY(q.Text(5));
      r.lastRun = q.Text(6);
      r.lastRunStatus = q.Int(7);
      r.lastRunFinished = q.Text(8);
      r.Deleted = FlagIsY(q.Text(9));
      return r;
    }
  }
  DbLog("The Job " + std::to_string(JobID) + ";" + std::to_string(ScheduleID) +
        " is not found in our database, VMJobRecordForJobSchedule.");
  TVMJobRecord r;
  // -1 in the IDs marks a job that was not found.
  r.JobID = r.ScheduleID = r.VMID = -1;
  return r;
}

void TAppDB::markVMJobDeleted(int JobID, int ScheduleID) {
  UpdateJobRow(
      "update \"Jobs\" set \"Deleted\" = 'Y' where rowid = " FIRST_JOB_ROW, JobID, ScheduleID,
      [&](Stmt& q) { q.Bind(1, JobID).Bind(2, ScheduleID); },
      " is not found in our database, markJobDeleted.");
}

// ---- "WorkQueue" ---------------------------------------------------------------------------

int TAppDB::FindVMJobinWorkQueue(int VMID, int JobID, int ScheduleID, TJobType eJobType,
                                 TDateTime dtStart) {
  {
    // DateTime is compared as text with DbTimeText of dtStart, so a match needs the same time to
    // the millisecond, stored without Z.
    Stmt q(Db(),
           "select \"ID\" from \"WorkQueue\" where \"VMID\" = ?1 and \"JobID\" = ?2 and "
           "\"ScheduleID\" = ?3 and \"DateTime\" = ?4 and \"JobType\" = ?5 "
           "order by \"VMID\", \"JobID\", \"ScheduleID\", \"DateTime\", \"JobType\" limit 1");
    q.Bind(1, VMID).Bind(2, JobID).Bind(3, ScheduleID).Bind(4, DbTimeText(dtStart));
    q.Bind(5, static_cast<int>(eJobType));
    if (q.Step()) return q.Int(0);
  }
  DbLog("The VM " + std::to_string(VMID) + " is not found in our work queue, adding.");
  return -1;
}

void TAppDB::DeleteWorkQueueRecordByID(int ID) {
  {
    Stmt q(Db(), "delete from \"WorkQueue\" where \"ID\" = ?1");
    q.Bind(1, ID);
    q.Run();
  }
  // Finding no row to delete is logged, not thrown.
  if (sqlite3_changes(Db()) == 0)
    DbLog("Unable to delete record as could not find ID for " + std::to_string(ID) +
          " in DeleteWorkQueueRecordByID");
}

void TAppDB::AddVMJobToQueue(const std::string& sVmx, int JobID, int ArchiveID, int ScheduleID,
                             const std::string& sTargetVolume, TJobType eJobType,
                             TDateTime dtStart) {
  DbLog("Adding Job " + std::to_string(JobID) + " to queue for Archive " +
        std::to_string(ArchiveID) + " for " + sVmx);
  std::string due = DbTimeText(dtStart);
  int vmid = VMIDforVirtualMachineVmx(sVmx);
  // An unknown machine queues nothing.
  if (vmid < 1) {
    DbLog("The VM \"" + sVmx + "\" is not found in our database, AddVMToQueue.");
    return;
  }

  // For restores, ending points into restore_ending, which lives until the function returns, so
  // the pointer stays valid through the log line.
  const char* ending = nullptr;
  const char* refusal = nullptr;
  int job = 0, schedule = 0, archive = ArchiveID;
  std::string target;
  std::string restore_ending;
  // What each type stores: backup keeps JobID and ScheduleID with ArchiveID -1; on-demand keeps
  // only the target with ArchiveID -1; delete, zip and unzip keep ArchiveID and no target;
  // restores keep ArchiveID and target. Any other type returns without logging.
  switch (eJobType) {
    case TJobType::jtDelete:
      ending = " for deletion.";
      refusal = " cannot be deleted as an archiveID is missing, AddVMToQueue.";
      break;
    case TJobType::jtZip:
      ending = " for zipping.";
      refusal = " cannot be zipped as an archiveID is missing, AddVMToQueue.";
      break;
    case TJobType::jtUnZip:
      ending = " for unzipping.";
      refusal = " cannot be unzipped as an archiveID is missing, AddVMToQueue.";
      break;
    case TJobType::jtRestore:
    case TJobType::jtRestoreRunning:
      restore_ending = " for restoring to " + Trim(sTargetVolume);
      ending = restore_ending.c_str();
      refusal = " cannot be restored as an archiveID is missing, AddVMToQueue.";
      target = sTargetVolume;
      break;
    case TJobType::jtOnDemand:
      ending = " for on Demand Backup.";
      archive = -1;
      target = sTargetVolume;
      break;
    case TJobType::jtBackup:
      ending = " for backup.";
      job = JobID;
      schedule = ScheduleID;
      archive = -1;
      target = sTargetVolume;
      break;
    default:
      return;  // nothing to queue
  }
  DbLog("Scheduled Job " + std::to_string(JobID) + ending);
  // Only types that need an archive are refused, and only for ArchiveID 0.
  if (refusal && ArchiveID == 0) {
    DbLog("The VM \"" + sVmx + "\"" + refusal);
    return;
  }
  Stmt q(Db(),
         "insert into \"WorkQueue\" (\"DateTime\", \"JobType\", \"VMID\", \"JobID\", "
         "\"ScheduleID\", \"ArchiveID\", \"TargetPath\") values (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  q.Bind(1, due).Bind(2, static_cast<int>(eJobType)).Bind(3, vmid).Bind(4, job).Bind(5, schedule);
  q.Bind(6, archive).Bind(7, target);
  q.Run();
}

int TAppDB::HasJobQueued(bool bBackupEnabled) {
  constexpr long long kDayMs = 86400000LL;
  // Ages are measured on the local wall clock, as the times are stored.
  const long long now = WallMs(ToLocal(Now()));
  // Rows at or before this floor are neither taken nor purged. Type 0 rows get type0_time, which
  // lies below the floor, so they are always skipped without their text being parsed.
  const long long floor = WallMs({1999, 9, 9, 0, 0, 0, 0});
  const long long type0_time = WallMs({1900, 1, 1, 0, 0, 0, 0});

  // The rows are read first and the statement finished before anything is deleted.
  std::vector<TWorkQueueRecord> rows;
  {
    // Sorting DateTime as text gives time order, because the stored form is fixed-width with
    // leading zeros.
    std::string sql = std::string("select ") + kWorkQueueColumns +
                      " from \"WorkQueue\" order by \"DateTime\", \"ID\"";  // = "WorkQueue_Order"
    Stmt q(Db(), sql.c_str());
    while (q.Step()) rows.push_back(ReadWorkQueueRecord(q));
  }

  int result = -1;
  int found_type = 0;
  std::vector<int> purge;
  for (const TWorkQueueRecord& r : rows) {
    long long t = type0_time;
    if (r.JobType != 0) {
      auto parsed = ParseIsoWallMs(r.ScheduledDateTime);
      // One unreadable time throws before anything is deleted, since purging happens only after
      // the loop.
      if (!parsed)
        throw TAppDBError("'" + r.ScheduledDateTime + "' is not a valid date and time", 0);
      t = *parsed;
    }
    // Rows due now or later are skipped as well, so future work is never aged or purged.
    if (!(t > floor && t < now)) continue;
    // Days are whole and rounded down: a backup 31.9 days old is kept, while one 32 days old is
    // purged. Other types go once they are 3 whole days old.
    long long days = (now - t) / kDayMs;
    bool backup = r.JobType == static_cast<int>(TJobType::jtBackup);
    if ((backup && days > 31) || (!backup && days > 2)) {
      purge.push_back(r.ID);
      DbLog(std::string(backup ? "Processing jobqueue found > 31 days old "
                               : "Processing jobqueue found > 2 days old ") +
            JobTypeWord(r.JobType) + " task - will delete task " + std::to_string(r.ID));
      continue;
    }
    // Types 2 to 7 are tested before the backup case, and the first due row of any of them, in
    // time order, is taken.
    if (r.JobType >= 2 && r.JobType <= 7) {
      result = r.ID;
      found_type = r.JobType;
      break;
    }
    // A due backup is taken only when backups are enabled; otherwise it is purged.
    if (backup) {
      if (bBackupEnabled) {
        result = r.ID;
        found_type = r.JobType;
        break;
      }
      purge.push_back(r.ID);
      DbLog("Processing jobqueue found old backup task - will delete task " + std::to_string(r.ID));
    }
  }
  if (result >= 0)
    DbLog("Processing jobqueue found " + JobTypeWord(found_type) + " task for " +
          std::to_string(result));
  // The row being returned is never in the purge list, because the loop stops as soon as it is
  // found.
  if (!purge.empty()) DeleteWorkQueueIDs(purge);
  return result;
}

TWorkQueueRecord TAppDB::WorkQueueRecordForID(int ID) {
  {
    std::string sql = std::string("select ") + kWorkQueueColumns +
                      " from \"WorkQueue\" where \"ID\" = ?1 limit 1";
    Stmt q(Db(), sql.c_str());
    q.Bind(1, ID);
    if (q.Step()) return ReadWorkQueueRecord(q);
  }
  DbLog("Unable to find ID for " + std::to_string(ID) + " in WorkQueueRecordForID");
  TWorkQueueRecord r;
  // -1 marks an ID that was not found.
  r.ID = -1;
  return r;
}

// ---- Ending the program --------------------------------------------------------------------

void SetHaltHandler(std::function<void(int)> handler) {
  g_halt = std::move(handler);
}

void CloseApplication() {
  TAppDB::disconnectSQLDatabase();
  // The lock file is removed only when DaemonName is empty.
  if (DaemonName.empty()) TAppDB::RemoveLockFile();
  Dialogs().RequestTerminate();
}

void HaltApplication() {
  CloseApplication();
  if (g_halt)
    g_halt(0);
  else
    std::exit(0);
}

}  // namespace tolbrin
