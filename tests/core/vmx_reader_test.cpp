/*
 * Tests TvmxHardware, which reads a virtual machine's .vmx configuration into TvmxHardwareData,
 * together with its helpers over the controller and disk layout and the package size of the
 * folder. Each test writes a configuration into the sandbox or takes one from the fixture folder,
 * reads it, and compares the result with a record built field by field from a default one. Utf16
 * turns text into byte-order-marked UTF-16 files, and Slot and EmptySlot build the expected
 * per-slot records. SetUp sends messages to the service log, so the bound tests can check what the
 * reader refused.
 */
#include "core/vmx_reader.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using BT = TBlockDeviceType;
using AT = TAdapterType;

namespace {

// TOLBRIN_TEST_SOURCE_DIR points at the test sources; the trailing slash lets fixture names be
// appended directly.
const std::string kFixtures = std::string(TOLBRIN_TEST_SOURCE_DIR) + "/core/fixtures/vmx/";

// Writes the byte order mark for the chosen order, then two bytes per UTF-16 code unit, high byte
// first for big-endian; e.g. u'A' (0x0041) becomes 00 41 big-endian and 41 00 little-endian.
std::string Utf16(const std::u16string& s, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : s) {
    // The unit's upper 8 bits go to hi and the lower 8 bits to lo; e.g. 0x00E9 gives hi 0x00, lo
    // 0xE9.
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// Takes present, type, connected in that order but stores them in TBlockDevice's order present,
// connected, type; the last two fields are always 0 and false.
TBlockDevice Slot(int id, bool present, BT type, bool connected, std::string file) {
  return TBlockDevice{id, present, connected, type, std::move(file), 0, false};
}
// The record the reader gives a slot number that has no keys of its own: not present, a disk,
// connected, no file.
TBlockDevice EmptySlot(int id) {
  return Slot(id, false, BT::bdtDisk, true, "");
}

class VmxReader : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    LogAsService();
  }
  std::vector<std::string> Log() { return test::LogLines(Path("logs/TolbrinService.log")); }
};

// A missing file, an empty path and a folder named like a .vmx all give the default record; a
// named pipe instead makes Read throw std::system_error.
TEST_F(VmxReader, MissingFileFolderAndUnreadable) {
  EXPECT_EQ(TvmxHardware::Read(Path("none.vmx")), TvmxHardwareData{});
  EXPECT_EQ(TvmxHardware::Read(""), TvmxHardwareData{});
  fs::create_directories(Path("Folder VM.vmx"));
  EXPECT_EQ(TvmxHardware::Read(Path("Folder VM.vmx")), TvmxHardwareData{});
  ASSERT_EQ(::mkfifo(Path("pipe.vmx").c_str(), 0600), 0);
  EXPECT_THROW(TvmxHardware::Read(Path("pipe.vmx")), std::system_error);
  // The empty record: every enumeration at its first value, the guest row included.
  TvmxHardwareData d = TvmxHardware::Read(kFixtures + "disks.vmx");
  // Clear must return a filled record to exactly the default-constructed state.
  d.Clear();
  EXPECT_EQ(d, TvmxHardwareData{});
  EXPECT_EQ(d.guestOS.Family, TGuestOSFamily::osfWindows);
  EXPECT_EQ(d.guestOS.Release, TGuestOSRelease::osrWindows31);
  EXPECT_EQ(Log().size(), 0u) << "a missing file logs nothing";
}

