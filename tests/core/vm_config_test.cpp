/*
 * Tests TVMConfig::Read applied to TvmxHardware::Read, which turns a .vmx into a fileset. The
 * fileset holds the folder, the machine name, snapshot metadata from the .vmsd with its matching
 * state files, the log files, and the disks in controller order with their descriptors. The cases
 * check literal name matching, symlinked state partners not being counted, one shared descriptor
 * per file read once, and one kMaxMachineEntries bound spread over disks, extents and snapshot
 * entries. They also check the error text from ValidateBackupJob. The fixture logs as the service,
 * so bound and validation lines end up in logs/TolbrinService.log.
 */
#include "core/vm_config.h"

#include <algorithm>
#include <filesystem>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;

namespace {

class VmConfig : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Logging as the service puts later messages in the service log that the tests read.
    LogAsService();
  }
  TRODorozaFileset ReadSet(const std::string& vmx) {
    return TVMConfig::Read(TvmxHardware::Read(vmx));
  }
  // Sorting takes directory listing order out of the comparison.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(VmConfig, SnapshotStatesAndLogs) {
  const std::string vmx = WriteFile("VMs/Win/Win.vmx", "displayName = \"Win\"\n");
  WriteFile("VMs/Win/Win.vmsd", "numCloneOf = \"0\"\n");
  WriteFile("VMs/Win/Win-Snapshot1.vmsn", "");
  WriteFile("VMs/Win/Win-Snapshot1.vmem", "");
  WriteFile("VMs/Win/Win-Snapshot2.vmsn", "");    // no partner
  WriteFile("VMs/Win/Other-Snapshot3.vmsn", "");  // another machine's
  WriteFile("VMs/Win/vmware.log", "");
  WriteFile("VMs/Win/.hidden.log", "");
  // The upper-case LOG file and the .bak file are left out, while the hidden file and the folder
  // named dir.log are listed.
  WriteFile("VMs/Win/vmware-0.LOG", "");  // letter case counts
  WriteFile("VMs/Win/vmware.log.bak", "");
  fs::create_directories(Path("VMs/Win/dir.log"));

  auto set = ReadSet(vmx);
  // The folder path ends with a slash.
  EXPECT_EQ(set.path, Path("VMs/Win/"));
  EXPECT_EQ(set.vmname, "Win");
  EXPECT_EQ(set.VM.DisplayName, "Win");
  EXPECT_EQ(set.snapmeta.vmsd, "Win.vmsd");
  EXPECT_TRUE(set.snapmeta.descriptor.FileExists);
  auto states = set.snapmeta.state;
  std::sort(states.begin(), states.end(), [](auto& a, auto& b) { return a.vmsn < b.vmsn; });
  EXPECT_EQ(states, (TSnapStateList{{"Win-Snapshot1.vmsn", "Win-Snapshot1.vmem"},
                                    {"Win-Snapshot2.vmsn", ""}}));
  EXPECT_EQ(Sorted(set.log), (std::vector<std::string>{".hidden.log", "dir.log", "vmware.log"}));
  // numCloneOf "0" means the machine is not a linked clone, while "1" in the dotless case below
  // means it is.
  EXPECT_FALSE(TVMConfig::IsLinkedClone(set));
}

TEST_F(VmConfig, NamesAreMatchedLiterallyAndLinksNotFollowed) {
  // Pattern characters in the machine's name are plain letters, not patterns.
  const std::string vmx = WriteFile("VMs/a[1]*/a[1]*.vmx", "displayName = \"A\"\n");
  WriteFile("VMs/a[1]*/a[1]*.vmsd", "");
  WriteFile("VMs/a[1]*/a[1]*-1.vmsn", "");
  WriteFile("VMs/a[1]*/a1x-1.vmsn", "");
  WriteFile("VMs/elsewhere/a[1]*-2.vmem", "");
  WriteFile("VMs/a[1]*/a[1]*-2.vmsn", "");
  // A .vmem reached only through a link gives no partner here, so the -2 state is paired with an
  // empty name.
  fs::create_symlink(Path("VMs/elsewhere/a[1]*-2.vmem"), Path("VMs/a[1]*/a[1]*-2.vmem"));
  auto set = ReadSet(vmx);
  auto states = set.snapmeta.state;
  std::sort(states.begin(), states.end(), [](auto& a, auto& b) { return a.vmsn < b.vmsn; });
  // a1x-1.vmsn is excluded because [1] is matched as literal text, not as a character class.
  EXPECT_EQ(states, (TSnapStateList{{"a[1]*-1.vmsn", ""}, {"a[1]*-2.vmsn", ""}}));
}

