#include "core/vm_config.h"

#include <filesystem>
#include <map>
#include <utility>

#include "core/log_writer.h"
#include "core/text_loader.h"
#include "platform/files.h"

namespace tolbrin {

namespace {

namespace fs = std::filesystem;

// Names of the folder's entries in the order the listing gives them; a folder that can't be
// listed has none.
std::vector<std::string> EntryNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

// An entry of exactly that name in the folder that is a file itself (a link is not followed).
bool PlainFileIn(const std::string& folder, const std::string& name) {
  std::error_code ec;
  return fs::symlink_status(folder + name, ec).type() == fs::file_type::regular;
}

// Entries the snapshot descriptor made: snapshots with their disks and clones, clone-of and
// sentinel entries.
size_t SnapshotEntries(const TSnapshotDescriptor& d) {
  size_t n = d.Snapshot.size() + d.Clones.size() + d.Sentinels.size();
  for (const auto& s : d.Snapshot) n += s.disk.size() + s.Clones.size();
  return n;
}

}  // namespace

std::string TVMConfig::StripExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(0, dot);
}

bool TVMConfig::MatchesStar(std::string_view name, std::string_view prefix,
                            std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

TRODorozaFileset TVMConfig::Read(const TvmxHardwareData& VM) {
  TRODorozaFileset set;
  if (!VM.FileExists) return set;
  set.VM = VM;
  const size_t slash = VM.Config.rfind('/');
  set.path = slash == std::string::npos ? std::string() : VM.Config.substr(0, slash + 1);
  set.vmname = StripExtension(slash == std::string::npos ? VM.Config : VM.Config.substr(slash + 1));

  // One listing serves the log and snapshot-state names.
  const std::vector<std::string> names = EntryNames(set.path.empty() ? "." : set.path);
  for (const auto& name : names)
    if (MatchesStar(name, "", ".log")) set.log.push_back(name);

  if (TextFileExists(set.path + set.vmname + ".vmsd")) {
    set.snapmeta.vmsd = set.vmname + ".vmsd";
    for (const auto& name : names) {
      if (!MatchesStar(name, set.vmname, ".vmsn")) continue;
      TSnapState state;
      state.vmsn = name;
      const std::string vmem = StripExtension(name) + ".vmem";
      if (PlainFileIn(set.path, vmem)) state.vmem = vmem;
      set.snapmeta.state.push_back(std::move(state));
    }
    set.snapmeta.descriptor = TvmsdReader::Read(set.path + set.snapmeta.vmsd);
  }

  // Each file bounds its own lists, but a .vmx may name one large descriptor from thousands of
  // slots: the machine as a whole makes at most kMaxMachineEntries disks, extents and snapshot
  // entries, and each descriptor file is read once, however many slots (or links) name it.
  size_t left =
      kMaxMachineEntries - std::min(kMaxMachineEntries, SnapshotEntries(set.snapmeta.descriptor));
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const TvmdkDiskDescriptor>>
      read;
  bool cut = false;
  for (const auto& adapter : VM.diskSystem) {
    if (!adapter.present || adapter.Device.empty()) continue;
    for (const auto& dev : adapter.Device) {
      if (!dev.present || dev.deviceType != TBlockDeviceType::bdtDisk) continue;
      if (left == 0) {
        if (!cut)
          LogMessage("Disks from " + dev.fileName + " on of " + VM.Config +
                     " are not read: more than " + std::to_string(kMaxMachineEntries) +
                     " disks, extents and snapshot entries in all.");
        cut = true;
        break;
      }
      --left;
      TVirtualDisk disk;
      disk.fileName = dev.fileName;
      // An absolute name joined to the folder names no disk of this machine: it stays unread
      // (joined on Linux it could name some other file below the folder).
      if (dev.fileName.empty() || dev.fileName[0] != '/') {
        const std::string file = set.path + dev.fileName;
        const platform::PathStatus st = platform::StatPath(file);
        if (st.error == 0 && st.regular) {
          auto [at, fresh] = read.try_emplace({st.device, st.inode});
          if (fresh)
            at->second = std::make_shared<const TvmdkDiskDescriptor>(TvmdkHeader::Read(file));
          disk.descriptor = at->second;
        } else {
          // Missing, a folder, or refused by the reader (a pipe, a device, no permission).
          disk.descriptor = std::make_shared<const TvmdkDiskDescriptor>(TvmdkHeader::Read(file));
        }
        if (disk.descriptor->Extent.size() > left) {
          if (!cut)
            LogMessage("Extents from " + std::to_string(left) + " on of " + file + " (disk " +
                       dev.fileName + " of " + VM.Config + ") are not read: more than " +
                       std::to_string(kMaxMachineEntries) +
                       " disks, extents and snapshot entries in all.");
          cut = true;
          // The one copy the machine makes: the budget ends here.
          auto shortened = std::make_shared<TvmdkDiskDescriptor>(*disk.descriptor);
          shortened->Extent.resize(left);
          disk.descriptor = std::move(shortened);
        }
        left -= disk.descriptor->Extent.size();
      }
      set.disk.push_back(std::move(disk));
    }
    if (cut && left == 0) break;
  }
  return set;
}

bool TVMConfig::IsLinkedClone(const TRODorozaFileset& VMConfig) {
  return VMConfig.snapmeta.descriptor.numCloneOf > 0;
}

bool TVMConfig::ValidateBackupJob(const std::string& sVmx, std::string& sError) {
  bool auto_protect = false, raw_disk = false, non_local = false;
  TvmxHardwareData vm;
  if (TextFileExists(sVmx)) {
    vm = TvmxHardware::Read(sVmx);
    auto_protect = vm.autoProtect;
    raw_disk = TvmxHardware::HasRawDisk(vm.diskSystem);
    non_local = TvmxHardware::HasNonLocalDisk(sVmx, vm.diskSystem);
  }
  bool ok = true;
  if (auto_protect) {
    sError += "VM has auto protect snapshots enabled, unable to backup.";
    ok = false;
  }
  if (raw_disk) {
    sError += "VM has raw disk support, unable to backup.";
    ok = false;
  }
  if (non_local) {
    sError += "VM has a disk outside of the current VM folder, unable to backup.";
    LogMessage("The non local disk is " + TvmxHardware::FirstNonLocalDisk(sVmx, vm.diskSystem));
    ok = false;
  }
  return ok;
}

}  // namespace tolbrin