// Key names match regardless of case and the first occurrence wins, so DISPLAYNAME sets the name
// and the later displayName is ignored.
TEST_F(VmxReader, ReadsEveryField) {
  const std::string vmx = WriteFile("My VMs/Ubuntü 22/Ubuntü 22.vmx",
                                    ".encoding = \"UTF-8\"\n"
                                    "config.version = \"8\"\n"
                                    "virtualHW.version = 19\n"
                                    "virtualHW.productCompatibility = \"hosted\"\n"
                                    "deploymentPlatform = \"windows\"\n"
                                    "powerType.powerOff = \"hard\"\n"
                                    "DISPLAYNAME = \"Ubuntu \"\"LTS\"\"\"\n"
                                    "displayName = \"second one loses\"\n"
                                    "nvram = \"Ubuntu.nvram\"\n"
                                    "memsize = \"4096\"\n"
                                    "guestOS.detailed.data = \"bits='64'\"\n"
                                    "guestOS = \"  UBUNTU-64 \"\n"
                                    "extendedConfigFile = \"Ubuntu.vmxf\"\n"
                                    "checkpoint.vmState.readOnly = \"FALSE\"\n"
                                    "checkpoint.vmState = \"Ubuntu-abc.vmss\"\n"
                                    "cleanShutdown = \"TRUE\"\n"
                                    "annotation = \"line one|0D|0Aline two\"\n"
                                    "uuid.bios = \"56 4d 12 34\"\n"
                                    "numvcpus = \"4\"\n"
                                    "rollingTier0.live = \"yes\"\n"
                                    "encryptedVM.guid = \"\"\n");
  TvmxHardwareData d = TvmxHardware::Read(vmx);
  // e starts from the default record, so the comparison also proves that keys without a field
  // here, such as powerType.powerOff, change nothing.
  TvmxHardwareData e;
  e.FileExists = true;
  e.Encoding = "UTF-8";
  e.Config = vmx;
  e.ConfigVersion = 8;
  e.VirtualHWVersion = 19;
  e.deploymentPlatform = "windows";
  e.VirtualHWproductCompatibility = "hosted";
  // Inside the value, a doubled quote reads back as one quote.
  e.DisplayName = "Ubuntu \"LTS\"";
  e.nvRAM = "Ubuntu.nvram";
  e.memSize = 4096;
  // The guest code is trimmed and lower-cased before it is looked up.
  e.guestOS = GuestOSFromCode("ubuntu-64");
  e.extendedConfigFile = "Ubuntu.vmxf";
  e.checkpointvmState = "Ubuntu-abc.vmss";
  e.cleanShutdown = true;
  // The |0D|0A escapes are kept as written, not turned into a line break.
  e.annotation = "line one|0D|0Aline two";
  e.UUIDBios = "56 4d 12 34";
  e.numvcpus = 4;
  // rollingTier0.live = "yes" is what sets autoProtect.
  e.autoProtect = true;
  EXPECT_EQ(d, e);
  EXPECT_EQ(d.guestOS.description, "Ubuntu 64-bit");

  // Missing and broken numbers read 0.
  d = TvmxHardware::Read(WriteFile("b.vmx", "memsize = \"lots\"\nchecking = 1\n"));
  EXPECT_EQ(d.memSize, 0);
  EXPECT_EQ(d.numvcpus, 0);
  // With no guestOS key the guest row is the one for an empty code.
  EXPECT_EQ(d.guestOS, GuestOSFromCode(""));
  EXPECT_TRUE(d.diskSystem.empty());
}