TEST_F(VmConfig, DottedAndDotlessNamesAndNoVmsd) {
  const std::string dotted = WriteFile("VMs/d/my.vm.vmx", "displayName = \"D\"\n");
  WriteFile("VMs/d/my.vm-Snapshot1.vmsn", "");
  auto set = ReadSet(dotted);
  // Only the last extension is stripped.
  EXPECT_EQ(set.vmname, "my.vm");
  // Without a .vmsd no state files are looked for.
  EXPECT_EQ(set.snapmeta, TSnapmetafileSet{});

  const std::string dotless = WriteFile("VMs/n/machine", "displayName = \"N\"\n");
  WriteFile("VMs/n/.vmsd", "numCloneOf = \"1\"\n");
  set = ReadSet(dotless);
  // The dotless file has an empty name, so the .vmsd looked for is named just ".vmsd".
  EXPECT_EQ(set.vmname, "");
  EXPECT_EQ(set.snapmeta.vmsd, ".vmsd");
  EXPECT_TRUE(TVMConfig::IsLinkedClone(set));

  // The leading dot is taken as the extension, so nothing is left.
  EXPECT_EQ(TVMConfig::StripExtension(".hidden"), "");
  EXPECT_EQ(TVMConfig::StripExtension("a.b.c"), "a.b");
}

TEST_F(VmConfig, DisksInControllerOrder) {
  WriteFile("VMs/m/m-0.vmdk", "createType=\"monolithicSparse\"\n");
  WriteFile("VMs/m/m-1.vmdk", "createType=\"monolithicFlat\"\n");
  WriteFile("VMs/elsewhere/abs.vmdk", "createType=\"custom\"\n");
  const std::string vmx = WriteFile("VMs/m/m.vmx",
                                    "displayName = \"M\"\n"
                                    "ide1:0.present = \"TRUE\"\n"
                                    "ide1:0.deviceType = \"cdrom-image\"\n"
                                    "ide1:0.fileName = \"/isos/x.iso\"\n"
                                    "scsi0.present = \"TRUE\"\n"
                                    "scsi0:1.present = \"TRUE\"\n"
                                    "scsi0:1.fileName = \"m-1.vmdk\"\n"
                                    "scsi0:0.present = \"TRUE\"\n"
                                    "scsi0:0.fileName = \"m-0.vmdk\"\n"
                                    "scsi0:2.present = \"FALSE\"\n"
                                    "scsi0:2.fileName = \"off.vmdk\"\n"
                                    "scsi1.present = \"FALSE\"\n"
                                    "scsi1:0.present = \"TRUE\"\n"
                                    "scsi1:0.fileName = \"absent-controller.vmdk\"\n"
                                    "sata0.present = \"TRUE\"\n"
                                    "sata0:0.present = \"TRUE\"\n"
                                    "sata0:0.fileName = \"" +
                                        Path("VMs/elsewhere/abs.vmdk") +
                                        "\"\n"
                                        "nvme0.present = \"TRUE\"\n"
                                        "nvme0:0.present = \"TRUE\"\n"
                                        "nvme0:0.deviceType = \"rawDisk\"\n"
                                        "nvme0:0.fileName = \"raw.vmdk\"\n");
  auto set = ReadSet(vmx);
  // Three disks are listed; the CD image, the slot marked FALSE, the slot on the absent controller
  // and the NVMe raw disk are not. scsi0:0 comes before scsi0:1 even though the file lists them
  // the other way round.
  ASSERT_EQ(set.disk.size(), 3u);
  EXPECT_EQ(set.disk[0].fileName, "m-0.vmdk");
  // Each createType string maps to its enumerator.
  EXPECT_EQ(set.disk[0].descriptor->createType, TDiskCreateType::dtmonolithicSparse);
  EXPECT_TRUE(set.disk[0].descriptor->FileExists);
  EXPECT_EQ(set.disk[1].fileName, "m-1.vmdk");
  EXPECT_EQ(set.disk[1].descriptor->createType, TDiskCreateType::dtmonolithicFlat);
  // An absolute path names no disk inside the folder: not read.
  EXPECT_EQ(set.disk[2].fileName, Path("VMs/elsewhere/abs.vmdk"));
  EXPECT_FALSE(set.disk[2].descriptor->FileExists);
}

