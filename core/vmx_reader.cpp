/*
 * Reads a VMware machine's .vmx into TvmxHardwareData: the file's lines are loaded, spaces around
 * "=" removed, and a key index built over them that Read queries field by field. Read stops early
 * for an encrypted machine. Otherwise the storage controllers come from two passes: Layout walks
 * the raw lines once to find the highest adapter number per kind and the highest slot number per
 * adapter, then ReadDiskSystem looks up each adapter and slot by rebuilt key names. The resulting
 * TDiskSystem feeds HasRawDisk and the non-local disk queries, while VMPackageSize only looks at
 * the file system.
 */
#include "core/vmx_reader.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "core/log_writer.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"

namespace tolbrin {

namespace {

struct Kind {
  const char* name;
  TAdapterType type;
};
// The order here fixes the order of TDiskSystem (IDE, SCSI, SATA, NVMe), and index k is the kind's
// row in Layout's arrays.
constexpr std::array<Kind, 4> kKinds{{{"ide", TAdapterType::atIDE},
                                      {"scsi", TAdapterType::atSCSI},
                                      {"sata", TAdapterType::atSATA},
                                      {"nvme", TAdapterType::atNVMe}}};

// The decimal text std::to_string gives for 0..max (no sign, no leading zero).
int CanonicalNumber(std::string_view t, int max) {
  // At most three digits keeps v below 1000, so no overflow; "7" gives 7, while "07", "+7" and
  // "64" (above 63) give -1.
  if (t.empty() || t.size() > 3 || (t.size() > 1 && t[0] == '0')) return -1;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : -1;
}

// Highest adapter number per kind and highest slot number per adapter, in one walk over the
// lines. Gives what FindLastAdapterNumber(kind) and FindLastIDListNumber(kind + N + ":") give,
// with numbers beyond VMware's bounds ignored.
struct Layout {
  std::array<int, 4> last_adapter{-1, -1, -1, -1};
  // Indexed [kind][adapter]; an adapter number accepted here is at most kMaxAdapterNumber, so 64
  // entries per kind suffice.
  std::array<std::array<int, kMaxAdapterNumber + 1>, 4> last_slot{};
  std::string ignored_key;
  int ignored_bound = 0;

  explicit Layout(const std::vector<std::string>& lines) {
    // The {} above zeroes every entry; -1 is needed so an adapter without slot keys gets no
    // devices instead of slot 0.
    for (auto& kind : last_slot) kind.fill(-1);
    for (const auto& raw : lines) {
      std::string line = TiniReader::Trim(raw);
      if (line.empty() || line[0] == '#') continue;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string_view key = std::string_view(line).substr(0, eq);
      size_t colon = key.find(':');
      // Only slot keys such as "scsi0:1.present" carry a ":", so an adapter known only from
      // "scsi1.present" is not counted.
      if (colon == std::string_view::npos) continue;
      for (size_t k = 0; k < kKinds.size(); ++k) {
        std::string_view name = kKinds[k].name;
        if (!StartsWithTextAscii(key, name)) continue;
        // The kind holds no ":", so the first ":" lies behind it.
        std::string_view adapter_text = key.substr(name.size(), colon - name.size());
        std::string trimmed = TiniReader::Trim(adapter_text);
        // Adapter counting is lenient: " 1" or a failed parse (-1, which max ignores) is allowed
        // here.
        if (!trimmed.empty()) {
          int n = TiniReader::ParseInt32(trimmed).value_or(-1);
          if (n > kMaxAdapterNumber)
            Ignore(key, kMaxAdapterNumber);
          else
            last_adapter[k] = std::max(last_adapter[k], n);
        }
        // Slot keys of adapter N begin with exactly kind + N + ":".
        int adapter = CanonicalNumber(adapter_text, kMaxAdapterNumber);
        if (adapter < 0) continue;
        std::string rest = TiniReader::Trim(key.substr(colon + 1));
        size_t dot = rest.find('.');
        if (dot == std::string::npos) continue;
        std::string slot_text = TiniReader::Trim(std::string_view(rest).substr(0, dot));
        if (slot_text.empty()) continue;
        // A failed parse gives -1, which leaves the maximum unchanged.
        int slot = TiniReader::ParseInt32(slot_text).value_or(-1);
        if (slot > kMaxSlotNumber)
          Ignore(key, kMaxSlotNumber);
        else
          last_slot[k][adapter] = std::max(last_slot[k][adapter], slot);
      }
    }
  }

