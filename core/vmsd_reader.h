// Reader of a machine's snapshot descriptor (.vmsd): its snapshots with their disks and the
// machine's clone relations. Reads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ini_reader.h"

namespace tolbrin {

struct TSnapShotDisk {
  std::string fileName;
  std::string node;
  bool operator==(const TSnapShotDisk&) const = default;
};
using TSnapshotDiskList = std::vector<TSnapShotDisk>;
using TCloneList = std::vector<std::string>;

struct TSnapshotData {
  std::int32_t uid = 0;
  std::string filename;
  std::int32_t parent = 0;
  std::string displayName;
  std::string description;
  std::string createTimeHigh;  // as written
  std::string createTimeLow;   // as written
  std::int32_t numDisks = 0;
  TSnapshotDiskList disk;
  std::int32_t numClones = 0;
  TCloneList Clones;
  bool operator==(const TSnapshotData&) const = default;
};
using TSnapshotChain = std::vector<TSnapshotData>;
using TCloneOfChain = std::vector<std::string>;
using TSentinelChain = std::vector<std::string>;

struct TSnapshotDescriptor {
  bool FileExists = false;
  std::string Encoding;  // stored, not applied
  std::string Config;    // the .vmsd path that was read
  std::int32_t lastUID = 0;
  std::int32_t current = 0;
  std::int32_t numSnapshots = 0;
  TSnapshotChain Snapshot;
  std::int32_t numCloneOf = 0;
  TCloneOfChain Clones;
  std::int32_t numSentinels = 0;
  TSentinelChain Sentinels;

  void Clear() { *this = TSnapshotDescriptor{}; }
  bool operator==(const TSnapshotDescriptor&) const = default;
};

// Counts and numbers beyond what VMware writes; entries past it are not made (logged).
inline constexpr int kMaxSnapshotListNumber = 100000;

class TvmsdReader : public TiniReader {
 public:
  TvmsdReader() = delete;

  // A missing file gives FileExists false; an existing one that can't be read throws
  // std::system_error.
  static TSnapshotDescriptor Read(const std::string& sFileName);
  // The same over lines already loaded; `source` names them in log lines and becomes Config.
  static TSnapshotDescriptor ReadLines(std::vector<std::string> slIni, const std::string& source);
};

}  // namespace tolbrin
