#include "core/vmsd_reader.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "core/log_writer.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"

namespace tolbrin {

namespace {

// The text std::to_string gives for a non-negative number (no sign, no leading zero).
int CanonicalNumber(std::string_view t) {
  if (t.empty() || t.size() > 9 || (t.size() > 1 && t[0] == '0')) return -1;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// For every snapshot K, the last disk number J of keys "snapshotK.diskJ.*", in one walk: the
// answer of FindLastIDListNumber("snapshotK.disk") for each K without a walk per snapshot.
std::map<int, int> LastDiskNumbers(const std::vector<std::string>& lines,
                                   const std::string& source) {
  std::map<int, int> last;
  std::string ignored;
  for (const auto& raw : lines) {
    std::string_view line = TrimView(raw);
    if (!line.empty() && line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (!StartsWithTextAscii(key, "snapshot")) continue;
    size_t dot = key.find('.', 8);
    if (dot == std::string_view::npos) continue;
    const int k = CanonicalNumber(key.substr(8, dot - 8));
    if (k < 0 || k > kMaxSnapshotListNumber) continue;
    std::string_view rest = key.substr(dot + 1);
    if (!StartsWithTextAscii(rest, "disk")) continue;
    rest = TrimView(rest.substr(4));
    size_t dot2 = rest.find('.');
    if (dot2 == std::string_view::npos) continue;
    std::string_view number = TrimView(rest.substr(0, dot2));
    if (number.empty()) continue;
    const int j = TiniReader::ParseInt32(number).value_or(-1);
    if (j > kMaxSnapshotListNumber) {
      if (ignored.empty()) ignored = std::string(key);
      continue;
    }
    auto [it, fresh] = last.emplace(k, j);
    if (!fresh) it->second = std::max(it->second, j);
  }
  if (!ignored.empty())
    LogMessage("Ignored key \"" + ignored + "\" and any like it in " + source + ": number above " +
               std::to_string(kMaxSnapshotListNumber) + ".");
  return last;
}

// Entries to make for a count read from the file: never more than the bound. With `logged`,
// one line serves every count of that kind (one per snapshot would flood the log).
size_t Capped(std::int32_t count, const std::string& key, const std::string& source,
              bool* logged = nullptr) {
  if (count <= 0) return 0;
  if (count > kMaxSnapshotListNumber) {
    if (logged && *logged) return kMaxSnapshotListNumber;
    if (logged) *logged = true;
    LogMessage("Count " + key + " = " + std::to_string(count) + " in " + source + " is above " +
               std::to_string(kMaxSnapshotListNumber) + "; only that many entries are read.");
    return kMaxSnapshotListNumber;
  }
  return static_cast<size_t>(count);
}

// Entries of one kind that the snapshots of a file make together: a bound per snapshot alone
// still lets a hundred thousand snapshots make billions.
class EntryBudget {
 public:
  EntryBudget(const char* what, const std::string& source) : what_(what), source_(source) {}
  // How many of `wanted` entries, keys `key` + 0 on, may still be made.
  size_t Take(size_t wanted, const std::string& key) {
    const size_t granted = std::min(wanted, left_);
    left_ -= granted;
    if (granted < wanted && !logged_) {
      logged_ = true;
      LogMessage("Entries from " + key + std::to_string(granted) + " on in " + source_ +
                 " are not read: more than " + std::to_string(kMaxSnapshotListNumber) +
                 " snapshot " + what_ + " in all.");
    }
    return granted;
  }

 private:
  const char* what_;
  const std::string& source_;
  size_t left_ = kMaxSnapshotListNumber;
  bool logged_ = false;
};

}  // namespace

TSnapshotDescriptor TvmsdReader::Read(const std::string& sFileName) {
  auto lines = LoadTextLines(sFileName);
  if (!lines) return {};
  return ReadLines(std::move(*lines), sFileName);
}

TSnapshotDescriptor TvmsdReader::ReadLines(std::vector<std::string> slIni,
                                           const std::string& source) {
  RemoveSpacesAroundEqualSign(slIni);
  const TiniKeyIndex ini(slIni);
  TSnapshotDescriptor d;
  d.FileExists = true;
  d.Config = source;
  d.Encoding = ini.Str(".encoding");
  d.lastUID = ini.Int("snapshot.lastUID");
  d.current = ini.Int("snapshot.current");
  d.numSnapshots = ini.Int("snapshot.numSnapshots");

  if (d.numSnapshots > 0) {
    // The list's length comes from the numbered keys, not from the count.
    const int last = FindLastIDListNumber("snapshot", slIni, kMaxSnapshotListNumber, source);
    const std::map<int, int> last_disk =
        last >= 0 ? LastDiskNumbers(slIni, source) : std::map<int, int>{};
    d.Snapshot.reserve(static_cast<size_t>(last + 1));
    EntryBudget disk_budget("disks", source), clone_budget("clones", source);
    bool clone_count_logged = false;
    for (int k = 0; k <= last; ++k) {
      const std::string p = "snapshot" + std::to_string(k);
      TSnapshotData s;
      s.uid = ini.Int(p + ".uid");
      s.filename = ini.Str(p + ".filename");
      s.parent = ini.Int(p + ".parent");
      s.displayName = ini.Str(p + ".displayName");
      s.description = ini.Str(p + ".description");
      s.createTimeHigh = ini.Str(p + ".createTimeHigh");
      s.createTimeLow = ini.Str(p + ".createTimeLow");
      s.numDisks = ini.Int(p + ".numDisks");
      auto disks = last_disk.find(k);
      const int last_j = disks == last_disk.end() ? -1 : disks->second;
      const size_t disk_count =
          disk_budget.Take(last_j < 0 ? 0 : static_cast<size_t>(last_j) + 1, p + ".disk");
      s.disk.reserve(disk_count);
      for (size_t j = 0; j < disk_count; ++j) {
        const std::string q = p + ".disk" + std::to_string(j);
        s.disk.push_back({ini.Str(q + ".filename"), ini.Str(q + ".node")});
      }
      s.numClones = ini.Int(p + ".numClones");
      const size_t clones = clone_budget.Take(
          Capped(s.numClones, p + ".numClones", source, &clone_count_logged), p + ".clone");
      s.Clones.reserve(clones);
      for (size_t i = 0; i < clones; ++i)
        s.Clones.push_back(ini.Str(p + ".clone" + std::to_string(i)));
      d.Snapshot.push_back(std::move(s));
    }
  }

  d.numCloneOf = ini.Int("numCloneOf");
  const size_t clone_of = Capped(d.numCloneOf, "numCloneOf", source);
  d.Clones.reserve(clone_of);
  for (size_t i = 0; i < clone_of; ++i) d.Clones.push_back(ini.Str("cloneOf" + std::to_string(i)));
  d.numSentinels = ini.Int("numSentinels");
  const size_t sentinels = Capped(d.numSentinels, "numSentinels", source);
  d.Sentinels.reserve(sentinels);
  for (size_t i = 0; i < sentinels; ++i)
    d.Sentinels.push_back(ini.Str("sentinel" + std::to_string(i)));
  return d;
}

}  // namespace tolbrin
