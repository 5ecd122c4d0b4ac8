// What makes up one virtual machine in its folder: log files, the snapshot descriptor with the
// snapshot state files, and the descriptor of every virtual disk, next to its .vmx data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/vmdk_header.h"
#include "core/vmsd_reader.h"
#include "core/vmx_reader.h"

namespace tolbrin {

using TfileSet = std::vector<std::string>;  // file names without folder

struct TVirtualDisk {
  std::string fileName;  // as the .vmx gives it
  // Shared by every disk that names the same file: thousands of slots may name one large
  // descriptor, and a copy each would multiply its size. Never null.
  std::shared_ptr<const TvmdkDiskDescriptor> descriptor =
      std::make_shared<const TvmdkDiskDescriptor>();
  bool operator==(const TVirtualDisk& other) const {
    return fileName == other.fileName && *descriptor == *other.descriptor;
  }
};
using Tvmdk = std::vector<TVirtualDisk>;

struct TSnapState {
  std::string vmsn;
  std::string vmem;  // "" when there is no partner file
  bool operator==(const TSnapState&) const = default;
};
using TSnapStateList = std::vector<TSnapState>;

struct TSnapmetafileSet {
  std::string vmsd;  // "" when the machine has none
  TSnapStateList state;
  TSnapshotDescriptor descriptor;
  bool operator==(const TSnapmetafileSet&) const = default;
};

struct TRODorozaFileset {
  TvmxHardwareData VM;
  std::string path;    // the machine's folder, with a trailing "/"
  std::string vmname;  // the .vmx name without its extension
  TSnapmetafileSet snapmeta;
  Tvmdk disk;
  TfileSet log;

  void Clear() { *this = TRODorozaFileset{}; }
  bool operator==(const TRODorozaFileset&) const = default;
};

// What one machine's files may make together (disk entries, their descriptors' extents, the
// snapshot descriptor's entries), the bound a single list of one file has; beyond it, disks
// and extents are left out with a log line.
inline constexpr size_t kMaxMachineEntries = 100000;

class TVMConfig {
 public:
  TVMConfig() = delete;

  // The file set of a machine whose .vmx the caller has read. File names are matched as the
  // shell matches "*" (any run of characters, the rest literally, letter case counts); links
  // in the folder are listed by name and never followed. Each disk descriptor file is read
  // once, however many slots name it; what the machine makes is bounded by kMaxMachineEntries.
  // Errors of the disk and snapshot readers (a file that exists but can't be read) pass
  // through.
  static TRODorozaFileset Read(const TvmxHardwareData& VM);
  static bool IsLinkedClone(const TRODorozaFileset& VMConfig);
  // Appends the reasons a machine can't be backed up to sError; true when there are none.
  static bool ValidateBackupJob(const std::string& sVmx, std::string& sError);

  // The text before the name's last "."; "" when it has none or it is the first character.
  static std::string StripExtension(const std::string& name);
  // name matches prefix + "*" + suffix.
  static bool MatchesStar(std::string_view name, std::string_view prefix, std::string_view suffix);
};

}  // namespace tolbrin