// A .vmx that names one descriptor from many slots: each file is read once (the large file of
// unknown kind reports itself once, through a link and a hard link too), and the disks and
// extents the machine makes stay within one bound over all its files.
TEST_F(VmConfig, OneDescriptorNamedByManySlotsIsReadOnceAndBounded) {
  std::string extents;
  // Each reading of big.vmdk gives 3600 extents.
  for (int i = 0; i < 3600; ++i) extents += "RW 2048 FLAT \"big-flat.vmdk\" 0\n";
  WriteFile("VMs/c/big.vmdk", "createType=\"custom\"\n" + extents);
  // No magic and too large for text, so this file is reported through a confirm.
  WriteFile("VMs/c/odd.bin", std::string(206 * 1024, 'x'));  // no magic, too large for text
  fs::create_symlink("odd.bin", Path("VMs/c/odd-link.vmdk"));
  fs::create_hard_link(Path("VMs/c/odd.bin"), Path("VMs/c/odd-hard.vmdk"));
  std::string vmx = "displayName = \"C\"\n";
  const int slots = 64;  // 64 x 3,600 extents: more than the machine may make
  for (int a = 0; a < 4; ++a) vmx += "scsi" + std::to_string(a) + ".present = \"TRUE\"\n";
  for (int n = 0; n < slots; ++n) {
    // Slot n maps to scsi(n/16):(n%16); for example, n = 17 gives scsi1:1.
    const std::string slot = "scsi" + std::to_string(n / 16) + ":" + std::to_string(n % 16);
    vmx += slot + ".present = \"TRUE\"\n" + slot + ".fileName = \"big.vmdk\"\n";
  }
  // IDE comes first in the walk.
  vmx += "ide0.present = \"TRUE\"\nide1.present = \"TRUE\"\n";
  const char* odd[] = {"odd.bin", "odd-link.vmdk", "odd-hard.vmdk", "./odd.bin"};
  for (int n = 0; n < 4; ++n) {
    // Slot n maps to ide(n/2):(n%2), so n = 3 gives ide1:1, which names ./odd.bin.
    const std::string slot = "ide" + std::to_string(n / 2) + ":" + std::to_string(n % 2);
    vmx += slot + ".present = \"TRUE\"\n" + slot + ".fileName = \"" + odd[n] + "\"\n";
  }
  auto set = ReadSet(WriteFile("VMs/c/c.vmx", vmx));

  // The plain file, the symlink, the hard link and the ./ path all reach one file, yet only one
  // confirm appears.
  EXPECT_EQ(dialogs_->confirms.size(), 1u) << "the unknown file is read once";
  size_t made = set.disk.size();
  for (const auto& d : set.disk) made += d.descriptor->Extent.size();
  // Disks plus all of their extents stay within the bound.
  EXPECT_LE(made, kMaxMachineEntries);
  // The first disks are whole; the bound cuts the list, it does not empty it.
  ASSERT_GE(set.disk.size(), 6u);
  // Indices 0 to 3 are the four IDE slots, and index 4 is the first SCSI slot.
  EXPECT_EQ(set.disk[3].fileName, "./odd.bin");
  EXPECT_TRUE(set.disk[3].descriptor->FileExists);
  EXPECT_EQ(set.disk[4].descriptor->Extent.size(), 3600u);
  // One descriptor serves every slot that names the file: a copy each would multiply its size.
  EXPECT_EQ(set.disk[5].descriptor.get(), set.disk[4].descriptor.get());
  // Not all 68 named slots fit, so the list was cut.
  EXPECT_LT(set.disk.size(), static_cast<size_t>(slots) + 4);
  const auto log = test::LogLines(Path("logs/TolbrinService.log"));
  ASSERT_FALSE(log.empty());
  // The last log line reports the cut and gives the bound, 100000.
  EXPECT_NE(log.back().find("are not read: more than 100000 disks, extents and snapshot entries"),
            std::string::npos)
      << log.back();
}