  // Only the first offending key and its bound are kept, so one log line covers them all.
  void Ignore(std::string_view key, int bound) {
    if (!ignored_key.empty()) return;
    ignored_key = std::string(key);
    ignored_bound = bound;
  }
};

TBlockDevice ReadBlockDevice(const TiniKeyIndex& ini, const std::string& controller, int n) {
  const std::string p = controller + ":" + std::to_string(n) + ".";
  TBlockDevice dev;
  dev.ID = n;
  dev.present = ini.Bool(p + "present");
  // Lower-cased first, so "CDROM-IMAGE" matches; a missing or unknown type is read as a disk.
  const std::string t = TiniReader::LowerCase(ini.Str(p + "deviceType"));
  if (t == "cdrom-image" || t == "cdrom-raw" || t == "scsi-cdrom" || t == "atapi-cdrom") {
    dev.deviceType = TBlockDeviceType::bdtCdrom;
    dev.startConnected = ini.Bool(p + "startconnected");
  } else if (t == "rawdisk") {
    dev.deviceType = TBlockDeviceType::bdtRawDisk;
    dev.startConnected = true;
  } else {
    dev.deviceType = TBlockDeviceType::bdtDisk;
    dev.startConnected = true;
  }
  dev.fileName = ini.Str(p + "fileName");
  return dev;
}

TDiskSystem ReadDiskSystem(const std::vector<std::string>& lines, const TiniKeyIndex& ini,
                           const std::string& source) {
  Layout layout(lines);
  if (!layout.ignored_key.empty())
    LogMessage("Ignored key \"" + layout.ignored_key + "\" and any like it in " + source +
               ": number above " + std::to_string(layout.ignored_bound) + ".");
  TDiskSystem disks;
  for (size_t k = 0; k < kKinds.size(); ++k) {
    const Kind& kind = kKinds[k];
    // Every number from 0 to the highest is made, so keys only for scsi2 still yield scsi0, scsi1
    // and scsi2 entries.
    for (int n = 0; n <= layout.last_adapter[k]; ++n) {
      const std::string name = std::string(kind.name) + std::to_string(n);
      TStorageAdapter adapter;
      adapter.channel = n;
      adapter.adapterType = kind.type;
      switch (kind.type) {
        case TAdapterType::atIDE:
          // The IDE "present" key is not read.
          adapter.present = true;
          adapter.virtualDev = "ATAPI";
          break;
        case TAdapterType::atSCSI:
          adapter.present = ini.Bool(name + ".present");
          adapter.virtualDev = ini.Str(name + ".virtualDev");
          break;
        case TAdapterType::atSATA:
          adapter.present = ini.Bool(name + ".present");
          adapter.virtualDev = "ahci";
          break;
        case TAdapterType::atNVMe:
          adapter.present = ini.Bool(name + ".present");
          adapter.virtualDev = "nvme";
          break;
      }
      // A last_slot of -1 gives reserve(0) and no devices.
      const int last_slot = layout.last_slot[k][static_cast<size_t>(n)];
      adapter.Device.reserve(static_cast<size_t>(last_slot + 1));
      for (int slot = 0; slot <= last_slot; ++slot)
        adapter.Device.push_back(ReadBlockDevice(ini, name, slot));
      disks.push_back(std::move(adapter));
    }
  }
  return disks;
}

// Folder part with its trailing "/", "" when the path has none.
std::string ExtractFilePath(const std::string& path) {
  // Only "/" counts as a separator: "vm/a.vmx" gives "vm/", and "a.vmx" gives "".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  return (!path.empty() && path.back() == '/') ? path : path + "/";
}

const TBlockDevice* FindNonLocalDisk(const std::string& sVmx, const TDiskSystem& diskSystem) {
  // With no folder in sVmx, home becomes "/", so any disk with a folder part other than "/" counts
  // as non-local.
  const std::string home = IncludeTrailingPathDelimiter(ExtractFilePath(sVmx));
  for (const auto& adapter : diskSystem) {
    if (!adapter.present) continue;
    for (const auto& dev : adapter.Device) {
      // CD-ROMs and raw disks are never non-local disks.
      if (!dev.present || dev.deviceType != TBlockDeviceType::bdtDisk) continue;
      const std::string folder = ExtractFilePath(dev.fileName);
      if (folder.empty()) continue;
      // Plain text comparison: "./vm/" and "vm/" differ.
      if (IncludeTrailingPathDelimiter(folder) != home) return &dev;
    }
  }
  return nullptr;
}

}  // namespace

TDiskSystem TvmxHardware::ReadDiskSystem(const std::vector<std::string>& slIni,
                                         const std::string& source) {
  // A new index is built per call; slIni must already have had RemoveSpacesAroundEqualSign
  // applied.
  return tolbrin::ReadDiskSystem(slIni, TiniKeyIndex(slIni), source);
}

TvmxHardwareData TvmxHardware::Read(const std::string& sFileName) {
  TvmxHardwareData d;
  auto lines = LoadTextLines(sFileName);
  if (!lines) return d;
  // Must run before the index and Layout are built, so "key = value" yields the key without
  // trailing spaces.
  RemoveSpacesAroundEqualSign(*lines);
  const TiniKeyIndex ini(*lines);

  d.FileExists = true;
  d.Encoding = ini.Str(".encoding");
  d.Config = sFileName;
  d.DisplayName = ini.Str("displayName");
  d.encryptedVMGuid = ini.Str("encryptedVM.guid");
  // Letter case counts: only "partial" exactly marks a partly encrypted machine. VMware writes
  // the type as "vmx.encryptionType" (a Windows 11 guest with a virtual TPM); the plain key is
  // read as well.
  const bool partial =
      ini.Str("vmx.encryptionType") == "partial" || ini.Str("encryptionType") == "partial";
  d.encryptionType = partial ? TEncryptionType::partial : TEncryptionType::none;
  // A partial type overrides the key safe: such a machine is still read in full below.
  d.encrypted =
      !ini.Str("encryption.keySafe").empty() && d.encryptionType != TEncryptionType::partial;

  if (d.encrypted) {
    // Nothing else of an encrypted machine can be read.
    d.encryptionType = TEncryptionType::full;
    d.guestOS = GuestOSFromCode("unknown");
    d.cleanShutdown = true;
    return d;
  }
  d.ConfigVersion = ini.Int("config.version");
  d.VirtualHWVersion = ini.Int("virtualHW.version");
  d.deploymentPlatform = ini.Str("deploymentPlatform");
  d.VirtualHWproductCompatibility = ini.Str("virtualHW.productCompatibility");
  d.nvRAM = ini.Str("nvram");
  d.memSize = ini.Int("memsize");
  // The code is trimmed and lower-cased before the lookup, so " WINDOWS9-64 " and "windows9-64"
  // give the same row.
  d.guestOS = GuestOSFromCode(LowerCase(Trim(ini.Str("guestOS"))));
  // Reuses the lines and index prepared above, and logs with the path as passed in.
  d.diskSystem = tolbrin::ReadDiskSystem(*lines, ini, sFileName);
  d.extendedConfigFile = ini.Str("extendedConfigFile");
  d.checkpointvmState = ini.Str("checkpoint.vmState");
  d.cleanShutdown = ini.Bool("cleanShutdown");
  d.annotation = ini.Str("annotation");
  d.UUIDBios = ini.Str("uuid.bios");
  d.numvcpus = ini.Int("numvcpus");
  // A missing key gives false.
  d.autoProtect = ini.Bool("rollingTier0.live", false);
  return d;
}

bool TvmxHardware::HasRawDisk(const TDiskSystem& diskSystem) {
  for (const auto& adapter : diskSystem) {
    if (!adapter.present) continue;
    for (const auto& dev : adapter.Device)
      if (dev.present && dev.deviceType == TBlockDeviceType::bdtRawDisk) return true;
  }
  return false;
}

bool TvmxHardware::HasNonLocalDisk(const std::string& sVmx, const TDiskSystem& diskSystem) {
  return FindNonLocalDisk(sVmx, diskSystem) != nullptr;
}

std::string TvmxHardware::FirstNonLocalDisk(const std::string& sVmx,
                                            const TDiskSystem& diskSystem) {
  const TBlockDevice* dev = FindNonLocalDisk(sVmx, diskSystem);
  return dev ? dev->fileName : std::string();
}

std::uint64_t TvmxHardware::VMPackageSize(const std::string& sVmx) {
  namespace fs = std::filesystem;
  const std::string folder = ExtractFilePath(sVmx);
  if (folder.empty()) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // An error while listing ends the loop and keeps the total summed so far.
  for (; !ec && it != end; it.increment(ec)) {
    // Links are not followed, and a sub-folder adds nothing, as in a folder listing.
    std::error_code entry_ec;
    // A regular file reached through a link is skipped; a sub-folder is skipped as well.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    std::uintmax_t size = it->file_size(entry_ec);
    // A file whose size can't be read adds nothing.
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace tolbrin
