// The snapshot descriptor over any file: every list stays within the bound whatever its count
// or key numbers say (the snapshots' disks and clones within one budget for the whole file),
// counts are taken as written while the entries follow them up to the bound, and every field
// (each snapshot's disks included) reads as the key=value reader's line walk reads it.
#include <algorithm>

#include "core/text_loader.h"
#include "core/vmsd_reader.h"
#include "support/fuzz_support.h"

using namespace tolbrin;

namespace {

using Lines = std::vector<std::string>;

std::string S(const Lines& l, const std::string& key) {
  return TiniReader::ReadString(l, key);
}
int I(const Lines& l, const std::string& key) {
  return TiniReader::ReadInteger(l, key);
}

// Entries a count asks for, within the bound.
size_t Capped(std::int32_t count) {
  return static_cast<size_t>(std::clamp(count, 0, kMaxSnapshotListNumber));
}

// Entries compared with the line walk (each is a walk over every line): the first ones and
// the last.
constexpr size_t kWalked = 16;
bool Walked(size_t i, size_t count) {
  return i < kWalked || i + 1 == count;
}

// `got` holds `count` entries, the values of keys prefix0, prefix1, ...
bool SameList(const std::vector<std::string>& got, const Lines& l, const std::string& prefix,
              size_t count) {
  if (got.size() != count) return false;
  for (size_t i = 0; i < count; ++i)
    if (Walked(i, count) && got[i] != S(l, prefix + std::to_string(i))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteFile("vm/machine.vmsd", bytes);
  const TSnapshotDescriptor d = TvmsdReader::Read(path);

  Lines l = SplitLines(DecodeText(bytes));
  FUZZ_CHECK(TvmsdReader::ReadLines(l, path) == d, "the file reads other than its lines");
  TiniReader::RemoveSpacesAroundEqualSign(l);

  FUZZ_CHECK(d.FileExists && d.Config == path, "file not named");
  FUZZ_CHECK(d.Encoding == S(l, ".encoding"), "encoding");
  FUZZ_CHECK(d.lastUID == I(l, "snapshot.lastUID") && d.current == I(l, "snapshot.current") &&
                 d.numSnapshots == I(l, "snapshot.numSnapshots"),
             "snapshot counters");
  FUZZ_CHECK(d.numCloneOf == I(l, "numCloneOf") && d.numSentinels == I(l, "numSentinels"),
             "counts");
  FUZZ_CHECK(SameList(d.Clones, l, "cloneOf", Capped(d.numCloneOf)), "clone-of list");
  FUZZ_CHECK(SameList(d.Sentinels, l, "sentinel", Capped(d.numSentinels)), "sentinel list");

  const int last = d.numSnapshots > 0 ? TiniReader::FindLastIDListNumber(
                                            "snapshot", l, kMaxSnapshotListNumber, "fuzz")
                                      : -1;
  FUZZ_CHECK(d.Snapshot.size() == static_cast<size_t>(last + 1),
             "snapshots: " + std::to_string(d.Snapshot.size()));
  FUZZ_CHECK(d.Snapshot.size() <= kMaxSnapshotListNumber + 1, "snapshots beyond the bound");
  // The snapshots of one file make at most the bound of disks, and of clones, all together: each
  // takes what its keys ask for while the budget lasts, in number order.
  size_t disks_left = kMaxSnapshotListNumber, clones_left = kMaxSnapshotListNumber;
  for (size_t k = 0; k < d.Snapshot.size(); ++k) {
    const TSnapshotData& s = d.Snapshot[k];
    const std::string p = "snapshot" + std::to_string(k);
    const size_t clones = std::min(Capped(s.numClones), clones_left);
    clones_left -= clones;
    FUZZ_CHECK(s.disk.size() <= disks_left && s.Clones.size() == clones,
               "lists of " + p + " beyond what the budget left");
    const size_t disk_budget = disks_left;
    disks_left -= s.disk.size();
    if (!Walked(k, d.Snapshot.size())) continue;
    FUZZ_CHECK(SameList(s.Clones, l, p + ".clone", clones), "clones of " + p);
    TSnapshotData want;
    want.uid = I(l, p + ".uid");
    want.filename = S(l, p + ".filename");
    want.parent = I(l, p + ".parent");
    want.displayName = S(l, p + ".displayName");
    want.description = S(l, p + ".description");
    want.createTimeHigh = S(l, p + ".createTimeHigh");
    want.createTimeLow = S(l, p + ".createTimeLow");
    want.numDisks = I(l, p + ".numDisks");
    const int disks =
        TiniReader::FindLastIDListNumber(p + ".disk", l, kMaxSnapshotListNumber, "fuzz");
    for (int j = 0; j <= disks && static_cast<size_t>(j) < disk_budget; ++j) {
      const std::string q = p + ".disk" + std::to_string(j);
      want.disk.push_back({S(l, q + ".filename"), S(l, q + ".node")});
    }
    want.numClones = I(l, p + ".numClones");
    want.Clones = s.Clones;  // checked above
    FUZZ_CHECK(s.disk == want.disk, "disks of " + p + ": " + std::to_string(s.disk.size()) +
                                        " read, " + std::to_string(want.disk.size()) + " walked");
    FUZZ_CHECK(s == want, "a field of " + p + " differs from the line walk");
  }
  return 0;
}
