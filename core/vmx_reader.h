// Reader of a VMware machine's configuration file (.vmx). Every program reads machines through
// it; none writes a .vmx.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/guest_os.h"
#include "core/ini_reader.h"

namespace tolbrin {

enum class TvmxPowerState : std::uint8_t { vmxSoft, vmxHard, vmxUndefined };
enum class TEncryptionType : std::uint8_t { none, partial, full };
enum class TAdapterType : std::uint8_t { atIDE, atSCSI, atSATA, atNVMe };
enum class TBlockDeviceType : std::uint8_t { bdtCdrom, bdtDisk, bdtRawDisk };

// Never filled by the reader.
struct TPowerType {
  TvmxPowerState powerOff = TvmxPowerState::vmxSoft;
  TvmxPowerState powerOn = TvmxPowerState::vmxSoft;
  TvmxPowerState suspend = TvmxPowerState::vmxSoft;
  TvmxPowerState reset = TvmxPowerState::vmxSoft;
  bool operator==(const TPowerType&) const = default;
};

// One device slot of a controller (slot 1 of scsi0: the keys "scsi0:1.*").
struct TBlockDevice {
  std::int32_t ID = 0;
  bool present = false;
  bool startConnected = false;  // CD-ROM: its "startconnected" key; any other device: true
  TBlockDeviceType deviceType = TBlockDeviceType::bdtCdrom;
  std::string fileName;  // as written; a bare name lies in the machine's folder
  std::int32_t Size = 0;
  bool snapshot = false;
  bool operator==(const TBlockDevice&) const = default;
};
using TBlockDevices = std::vector<TBlockDevice>;  // element n is slot n

struct TStorageAdapter {
  bool present = false;    // IDE: always true
  std::string virtualDev;  // "ATAPI", the SCSI "virtualDev" value, "ahci" or "nvme"
  TAdapterType adapterType = TAdapterType::atIDE;
  std::int32_t channel = 0;  // N of ideN / scsiN / sataN / nvmeN
  TBlockDevices Device;
  bool operator==(const TStorageAdapter&) const = default;
};
// All IDE controllers, then SCSI, SATA and NVMe, each kind by number.
using TDiskSystem = std::vector<TStorageAdapter>;

struct TvmxHardwareData {
  bool FileExists = false;
  std::string Encoding;  // ".encoding", reported only
  std::string Config;    // the path handed to Read
  std::int32_t ConfigVersion = 0;
  std::int32_t VirtualHWVersion = 0;
  std::string deploymentPlatform;
  std::string VirtualHWproductCompatibility;
  TPowerType powerType;
  std::string DisplayName;
  std::string nvRAM;
  std::int32_t memSize = 0;
  TGuestOS guestOS;
  TDiskSystem diskSystem;
  std::string extendedConfigFile;
  std::string checkpointvmState;  // non-empty: the machine is suspended
  bool cleanShutdown = false;
  std::string annotation;  // as stored, escapes not decoded
  std::string UUIDBios;
  std::int32_t numvcpus = 0;
  bool encrypted = false;
  std::string encryptedVMGuid;
  TEncryptionType encryptionType = TEncryptionType::none;
  bool autoProtect = false;

  void Clear() { *this = TvmxHardwareData{}; }
  bool operator==(const TvmxHardwareData&) const = default;
};

// Bounds of what VMware writes; numbers beyond them in a file are ignored with a log line.
inline constexpr int kMaxAdapterNumber = 63;
inline constexpr int kMaxSlotNumber = 255;

class TvmxHardware : public TiniReader {
 public:
  TvmxHardware() = delete;

  // A missing file (or a folder of that name) gives the empty value with FileExists false; an
  // existing file that can't be read throws std::system_error. An encrypted machine (key safe
  // present, neither "vmx.encryptionType" nor "encryptionType" exactly "partial") fills only
  // FileExists, Encoding, Config, DisplayName and encryptedVMGuid, with the "unknown" guest row and
  // cleanShutdown true.
  static TvmxHardwareData Read(const std::string& sFileName);

  // A present raw-disk slot on a present controller.
  static bool HasRawDisk(const TDiskSystem& diskSystem);
  // A present disk slot on a present controller whose folder is not the .vmx's folder (exact
  // text; a bare file name is local).
  static bool HasNonLocalDisk(const std::string& sVmx, const TDiskSystem& diskSystem);
  // The fileName of the first such disk, or "".
  static std::string FirstNonLocalDisk(const std::string& sVmx, const TDiskSystem& diskSystem);
  // Bytes of every file in the .vmx's folder (hidden ones too; sub-folders not entered, and
  // counted as 0). 0 for a path without a folder part or a folder that can't be listed.
  static std::uint64_t VMPackageSize(const std::string& sVmx);

  // The storage controllers of a prepared line list (after RemoveSpacesAroundEqualSign).
  // `source` names the file in the log line about ignored numbers.
  static TDiskSystem ReadDiskSystem(const std::vector<std::string>& slIni,
                                    const std::string& source);
};

}  // namespace tolbrin
