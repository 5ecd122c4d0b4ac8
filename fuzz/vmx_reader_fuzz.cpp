// The .vmx reader over any file: every field, every controller and every device slot reads as
// the key=value reader's line walk reads it, within VMware's bounds.
#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "core/vmx_reader.h"
#include "support/fuzz_support.h"

using namespace tolbrin;

namespace {

using Lines = std::vector<std::string>;

std::string S(const Lines& l, const std::string& key) {
  return TiniReader::ReadString(l, key);
}

// What the line walk gives for the controllers: the layout the reader must match.
TDiskSystem WalkedDisks(const Lines& l) {
  // Pairs each controller key prefix with its adapter type; the array order (ide, scsi, sata,
  // nvme) is the order controllers are appended, so the reader must list them the same way for the
  // equality checks to pass.
  struct Kind {
    const char* name;
    TAdapterType type;
  };
  const Kind kinds[] = {{"ide", TAdapterType::atIDE},
                        {"scsi", TAdapterType::atSCSI},
                        {"sata", TAdapterType::atSATA},
                        {"nvme", TAdapterType::atNVMe}};
  TDiskSystem disks;
  for (const Kind& kind : kinds) {
    // Every channel from 0 to last gets an entry, even one with no keys of its own: a file with
    // only scsi2 keys walks scsi0, scsi1 and scsi2.
    const int last = TiniReader::FindLastAdapterNumber(kind.name, l, kMaxAdapterNumber, "fuzz");
    for (int n = 0; n <= last; ++n) {
      const std::string name = kind.name + std::to_string(n);
      TStorageAdapter a;
      a.channel = n;
      a.adapterType = kind.type;
      // IDE is taken as present without reading its key; the other kinds need their .present key
      // to read true.
      a.present = kind.type == TAdapterType::atIDE || TiniReader::ReadBoolean(l, name + ".present");
      // Only SCSI reads its device model from the file; the other kinds get a fixed name.
      a.virtualDev = kind.type == TAdapterType::atIDE    ? "ATAPI"
                     : kind.type == TAdapterType::atSCSI ? S(l, name + ".virtualDev")
                     : kind.type == TAdapterType::atSATA ? "ahci"
                                                          : "nvme";
      // Slot keys follow the channel and a colon, as in scsi0:3.fileName, up to kMaxSlotNumber.
      const int slots = TiniReader::FindLastIDListNumber(name + ":", l, kMaxSlotNumber, "fuzz");
      for (int slot = 0; slot <= slots; ++slot) {
        const std::string p = name + ":" + std::to_string(slot) + ".";
        TBlockDevice d;
        d.ID = slot;
        d.present = TiniReader::ReadBoolean(l, p + "present");
        const std::string t = LowerCase(S(l, p + "deviceType"));
        // The type is matched lower-cased, so "CDROM-Image" counts; only CD-ROMs read
        // startconnected, and every other device counts as connected.
        if (t == "cdrom-image" || t == "cdrom-raw" || t == "scsi-cdrom" || t == "atapi-cdrom") {
          d.deviceType = TBlockDeviceType::bdtCdrom;
          d.startConnected = TiniReader::ReadBoolean(l, p + "startconnected");
        } else {
          // Any other type, empty included, is a disk unless it is "rawdisk".
          d.deviceType = t == "rawdisk" ? TBlockDeviceType::bdtRawDisk : TBlockDeviceType::bdtDisk;
          d.startConnected = true;
        }
        d.fileName = S(l, p + "fileName");
        a.Device.push_back(d);
      }
      disks.push_back(a);
    }
  }
  return disks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Globals go back to their start-up state at each input, so one run's state never reaches the
  // next.
  fuzz::ResetGlobals();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteFile("vm/machine.vmx", bytes);
  const TvmxHardwareData d = TvmxHardware::Read(path);

  // The expectations come from the decoded, split and space-trimmed lines, the same text the
  // reader gets from the file.
  Lines l = SplitLines(DecodeText(bytes));
  TiniReader::RemoveSpacesAroundEqualSign(l);

  TvmxHardwareData want;
  want.FileExists = true;
  want.Config = path;
  want.Encoding = S(l, ".encoding");
  want.DisplayName = S(l, "displayName");
  want.encryptedVMGuid = S(l, "encryptedVM.guid");
  // Either key holding exactly "partial" marks partial encryption; the comparison is exact, so
  // other case or blanks do not count.
  const bool partial =
      S(l, "vmx.encryptionType") == "partial" || S(l, "encryptionType") == "partial";
  // A key safe makes the machine fully encrypted unless it is partial; then only encoding, name
  // and guid are read, guestOS is the code for "unknown", cleanShutdown is true, and every other
  // field keeps its default value.
  want.encrypted = !S(l, "encryption.keySafe").empty() && !partial;
  if (want.encrypted) {
    want.encryptionType = TEncryptionType::full;
    want.guestOS = GuestOSFromCode("unknown");
    want.cleanShutdown = true;
    FUZZ_CHECK(d == want, "encrypted machine read as more than its name and id");
    return 0;
  }
  want.encryptionType = partial ? TEncryptionType::partial : TEncryptionType::none;
  want.ConfigVersion = TiniReader::ReadInteger(l, "config.version");
  want.VirtualHWVersion = TiniReader::ReadInteger(l, "virtualHW.version");
  want.deploymentPlatform = S(l, "deploymentPlatform");
  want.VirtualHWproductCompatibility = S(l, "virtualHW.productCompatibility");
  want.nvRAM = S(l, "nvram");
  want.memSize = TiniReader::ReadInteger(l, "memsize");
  want.guestOS = GuestOSFromCode(LowerCase(Trim(S(l, "guestOS"))));
  want.diskSystem = WalkedDisks(l);
  want.extendedConfigFile = S(l, "extendedConfigFile");
  want.checkpointvmState = S(l, "checkpoint.vmState");
  want.cleanShutdown = TiniReader::ReadBoolean(l, "cleanShutdown");
  want.annotation = S(l, "annotation");
  want.UUIDBios = S(l, "uuid.bios");
  want.numvcpus = TiniReader::ReadInteger(l, "numvcpus");
  want.autoProtect = TiniReader::ReadBoolean(l, "rollingTier0.live", false);
  // Controllers are compared on their own first, so a mismatch there is reported apart from the
  // whole-record check.
  FUZZ_CHECK(d.diskSystem == want.diskSystem, "controllers differ from the line walk");
  FUZZ_CHECK(d == want, "a field differs from the line walk");
  // ReadDiskSystem over the trimmed lines must give what Read gave from the file.
  FUZZ_CHECK(TvmxHardware::ReadDiskSystem(l, path) == d.diskSystem, "ReadDiskSystem differs");
  // The two non-local answers must agree: one says yes exactly when the other names a disk.
  FUZZ_CHECK(TvmxHardware::HasNonLocalDisk(path, d.diskSystem) ==
                 !TvmxHardware::FirstNonLocalDisk(path, d.diskSystem).empty(),
             "non-local disk answers disagree");
  return 0;
}