// Plain UTF-8, UTF-8 with a BOM, CRLF line ends and UTF-16 in both byte orders must all give the
// same record apart from Config.
TEST_F(VmxReader, EncodingsAndLineEndsReadTheSame) {
  const std::string utf8 =
      "displayName = \"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\"\n"
      "guestOS = \"windows9-64\"\n"
      "memsize = \"2048\"\n"
      "scsi0.present = \"TRUE\"\n"
      "scsi0:0.fileName = \"/vms/d\xC3\xA9.vmdk\"\n";
  const std::u16string u16 =
      u"displayName = \"Caf\u00E9 \u65E5\u672C\"\r\n"
      u"guestOS = \"windows9-64\"\r\n"
      u"memsize = \"2048\"\r\n"
      u"scsi0.present = \"TRUE\"\r\n"
      u"scsi0:0.fileName = \"/vms/d\u00E9.vmdk\"\r\n";
  std::string crlf;
  // Builds the CRLF copy by replacing each LF with CR LF.
  for (char c : utf8) c == '\n' ? crlf += "\r\n" : crlf += c;
  const std::string files[] = {
      WriteFile("utf8.vmx", utf8),           WriteFile("bom.vmx", "\xEF\xBB\xBF" + utf8),
      WriteFile("crlf.vmx", crlf),           WriteFile("le.vmx", Utf16(u16, false)),
      WriteFile("be.vmx", Utf16(u16, true)),
  };
  TvmxHardwareData first = TvmxHardware::Read(files[0]);
  EXPECT_EQ(first.DisplayName, "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC");
  EXPECT_EQ(first.memSize, 2048);
  // The code windows9-64 maps to the description "Windows 10 x64".
  EXPECT_EQ(first.guestOS.description, "Windows 10 x64");
  ASSERT_EQ(first.diskSystem.size(), 1u);
  // A non-ASCII disk path comes back as UTF-8 bytes, whichever encoding the file used.
  EXPECT_EQ(first.diskSystem[0].Device.at(0).fileName, "/vms/d\xC3\xA9.vmdk");
  for (const auto& f : files) {
    TvmxHardwareData d = TvmxHardware::Read(f);
    // Config is the only field expected to differ, so it is checked and then copied over before
    // the whole records are compared.
    EXPECT_EQ(d.Config, f);
    d.Config = first.Config;
    EXPECT_EQ(d, first) << f;
  }
}

// A non-empty key safe means full encryption unless the type is exactly "partial"; "Partial" does
// not match. Without a key safe, "partial" alone gives partial type while encrypted stays false.
TEST_F(VmxReader, EncryptionMatrix) {
  const std::string body =
      "displayName = \"Vault\"\n"
      "encryptedVM.guid = \"{1234}\"\n"
      ".encoding = \"UTF-8\"\n"
      "memsize = \"4096\"\n"
      "numvcpus = \"2\"\n"
      "guestOS = \"ubuntu-64\"\n"
      "cleanShutdown = \"FALSE\"\n"
      "uuid.bios = \"56 4d\"\n"
      "checkpoint.vmState = \"v.vmss\"\n"
      "rollingTier0.live = \"TRUE\"\n"
      "scsi0.present = \"TRUE\"\n"
      "scsi0:0.present = \"TRUE\"\n"
      "scsi0:0.fileName = \"v.vmdk\"\n";
  struct Case {
    const char* key_safe;  // nullptr: no key
    const char* type;      // nullptr: no key
    bool encrypted;
    TEncryptionType expected;
  } cases[] = {
      {"\"vmware:key/list/(pair/(phrase/abc))\"", nullptr, true, TEncryptionType::full},
      {"\"vmware:key/list/(pair/(phrase/abc))\"", "\"partial\"", false, TEncryptionType::partial},
      {"\"vmware:key/list/(pair/(phrase/abc))\"", "\"Partial\"", true, TEncryptionType::full},
      {"\"\"", nullptr, false, TEncryptionType::none},
      {"\"\"", "\"partial\"", false, TEncryptionType::partial},
      {"\"\"", "\"Partial\"", false, TEncryptionType::none},
      {nullptr, nullptr, false, TEncryptionType::none},
      {nullptr, "\"partial\"", false, TEncryptionType::partial},
      {nullptr, "\"Partial\"", false, TEncryptionType::none},
  };
  // Counts files across both loops so each case writes its own name.
  int n = 0;
  // VMware writes the type as "vmx.encryptionType"; the plain key reads the same.
  for (const std::string type_key : {"encryptionType", "vmx.encryptionType"})
    for (const auto& c : cases) {
      std::string text = body;
      // Encryption keys are appended after the body, so their place in the file does not decide
      // the result.
      if (c.key_safe) text += std::string("encryption.keySafe = ") + c.key_safe + "\n";
      if (c.type) text += type_key + " = " + c.type + "\n";
      const std::string vmx = WriteFile("enc" + std::to_string(++n) + ".vmx", text);
      TvmxHardwareData d = TvmxHardware::Read(vmx);
      SCOPED_TRACE(std::string(c.key_safe ? c.key_safe : "(no key safe)") + " / " + type_key +
                   " = " + (c.type ? c.type : "(no type)"));
      EXPECT_EQ(d.encrypted, c.encrypted);
      EXPECT_EQ(d.encryptionType, c.expected);
      // Under full encryption, memsize, numvcpus, the checkpoint and the disks are all dropped
      // even though the body holds them in plain text.
      if (c.encrypted) {
        // Only these fields; the guest row is "unknown", cleanShutdown true.
        TvmxHardwareData e;
        e.FileExists = true;
        e.Encoding = "UTF-8";
        e.Config = vmx;
        e.DisplayName = "Vault";
        e.encryptedVMGuid = "{1234}";
        e.encrypted = true;
        e.encryptionType = TEncryptionType::full;
        e.guestOS = GuestOSFromCode("unknown");
        e.cleanShutdown = true;
        EXPECT_EQ(d, e);
        EXPECT_EQ(d.guestOS.OSType, TGuestOSType::ostUnknown);
        EXPECT_EQ(d.guestOS.code, "unknown");
      } else {
        EXPECT_EQ(d.memSize, 4096);
        EXPECT_EQ(d.numvcpus, 2);
        EXPECT_EQ(d.guestOS.description, "Ubuntu 64-bit");
        EXPECT_FALSE(d.cleanShutdown);
        EXPECT_EQ(d.checkpointvmState, "v.vmss");
        EXPECT_TRUE(d.autoProtect);
        EXPECT_EQ(d.diskSystem.size(), 1u);
        EXPECT_EQ(d.encryptedVMGuid, "{1234}");
      }
    }
}