// A snapshot descriptor that makes many entries leaves less for the disks.
TEST_F(VmConfig, SnapshotEntriesCountAgainstTheMachinesBound) {
  WriteFile("VMs/s/d.vmdk", "createType=\"custom\"\nRW 1 ZERO\n");
  // 100000 sentinels use up the whole bound, so no disk fits.
  std::string vmsd = "snapshot.numSnapshots = \"1\"\nnumSentinels = \"100000\"\n";
  WriteFile("VMs/s/s.vmsd", vmsd);
  auto set = ReadSet(WriteFile("VMs/s/s.vmx",
                               "scsi0.present = \"TRUE\"\nscsi0:0.present = \"TRUE\"\n"
                               "scsi0:0.fileName = \"d.vmdk\"\n"));
  EXPECT_EQ(set.snapmeta.descriptor.Sentinels.size(), 100000u);
  EXPECT_TRUE(set.disk.empty());

  // 99998 sentinels leave room for two entries: 99998 + 1 disk + 1 extent = 100000.
  WriteFile("VMs/s/s.vmsd", "numSentinels = \"99998\"\n");
  set = ReadSet(Path("VMs/s/s.vmx"));
  ASSERT_EQ(set.disk.size(), 1u);
  EXPECT_EQ(set.disk[0].descriptor->Extent.size(), 1u);
}

TEST_F(VmConfig, MissingMachine) {
  auto set = ReadSet(Path("none/none.vmx"));
  // A missing .vmx gives a default-constructed fileset.
  EXPECT_EQ(set, TRODorozaFileset{});
  EXPECT_FALSE(TVMConfig::IsLinkedClone(set));
}

TEST_F(VmConfig, ValidateBackupJob) {
  std::string error = "pre:";
  // A missing machine passes validation and leaves the caller's text unchanged.
  EXPECT_TRUE(TVMConfig::ValidateBackupJob(Path("none.vmx"), error));
  EXPECT_EQ(error, "pre:");

  const std::string vmx = WriteFile("VMs/v/v.vmx",
                                    "rollingTier0.live = \"TRUE\"\n"
                                    "scsi0.present = \"TRUE\"\n"
                                    "scsi0:0.present = \"TRUE\"\n"
                                    "scsi0:0.deviceType = \"rawDisk\"\n"
                                    "scsi0:0.fileName = \"raw.vmdk\"\n");
  error.clear();
  EXPECT_FALSE(TVMConfig::ValidateBackupJob(vmx, error));
  // Both reasons are appended in check order, with no separator between them.
  EXPECT_EQ(error,
            "VM has auto protect snapshots enabled, unable to backup."
            "VM has raw disk support, unable to backup.");

  const std::string far = WriteFile("VMs/w/w.vmx",
                                    "scsi0.present = \"TRUE\"\n"
                                    "scsi0:0.present = \"TRUE\"\n"
                                    "scsi0:0.fileName = \"/disks/w.vmdk\"\n");
  error.clear();
  EXPECT_FALSE(TVMConfig::ValidateBackupJob(far, error));
  EXPECT_EQ(error, "VM has a disk outside of the current VM folder, unable to backup.");
  auto log = test::LogLines(Path("logs/TolbrinService.log"));
  ASSERT_FALSE(log.empty());
  // The disk path outside the folder is written to the service log.
  EXPECT_EQ(log.back(), "The non local disk is /disks/w.vmdk");
}

}  // namespace
