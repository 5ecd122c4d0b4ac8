/*
 * Tests TvmsdReader::Read, which turns a snapshot descriptor file of key = "value" lines into a
 * TSnapshotDescriptor with numbered snapshot, disk, clone and sentinel lists. Each test writes a
 * file into the sandbox, reads it back and compares fields or whole records. Snapshot and disk
 * lists take their length from the highest number used in the keys. Clone-of and sentinel lists
 * follow their count keys, and per-snapshot clone lists hold at least as many entries as numClones
 * names. Oversized numbers and counts are capped at kMaxSnapshotListNumber, and the reader names
 * them in the service log, which the fixture reads back.
 */
#include "core/vmsd_reader.h"

#include <filesystem>

#include "core/startup_globals.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;

namespace {

class VmsdReader : public test::Sandbox {
 protected:
  // The base SetUp runs first; LogAsService then sends the reader's messages to the service log
  // that Log() reads from the sandbox.
  void SetUp() override {
    Sandbox::SetUp();
    LogAsService();
  }
  // One entry per line of logs/TolbrinService.log; the bound tests search these lines for the
  // refused key names.
  std::vector<std::string> Log() { return test::LogLines(Path("logs/TolbrinService.log")); }
};

// The file lists snapshot1 before snapshot0, yet each record lands at the index of its snapshotN
// prefix, not at its place in the file.
TEST_F(VmsdReader, TwoSnapshotsWithDisks) {
  const std::string path = WriteFile("vm/Win.vmsd",
                                     ".encoding = \"UTF-8\"\n"
                                     "snapshot.lastUID = \"2\"\n"
                                     "snapshot.current = \"2\"\n"
                                     "snapshot.numSnapshots = \"2\"\n"
                                     "snapshot.mru0.uid = \"2\"\n"
                                     "snapshot1.uid = \"2\"\n"
                                     "snapshot1.filename = \"Win-Snapshot2.vmsn\"\n"
                                     "snapshot1.parent = \"1\"\n"
                                     "snapshot1.displayName = \"after update\"\n"
                                     "snapshot1.createTimeHigh = \"398764\"\n"
                                     "snapshot1.createTimeLow = \"-12345\"\n"
                                     "snapshot1.numDisks = \"1\"\n"
                                     "snapshot1.disk0.fileName = \"Win-000001.vmdk\"\n"
                                     "snapshot1.disk0.node = \"scsi0:0\"\n"
                                     "snapshot0.uid = \"1\"\n"
                                     "snapshot0.filename = \"Win-Snapshot1.vmsn\"\n"
                                     "snapshot0.description = \"clean\"\n"
                                     "snapshot0.numDisks = \"1\"\n"
                                     "snapshot0.disk0.fileName = \"Win.vmdk\"\n"
                                     "snapshot0.disk0.node = \"scsi0:0\"\n");
  auto d = TvmsdReader::Read(path);
  EXPECT_TRUE(d.FileExists);
  // Config keeps the path exactly as it was passed to Read.
  EXPECT_EQ(d.Config, path);
  EXPECT_EQ(d.Encoding, "UTF-8");
  EXPECT_EQ(d.lastUID, 2);
  EXPECT_EQ(d.current, 2);
  EXPECT_EQ(d.numSnapshots, 2);
  ASSERT_EQ(d.Snapshot.size(), 2u);
  // No snapshot0.parent key, so parent stays 0; keys absent from the file leave empty strings, a
  // zero clone count and no clones.
  TSnapshotData s0{1, "Win-Snapshot1.vmsn", 0, "", "clean", "", "", 1, {{"Win.vmdk", "scsi0:0"}}, 0, {}};
  // Both create-time halves stay text as written, so the negative low half "-12345" is not
  // converted.
  TSnapshotData s1{2, "Win-Snapshot2.vmsn", 1, "after update", "", "398764", "-12345", 1,
                   {{"Win-000001.vmdk", "scsi0:0"}}, 0, {}};
  EXPECT_EQ(d.Snapshot[0], s0);
  EXPECT_EQ(d.Snapshot[1], s1);
}

TEST_F(VmsdReader, SnapshotNumbering) {
  // The count only opens the list; its length comes from the numbered keys.
  auto none = TvmsdReader::Read(WriteFile("a.vmsd", "snapshot.numSnapshots = \"0\"\nsnapshot0.uid = \"1\"\n"));
  // A count of 0 gives no list at all, even though a snapshot0.uid line follows it.
  EXPECT_TRUE(none.Snapshot.empty());
  auto gap = TvmsdReader::Read(WriteFile("b.vmsd",
                                         "snapshot.numSnapshots = \"1\"\n"
                                         "snapshot0.uid = \"1\"\n"
                                         "snapshot2.uid = \"3\"\n"
                                         "snapshot2.disk1.node = \"ide0:0\"\n"
                                         "snapshot10.disk4.node = \"x\"\n"
                                         "# snapshot9.uid = \"9\"\n"));
  ASSERT_EQ(gap.Snapshot.size(), 11u);  // snapshot10 is the last number
  EXPECT_EQ(gap.Snapshot[0].uid, 1);
  // Numbers with no keys of their own, here 1 and 3 to 9, are filled with default records.
  EXPECT_EQ(gap.Snapshot[1], TSnapshotData{});
  EXPECT_EQ(gap.Snapshot[2].uid, 3);
  EXPECT_EQ(gap.Snapshot[9], TSnapshotData{});  // "#" lines count for nothing
  // Disk numbers have gaps as well; snapshot10's disks are not snapshot1's.
  EXPECT_EQ(gap.Snapshot[2].disk, (TSnapshotDiskList{{"", ""}, {"", "ide0:0"}}));
  // snapshot10.disk4.node starts with the text "snapshot1" but still leaves snapshot1 with no
  // disks.
  EXPECT_TRUE(gap.Snapshot[1].disk.empty());
  // Only disk4 is named, yet the list holds disks 0 to 4, four of them default.
  EXPECT_EQ(gap.Snapshot[10].disk.size(), 5u);
}

// Unlike snapshots, clone-of and sentinel lists are read by their count keys, and a count that is
// not a number reads as 0.
TEST_F(VmsdReader, CloneLists) {
  auto d = TvmsdReader::Read(WriteFile("c.vmsd",
                                       "snapshot.numSnapshots = \"1\"\n"
                                       "snapshot0.numClones = \"2\"\n"
                                       "snapshot0.clone0 = \"/vms/c1/c1.vmx\"\n"
                                       "numCloneOf = \"1\"\n"
                                       "cloneOf0 = \"/vms/base/base.vmx\"\n"
                                       "cloneOf1 = \"/ignored.vmx\"\n"
                                       "numSentinels = \"x\"\n"
                                       "sentinel0 = \"ignored\"\n"));
  ASSERT_EQ(d.Snapshot.size(), 1u);
  // numClones is 2 but only clone0 exists, so the second entry is an empty string.
  EXPECT_EQ(d.Snapshot[0].Clones, (TCloneList{"/vms/c1/c1.vmx", ""}));
  EXPECT_EQ(d.numCloneOf, 1);
  // numCloneOf = 1 stops the list after cloneOf0, so cloneOf1 is never read.
  EXPECT_EQ(d.Clones, (TCloneOfChain{"/vms/base/base.vmx"}));
  EXPECT_EQ(d.numSentinels, 0);  // a damaged count reads as no entries
  EXPECT_TRUE(d.Sentinels.empty());

  // With no numCloneOf key the count is 0, so cloneOf0 is ignored.
  auto no_count = TvmsdReader::Read(WriteFile("d.vmsd", "cloneOf0 = \"/vms/base/base.vmx\"\n"));
  EXPECT_EQ(no_count.numCloneOf, 0);
  EXPECT_TRUE(no_count.Clones.empty());
}

TEST_F(VmsdReader, HugeCountsAndNumbersAreBounded) {
  auto d = TvmsdReader::Read(WriteFile("h.vmsd",
                                       "snapshot.numSnapshots = \"1\"\n"
                                       "snapshot0.numClones = \"2147483647\"\n"
                                       "snapshot2000000000.uid = \"5\"\n"
                                       "snapshot0.disk2000000000.node = \"x\"\n"
                                       "numCloneOf = \"2000000000\"\n"
                                       "cloneOf0 = \"/vms/base/base.vmx\"\n"
                                       "numSentinels = \"2000000000\"\n"));
  // The count is kept as read (a clone stays a clone); entries stop at the bound.
  EXPECT_EQ(d.numCloneOf, 2000000000);
  // The count asks for two billion entries; the list stops at kMaxSnapshotListNumber, with only
  // the first holding a path.
  EXPECT_EQ(d.Clones.size(), size_t(kMaxSnapshotListNumber));
  EXPECT_EQ(d.Clones[0], "/vms/base/base.vmx");
  // There are no sentinel keys at all, yet the oversized count alone fills the list up to the
  // bound with empty entries.
  EXPECT_EQ(d.Sentinels.size(), size_t(kMaxSnapshotListNumber));
  ASSERT_EQ(d.Snapshot.size(), 1u);
  EXPECT_EQ(d.Snapshot[0].Clones.size(), size_t(kMaxSnapshotListNumber));
  // An oversized disk number is dropped outright rather than capped, so the disk list stays empty;
  // likewise snapshot2000000000 adds no record.
  EXPECT_TRUE(d.Snapshot[0].disk.empty());
  auto log = Log();
  // True when any log line contains the given text.
  auto has = [&](const std::string& part) {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  // Each refused key or oversized count is logged by its name, counts together with the value as
  // read.
  EXPECT_TRUE(has("snapshot2000000000.uid"));
  EXPECT_TRUE(has("snapshot0.disk2000000000.node"));
  EXPECT_TRUE(has("numCloneOf = 2000000000"));
  EXPECT_TRUE(has("numSentinels = 2000000000"));
  EXPECT_TRUE(has("snapshot0.numClones = 2147483647"));
}

TEST_F(VmsdReader, HugeCountsInManySnapshotsAreBoundedTogether) {
  // Each snapshot's count stays below the bound for one list, but forty of them would make
  // millions of entries from a file of a few lines each.
  std::string text = "snapshot.numSnapshots = \"1\"\n";
  for (int k = 0; k < 40; ++k) {
    const std::string p = "snapshot" + std::to_string(k);
    text += p + ".numClones = \"2000000000\"\n" + p + ".disk99999.node = \"x\"\n";
  }
  auto d = TvmsdReader::Read(WriteFile("many.vmsd", text));
  ASSERT_EQ(d.Snapshot.size(), 40u);
  size_t clones = 0, disks = 0;
  for (const auto& s : d.Snapshot) {
    clones += s.Clones.size();
    disks += s.disk.size();
  }
  // The bound is shared across all snapshots, so the totals stay within one list's worth.
  EXPECT_LE(clones, size_t(kMaxSnapshotListNumber));
  EXPECT_LE(disks, size_t(kMaxSnapshotListNumber));
  // snapshot0 uses up the whole shared budget, which is why snapshot1 and the later snapshots get
  // no clones.
  EXPECT_EQ(d.Snapshot[0].Clones.size(), size_t(kMaxSnapshotListNumber));
  EXPECT_EQ(d.Snapshot[0].numClones, 2000000000);  // counts stay as read
  EXPECT_TRUE(d.Snapshot[1].Clones.empty());
  auto log = Log();
  auto has = [&](const std::string& part) {
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  };
  // The log names the first refused entry of each kind, here snapshot1's first clone and first
  // disk.
  EXPECT_TRUE(has("snapshot1.clone0"));
  EXPECT_TRUE(has("snapshot1.disk0"));
  EXPECT_LT(log.size(), 5u);  // a line per kind, not one per snapshot
}

// A missing file gives a record equal to the default, and a directory named like a descriptor
// reads as not existing.
TEST_F(VmsdReader, MissingFile) {
  EXPECT_EQ(TvmsdReader::Read(Path("none.vmsd")), TSnapshotDescriptor{});
  fs::create_directories(Path("dir.vmsd"));
  EXPECT_FALSE(TvmsdReader::Read(Path("dir.vmsd")).FileExists);
}

}  // namespace
