// The database's time texts, as the work queue reads them back: a time the system wrote reads
// back as that very millisecond (the queue's due and age rules decide by it), and any other
// text is either a well-formed date and time, read as such, or refused with the database
// error, never taken as some other time.
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <regex>

#include "core/app_db.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;
using namespace std::chrono;

namespace {

constexpr long long kDay = 86400000;

sqlite3* Raw() {
  static sqlite3* db = [] {
    fuzz::ConnectDatabase();
    sqlite3* h = nullptr;
    if (sqlite3_open_v2((fuzz::DataFolder() + "tolbrin.db").c_str(), &h, SQLITE_OPEN_READWRITE,
                        nullptr) != SQLITE_OK)
      fuzz::Fail(__FILE__, __LINE__, "unable to open the database");
    sqlite3_busy_timeout(h, 10000);
    return h;
  }();
  return db;
}

void Exec(const char* sql) {
  if (sqlite3_exec(Raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    fuzz::Fail(__FILE__, __LINE__, sqlite3_errmsg(Raw()));
}

long long Queue(const std::string& when, int type) {
  Exec("delete from \"WorkQueue\"");
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(Raw(), "insert into \"WorkQueue\" (\"DateTime\", \"JobType\") values (?1, ?2)",
                     -1, &q, nullptr);
  sqlite3_bind_text(q, 1, when.data(), static_cast<int>(when.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(q, 2, type);
  if (sqlite3_step(q) != SQLITE_DONE) fuzz::Fail(__FILE__, __LINE__, sqlite3_errmsg(Raw()));
  sqlite3_finalize(q);
  return sqlite3_last_insert_rowid(Raw());
}

int Rows() {
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(Raw(), "select count(*) from \"WorkQueue\"", -1, &q, nullptr);
  sqlite3_step(q);
  const int n = sqlite3_column_int(q, 0);
  sqlite3_finalize(q);
  return n;
}

long long Ms(int y, unsigned m, unsigned d) {
  return duration_cast<milliseconds>(sys_days(year(y) / month(m) / day(d)).time_since_epoch())
      .count();
}

// The queue's decision for a row of `type` due at `t` (ms since 1970, wall clock) at `now`.
struct Outcome {
  bool taken;   // HasJobQueued answers the row
  bool purged;  // the row is deleted
};
Outcome Decide(long long t, long long now, int type, bool backup_enabled) {
  if (type == 0) t = Ms(1900, 1, 1);
  if (!(t > Ms(1999, 9, 9) && t < now)) return {false, false};
  const long long days = (now - t) / kDay;
  if (type == 1) {
    if (days > 31) return {false, true};
    return {backup_enabled, !backup_enabled};
  }
  if (days > 2) return {false, true};
  return {type >= 2 && type <= 7, false};
}

// The stored forms the queue accepts: yyyy-mm-dd, optionally "T" or a blank with hh:nn, then
// optionally :ss and a fraction, then optionally "Z". nullopt for anything else.
std::optional<long long> Oracle(const std::string& s) {
  static const std::regex form(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,]([0-9]+))?)?)?Z?");
  std::smatch m;
  if (!std::regex_match(s, m, form)) return std::nullopt;
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  const year_month_day date{year(num(1)), month(static_cast<unsigned>(num(2))),
                            day(static_cast<unsigned>(num(3)))};
  if (!date.ok() || num(4) > 23 || num(5) > 59 || num(6) > 59) return std::nullopt;
  long long ms = 0;
  if (m[7].matched) ms = std::stoll((m[7].str() + "00").substr(0, 3));
  return duration_cast<milliseconds>(sys_days(date).time_since_epoch()).count() +
         ((num(4) * 60LL + num(5)) * 60 + num(6)) * 1000 + ms;
}

void Check(const std::string& when, int type, bool backup_enabled, long long now,
           std::optional<long long> t) {
  const long long id = Queue(when, type);
  TAppDB::SetClock([now] { return system_clock::time_point(milliseconds(now)); });
  int got;
  try {
    got = TAppDB::HasJobQueued(backup_enabled);
  } catch (const TAppDBError&) {
    FUZZ_CHECK(type != 0 && !t, "time text refused: " + when);
    return;
  }
  FUZZ_CHECK(type == 0 || t, "malformed time text taken: " + when);
  const Outcome want = Decide(t.value_or(0), now, type, backup_enabled);
  FUZZ_CHECK(got == (want.taken ? id : -1), "queue answer for " + when);
  FUZZ_CHECK(Rows() == (want.purged ? 0 : 1), "queue purge for " + when);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Raw();
  Input in(data, size);
  const std::uint8_t mode = in.Byte();
  const int type = mode % 8;
  const bool backup_enabled = mode & 8;
  if (mode & 0x80) {
    // A time the system wrote: any millisecond from 1999 to 2100, read back at a moment from
    // three days before it to forty days after.
    long long t = 0, offset = 0;
    for (int i = 0; i < 6; ++i) t = t << 8 | in.Byte();
    for (int i = 0; i < 4; ++i) offset = offset << 8 | in.Byte();
    const long long from = Ms(1999, 9, 1), to = Ms(2100, 1, 1);
    t = from + t % (to - from);
    const long long now = t - 3 * kDay + offset % (43 * kDay);
    const TDateTime when{milliseconds(t)};
    Check((mode & 0x40) ? DbTimeTextZ(when) : DbTimeText(when), type, backup_enabled, now, t);
  } else {
    const std::string text = in.Rest();
    Check(text, type, backup_enabled, Ms(2026, 12, 17) + 12 * 3600000LL, Oracle(text));
  }
  TAppDB::SetClock(nullptr);
  return 0;
}