// Workstation 17 gives a Windows 11 guest a virtual TPM and with it partial encryption: a key
// safe and "vmx.encryptionType" beside plain keys. Such a machine is read like any other.
TEST_F(VmxReader, PartlyEncryptedWindows11GuestIsReadWhole) {
  const std::string vmx = kFixtures + "windows11-vtpm.vmx";
  TvmxHardwareData d = TvmxHardware::Read(vmx);
  ASSERT_TRUE(d.FileExists);
  EXPECT_FALSE(d.encrypted);
  EXPECT_EQ(d.encryptionType, TEncryptionType::partial);
  EXPECT_EQ(d.DisplayName, "Windows 11 x64");
  EXPECT_EQ(d.guestOS.code, "windows11-64");
  EXPECT_EQ(d.guestOS.description, "Windows 11 x64");
  EXPECT_EQ(d.memSize, 8192);
  EXPECT_EQ(d.numvcpus, 4);
  EXPECT_EQ(d.VirtualHWVersion, 21);
  EXPECT_EQ(d.UUIDBios, "56 4d 1c 2e 7a 90 4b 33-8f 02 11 6a c4 5e 20 d9");
  EXPECT_EQ(d.nvRAM, "Windows 11 x64.nvram");
  EXPECT_TRUE(d.cleanShutdown);
  // The NVMe disk and the SATA DVD drive.
  ASSERT_EQ(d.diskSystem.size(), 2u);
  // Controllers come in kind order (IDE, SCSI, SATA, NVMe), so the SATA DVD precedes the NVMe
  // disk.
  EXPECT_EQ(d.diskSystem[0].adapterType, AT::atSATA);
  EXPECT_EQ(d.diskSystem[1].adapterType, AT::atNVMe);
  ASSERT_EQ(d.diskSystem[1].Device.size(), 1u);
  EXPECT_EQ(d.diskSystem[1].Device[0].fileName, "Windows 11 x64.vmdk");
  // The disk path is a bare file name, so it counts as local to the machine's folder.
  EXPECT_FALSE(TvmxHardware::HasNonLocalDisk(vmx, d.diskSystem));

  // Without the type the key safe means full encryption, whatever else the file holds.
  std::string text = ReadFile(vmx);
  const std::string type_line = "vmx.encryptionType = \"partial\"\n";
  ASSERT_NE(text.find(type_line), std::string::npos);
  // Removes only the type line and keeps the key safe, turning the partial case into a full one.
  text.erase(text.find(type_line), type_line.size());
  TvmxHardwareData full = TvmxHardware::Read(WriteFile("full.vmx", text));
  EXPECT_TRUE(full.encrypted);
  EXPECT_EQ(full.encryptionType, TEncryptionType::full);
  // Full encryption drops the hardware keys, so memsize reads 0 and no disks are listed.
  EXPECT_EQ(full.memSize, 0);
  EXPECT_TRUE(full.diskSystem.empty());
}

// Each expected row holds present, virtualDev, adapter type, channel and slots; rows follow kind
// order, then channel.
TEST_F(VmxReader, DiskSystemShape) {
  const std::string vmx = kFixtures + "disks.vmx";
  TvmxHardwareData d = TvmxHardware::Read(vmx);
  ASSERT_TRUE(d.FileExists);
  const TDiskSystem expected{
      // IDE is present with "ATAPI" whatever the file says; ide0 has no keys at all.
      {true, "ATAPI", AT::atIDE, 0, {}},
      {true,
       "ATAPI",
       AT::atIDE,
       1,
       {Slot(0, true, BT::bdtCdrom, false, "/isos/debian 12.iso")}},  // no startconnected key
      // No virtualDev key: empty. Slot 1 has no keys at all.
      {true,
       "",
       AT::atSCSI,
       0,
       {Slot(0, true, BT::bdtDisk, true, "Disk Shapes.vmdk"), EmptySlot(1),
        Slot(2, true, BT::bdtRawDisk, true, "raw.vmdk")}},
      // Listed only because scsi2 has slots; its own keys are read, it has no slots.
      {true, "pvscsi", AT::atSCSI, 1, {}},
      {false,
       "lsilogic",
       AT::atSCSI,
       2,
       {EmptySlot(0), Slot(1, true, BT::bdtDisk, true, "/elsewhere/data.vmdk")}},
      {true,
       "ahci",
       AT::atSATA,
       0,
       {EmptySlot(0), Slot(1, true, BT::bdtCdrom, true, "auto detect")}},
      // nvme0 has only a commented-out slot key: not listed.
  };
  ASSERT_EQ(d.diskSystem.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(d.diskSystem[i], expected[i]) << "adapter " << i;

  // raw.vmdk is a raw disk in a present slot on the present scsi0.
  EXPECT_TRUE(TvmxHardware::HasRawDisk(d.diskSystem));
  // The foreign disk sits on a controller that is not present.
  EXPECT_FALSE(TvmxHardware::HasNonLocalDisk(vmx, d.diskSystem));
  EXPECT_EQ(TvmxHardware::FirstNonLocalDisk(vmx, d.diskSystem), "");
  // Marking scsi2 present is enough for its foreign disk to be reported.
  d.diskSystem[4].present = true;
  EXPECT_EQ(TvmxHardware::FirstNonLocalDisk(vmx, d.diskSystem), "/elsewhere/data.vmdk");
}

// Local means a bare file name or a path in the .vmx's own folder, compared with case; a relative
// path into a subfolder is not local. CD-ROMs, raw disks and any slot or controller that is not
// present never count.
TEST_F(VmxReader, LocalAndNonLocalDisks) {
  const std::string vmx = "/vms/web/web.vmx";
  // Wraps one device in a single SCSI controller whose presence can be switched off.
  auto with = [](TBlockDevice dev, bool controller_present = true) {
    return TDiskSystem{{controller_present, "lsilogic", AT::atSCSI, 0, {std::move(dev)}}};
  };
  struct Case {
    TDiskSystem disks;
    bool non_local;
  } cases[] = {
      {with(Slot(0, true, BT::bdtDisk, true, "web.vmdk")), false},
      {with(Slot(0, true, BT::bdtDisk, true, "/vms/web/web.vmdk")), false},
      {with(Slot(0, true, BT::bdtDisk, true, "/vms/other/web.vmdk")), true},
      {with(Slot(0, true, BT::bdtDisk, true, "sub/web.vmdk")), true},
      {with(Slot(0, true, BT::bdtDisk, true, "/VMS/web/web.vmdk")), true},
      {with(Slot(0, true, BT::bdtCdrom, true, "/isos/x.iso")), false},
      {with(Slot(0, true, BT::bdtRawDisk, true, "/dev/sdb")), false},
      {with(Slot(0, false, BT::bdtDisk, true, "/vms/other/web.vmdk")), false},
      {with(Slot(0, true, BT::bdtDisk, true, "/vms/other/web.vmdk"), false), false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string name = c.disks.empty() ? "(none)" : c.disks[0].Device[0].fileName;
    EXPECT_EQ(TvmxHardware::HasNonLocalDisk(vmx, c.disks), c.non_local) << name;
    // FirstNonLocalDisk returns the offending path when there is one and an empty string
    // otherwise.
    EXPECT_EQ(TvmxHardware::FirstNonLocalDisk(vmx, c.disks), c.non_local ? name : "") << name;
  }
  // The first non-local disk in controller order, then slot order.
  TDiskSystem two{{true,
                   "",
                   AT::atSCSI,
                   0,
                   {Slot(0, true, BT::bdtDisk, true, "web.vmdk"),
                    Slot(1, true, BT::bdtDisk, true, "/b/one.vmdk")}},
                  {true, "ahci", AT::atSATA, 0, {Slot(0, true, BT::bdtDisk, true, "/a/two.vmdk")}}};
  // web.vmdk is local, so the walk goes on to scsi0's slot 1 before it reaches the SATA disk.
  EXPECT_EQ(TvmxHardware::FirstNonLocalDisk(vmx, two), "/b/one.vmdk");

  // Raw disks count only when the slot and its controller are present.
  EXPECT_TRUE(TvmxHardware::HasRawDisk(with(Slot(0, true, BT::bdtRawDisk, true, "r"))));
  EXPECT_FALSE(TvmxHardware::HasRawDisk(with(Slot(0, true, BT::bdtRawDisk, true, "r"), false)));
  EXPECT_FALSE(TvmxHardware::HasRawDisk(with(Slot(0, false, BT::bdtRawDisk, true, "r"))));
}

// The one-walk discovery of controllers and slots answers as the key=value finders do.
TEST_F(VmxReader, DiskDiscoveryMatchesTheFinders) {
  // Odd spellings (case, leading zeros, spaces, signs, extra colons, comments, missing values)
  // that the reader and the finders must treat alike.
  std::vector<std::string> lines{"scsi0:3.present = TRUE",
                                 "SCSI1:0.x = 1",
                                 "scsi01:9.present = TRUE",
                                 "scsi 2 :4.x = 1",
                                 "scsi3:-2.x = 1",
                                 "scsi3: 5 .x = 1",
                                 "scsi3:6 = 1",
                                 "scsi3:$7.x = 1",
                                 "scsi3:1:2.x = 1",
                                 "  # scsi4:0.x = 1",
                                 "scsi$5:0.x = 1",
                                 "sata0:x.y = 1",
                                 "sata1:2.y",
                                 "nvme0:0.present = TRUE",
                                 "ide:0.x = 1",
                                 "scsi3 := 1",
                                 "scsi3:3.x=\"a=b\"",
                                 "idea0:1.x = 1"};
  // Both sides are checked on the same normalised lines, with spaces around "=" removed.
  TiniReader::RemoveSpacesAroundEqualSign(lines);
  TDiskSystem disks = TvmxHardware::ReadDiskSystem(lines, "mixed.vmx");
  size_t at = 0;
  // Every channel from 0 to the last one found gets a row, in kind order, even a channel with no
  // keys.
  for (const char* kind : {"ide", "scsi", "sata", "nvme"}) {
    const int last = TiniReader::FindLastAdapterNumber(kind, lines);
    for (int n = 0; n <= last; ++n, ++at) {
      ASSERT_LT(at, disks.size()) << kind << n;
      EXPECT_EQ(disks[at].channel, n);
      const int last_slot = TiniReader::FindLastIDListNumber(kind + std::to_string(n) + ":", lines);
      // A controller's slot list is as long as its highest slot number plus one.
      EXPECT_EQ(static_cast<int>(disks[at].Device.size()), last_slot + 1) << kind << n;
    }
  }
  // ReadDiskSystem adds no rows beyond those the finders account for.
  EXPECT_EQ(at, disks.size());
}

TEST_F(VmxReader, CraftedNumbersAreBounded) {
  const std::string vmx = WriteFile("crafted.vmx",
                                    "displayName = \"Crafted\"\n"
                                    "scsi2000000000:0.present = \"TRUE\"\n"
                                    "scsi0:2147483647.present = \"TRUE\"\n"
                                    "scsi0:1.present = \"TRUE\"\n"
                                    "sata64:0.present = \"TRUE\"\n"
                                    "nvme3:256.present = \"TRUE\"\n");
  TvmxHardwareData d = TvmxHardware::Read(vmx);
  // scsi2000000000, slot 2147483647, sata64 and slot 256 are all past the bounds and dropped;
  // nvme3 still makes channels 0 to 3 appear.
  ASSERT_EQ(d.diskSystem.size(), 5u);  // scsi0 with two slots, nvme0-3 without any
  EXPECT_EQ(d.diskSystem[0].Device.size(), 2u);
  EXPECT_EQ(d.diskSystem[4].channel, 3);
  EXPECT_TRUE(d.diskSystem[4].Device.empty());
  auto log = Log();
  // One log line per kind of refusal; the second names the first oversized adapter key and covers
  // every key like it.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], "Ignored key \"scsi2000000000:0.present\" and any like it in " + vmx +
                        ": number above 63.");

  // The widest layout VMware could write stays a bounded, fast read.
  std::string all;
  // 63 and 255 are the largest numbers accepted, giving 64 controllers per kind and 256 slots on
  // the last.
  for (const char* kind : {"ide", "scsi", "sata", "nvme"})
    all += std::string(kind) + "63:255.present = \"TRUE\"\n";
  d = TvmxHardware::Read(WriteFile("widest.vmx", all));
  ASSERT_EQ(d.diskSystem.size(), 4u * 64);
  EXPECT_EQ(d.diskSystem.back().Device.size(), 256u);
  EXPECT_TRUE(d.diskSystem.back().Device.back().present);
}

// Only files directly in the .vmx's folder count, hidden and extensionless ones included: 100 + 20
// + 3000 + 4 = 3124; the subfolder and the .lck folder are left out.
TEST_F(VmxReader, PackageSize) {
  WriteFile("vm/a.vmx", std::string(100, 'x'));
  WriteFile("vm/.hidden", std::string(20, 'h'));
  WriteFile("vm/disk.vmdk", std::string(3000, 'd'));
  WriteFile("vm/noext", std::string(4, 'n'));
  WriteFile("vm/sub/inner.vmdk", std::string(50000, 's'));
  fs::create_directories(Path("vm/a.vmx.lck"));
  EXPECT_EQ(TvmxHardware::VMPackageSize(Path("vm/a.vmx")), 3124u);
  // A bare file name and a path in a missing folder both give 0.
  EXPECT_EQ(TvmxHardware::VMPackageSize("a.vmx"), 0u);
  EXPECT_EQ(TvmxHardware::VMPackageSize(Path("gone/a.vmx")), 0u);
}

}  // namespace
