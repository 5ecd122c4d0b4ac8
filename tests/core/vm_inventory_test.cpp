/*
 * Checks how TvmInventory turns three kinds of machine list into TvmList entries: the user's
 * Workstation inventory, the Player preferences' recently used list, and the host-wide XML
 * inventory, whose .vmx files are also opened for the display name and UUID. The fixture writes
 * each file at the sandbox path the readers look in, so ReadVirtualMachineList and
 * HasVirtualMachines find them without a path argument. The global PlayerMode decides which of the
 * first two counts as the user list. Problems surface in three ways pinned down here: a dialog
 * message for an unknown state, a std::runtime_error for malformed XML, and a service log line for
 * an unreadable .vmx.
 */
#include "core/vm_inventory.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/startup_globals.h"
#include "support/sandbox.h"

using namespace tolbrin;

namespace {

// Each helper writes one file under the sandbox root and returns its path, so a test can pass it
// to a reader or just lay it down for the no-argument readers to find.
class VmInventoryTest : public tolbrin::test::Sandbox {
 protected:
  std::string Inventory(const std::string& text) {
    return WriteFile("home/.vmware/inventory.vmls", text);
  }
  std::string Preferences(const std::string& text) {
    return WriteFile("home/.vmware/preferences", text);
  }
  std::string Shared(const std::string& text) {
    return WriteFile("sysroot/etc/vmware/hostd/vmInventory.xml", text);
  }
  // Writes a minimal .vmx whose displayName and uuid.bios become DisplayName and UUID when
  // HostdRead opens it; it sits at vms/<name>/<name>.vmx, so a name with blanks gives a path with
  // blanks.
  std::string Vmx(const std::string& name, const std::string& display, const std::string& uuid) {
    return WriteFile("vms/" + name + "/" + name + ".vmx",
                     ".encoding = \"UTF-8\"\nconfig.version = \"8\"\ndisplayName = \"" + display +
                         "\"\nuuid.bios = \"" + uuid + "\"\n");
  }
};

TEST_F(VmInventoryTest, WorkstationInventoryWithAGapAndStates) {
  // The file uses CR LF line ends, which the reader must strip before taking values. Keys are
  // vmlist<N>.<field>, N counts from 1 so vmlist0 is skipped, and a second config for vmlist1 does
  // not replace the first.
  std::string path = Inventory(
      ".encoding = \"UTF-8\"\r\n"
      "vmlist0.config = \"/never/read.vmx\"\r\n"
      "vmlist1.config = \"/vms/My VM/My VM.vmx\"\r\n"
      "vmlist1.DisplayName = \"My \"\"best\"\" VM\"\r\n"
      "vmlist1.ParentID = \"2\"\r\n"
      "vmlist1.ItemID = \"0x10\"\r\n"
      "vmlist1.SeqID = \"3\"\r\n"
      "vmlist1.IsFavorite = \"TRUE\"\r\n"
      "vmlist1.IsClone = \"1\"\r\n"
      "vmlist1.CfgVersion = \"8\"\r\n"
      "vmlist1.State = \" Paused \"\r\n"
      "vmlist1.UUID = \"56 4d 01\"\r\n"
      "vmlist1.config = \"/second/one/loses.vmx\"\r\n"
      "vmlist3.config = \"folder1\"\r\n"
      "vmlist3.State = \"Suspended\"\r\n"
      "vmlist3.SeqID = \"junk\"\r\n");
  TvmList list = TvmInventory::Read(path, TvmListType::vlUserList);
  // Three entries although only numbers 1 and 3 appear: the list runs up to the highest number and
  // keeps a slot for each lower one.
  ASSERT_EQ(list.size(), 3u);
  const TvmInventoryData& a = list[0];
  EXPECT_EQ(a.config, "/vms/My VM/My VM.vmx");
  // Inside a value a doubled quote stands for one quote, so My ""best"" VM reads as My "best" VM.
  EXPECT_EQ(a.DisplayName, "My \"best\" VM");
  EXPECT_EQ(a.ParentID, 2);
  // ItemID takes a 0x prefix as hexadecimal: 0x10 gives 16.
  EXPECT_EQ(a.ItemID, 16);
  EXPECT_EQ(a.SeqID, 3);
  // The word TRUE in upper case sets a flag; the next check shows a digit does not.
  EXPECT_TRUE(a.IsFavorite);
  EXPECT_FALSE(a.IsClone) << "1 is not a true word for these files";
  EXPECT_EQ(a.CfgVersion, 8);
  // The state value " Paused " is trimmed and matched without regard to letter case.
  EXPECT_EQ(a.State, TvmState::vlPaused);
  EXPECT_EQ(a.UUID, "56 4d 01");
  EXPECT_FALSE(a.IsShared);
  // The missing number 2 stays as an empty entry.
  EXPECT_EQ(list[1].config, "");
  EXPECT_EQ(list[1].State, TvmState::vlNormal);
  EXPECT_EQ(list[2].config, "folder1") << "entries are not held against the file system";
  // A SeqID that is no number, like junk, leaves the field at 0 instead of failing the read.
  EXPECT_EQ(list[2].SeqID, 0);
  // Suspended is no state the reader knows, so the entry stays vlNormal and a dialog message names
  // the state in lower case.
  EXPECT_EQ(list[2].State, TvmState::vlNormal);
  // One message, for the unknown state only.
  EXPECT_EQ(dialogs_->messages,
            std::vector<std::string>{
                "unknown vmlist type: suspended\r\nPlease tell the developer about this screen."});
}

// Every text here gives an empty list and no dialog message; the vmlist0 entry with an odd state
// shows that entries numbered 0 are dropped before their state could raise a message.
TEST_F(VmInventoryTest, EmptyWorkstationInventories) {
  // A file that does not exist reads as an empty list, not as an error.
  EXPECT_TRUE(TvmInventory::Read(Path("missing.vmls"), TvmListType::vlUserList).empty());
  const char* texts[] = {
      "",
      "vmlist0.config = \"/a.vmx\"\nvmlist0.State = \"odd\"\n",  // numbering starts at 1
      "vmlistX.config = \"/a.vmx\"\n",
      "# vmlist4.config = \"/a.vmx\"\n",
      "vmlist2000000000.config = \"/a.vmx\"\n",  // beyond any real inventory: ignored
  };
  // Each text is written to the same inventory path, replacing the previous one before it is read.
  for (const char* text : texts) {
    EXPECT_TRUE(TvmInventory::Read(Inventory(text), TvmListType::vlUserList).empty()) << text;
  }
  EXPECT_TRUE(dialogs_->messages.empty());
}

// Entries are ordered by the number in their key, not by position in the file: mruVM2 comes before
// mruVM1 in the text, yet the list is A, B, C. ItemID comes from the entry's own index field (7
// for B), and mruVMHistory, which carries no number, adds nothing.
TEST_F(VmInventoryTest, PlayerPreferences) {
  std::string path = Preferences(
      "pref.mruVM0.filename = \"/vms/a/a.vmx\"\n"
      "pref.mruVM0.displayName = \"A\"\n"
      "pref.mruVM0.index = \"0\"\n"
      "pref.mruVM2.filename = \"/vms/c/c.vmx\"\n"
      "pref.mruVM2.index = \"2\"\n"
      "pref.mruVM1.filename = \"/vms/b/b.vmx\"\n"
      "pref.mruVM1.displayName = \"B\"\n"
      "pref.mruVM1.index = \"7\"\n"
      "pref.mruVMHistory.x = \"1\"\n");
  TvmList list = TvmInventory::ReadPlayer(path);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].config, "/vms/a/a.vmx");
  EXPECT_EQ(list[0].DisplayName, "A");
  EXPECT_EQ(list[1].config, "/vms/b/b.vmx");
  EXPECT_EQ(list[1].ItemID, 7);
  EXPECT_EQ(list[2].config, "/vms/c/c.vmx");
  EXPECT_EQ(list[2].DisplayName, "");
  EXPECT_EQ(list[2].ItemID, 2);
  for (const auto& e : list) {
    EXPECT_FALSE(e.IsShared);
    EXPECT_EQ(e.State, TvmState::vlNormal);
  }
  // A missing preferences file, or one with no mruVM keys, gives an empty list.
  EXPECT_TRUE(TvmInventory::ReadPlayer(Path("missing")).empty());
  EXPECT_TRUE(TvmInventory::ReadPlayer(Preferences("pref.other = \"1\"\n")).empty());
}

// Both files exist here, so only PlayerMode decides: false reads the Workstation inventory, true
// reads the Player preferences.
TEST_F(VmInventoryTest, UserListFollowsPlayerMode) {
  Inventory("vmlist1.config = \"/ws.vmx\"\n");
  Preferences("pref.mruVM0.filename = \"/player.vmx\"\n");
  TvmList ws = TvmInventory::ReadVirtualMachineList(TvmListType::vlUserList);
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].config, "/ws.vmx");
  PlayerMode = true;
  TvmList player = TvmInventory::ReadVirtualMachineList(TvmListType::vlUserList);
  ASSERT_EQ(player.size(), 1u);
  EXPECT_EQ(player[0].config, "/player.vmx");
}

// Tag names match in any letter case, comments are skipped and an element other than ConfigEntry
// is ignored even when it holds a vmxCfgPath. An entry is kept only if its .vmx exists, so
// /gone/gone.vmx and the entry with no path drop out, leaving two. Where vmxCfgPath appears twice
// the later one is used, the reverse of the Workstation file's rule for a repeated key.
TEST_F(VmInventoryTest, SharedInventory) {
  std::string a = Vmx("Shared A", "Shared Ä", "56 4d aa");
  std::string b = Vmx("b", "B", "56 4d bb");
  std::string path = Shared(
      "<?xml version=\"1.0\"?>\n"
      "<ConfigRoot>\n"
      "  <ConfigEntry id=\"0000\"><objID>12</objID><vmxCfgPath>" +
      a +
      "</vmxCfgPath></ConfigEntry>\n"
      "  <!-- a comment -->\n"
      "  <CONFIGENTRY><VmxCfgPath>/gone/gone.vmx</VmxCfgPath><OBJID>13</OBJID></CONFIGENTRY>\n"
      "  <configentry><vmxCfgPath>/first/loses.vmx</vmxCfgPath><vmxCfgPath>" +
      b +
      "</vmxCfgPath></configentry>\n"
      "  <configentry><objID>14</objID></configentry>\n"
      "  <other><vmxCfgPath>" +
      a +
      "</vmxCfgPath></other>\n"
      "</ConfigRoot>\n");
  TvmList list = TvmInventory::HostdRead(path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].config, a);
  // DisplayName and UUID are read from the .vmx itself, non-ASCII letters intact, and IsShared
  // marks each entry from this file.
  EXPECT_EQ(list[0].DisplayName, "Shared Ä");
  EXPECT_EQ(list[0].UUID, "56 4d aa");
  EXPECT_EQ(list[0].ItemID, 12);
  EXPECT_TRUE(list[0].IsShared);
  EXPECT_EQ(list[1].config, b);
  EXPECT_EQ(list[1].ItemID, 0) << "no objID";
  EXPECT_EQ(list[1].DisplayName, "B");
  EXPECT_TRUE(TvmInventory::HostdRead(Path("missing.xml")).empty());
}

// An unclosed element, an empty file and an objID that is not wholly a number (1x) throw
// std::runtime_error, unlike the Workstation reader, which falls back to 0 for junk.
TEST_F(VmInventoryTest, BrokenSharedInventoriesRaise) {
  std::string a = Vmx("a", "A", "1");
  EXPECT_THROW(TvmInventory::HostdRead(Shared("<ConfigRoot><ConfigEntry>")), std::runtime_error);
  EXPECT_THROW(TvmInventory::HostdRead(Shared("")), std::runtime_error);
  EXPECT_THROW(TvmInventory::HostdRead(Shared("<r><ConfigEntry><objID>1x</objID><vmxCfgPath>" + a +
                                              "</vmxCfgPath></ConfigEntry></r>")),
               std::runtime_error);
  // A document type's entities are never expanded into a path.
  TvmList list = TvmInventory::HostdRead(Shared("<!DOCTYPE r [<!ENTITY p \"" + a +
                                                "\">]><r><ConfigEntry><vmxCfgPath>&p;</vmxCfgPath>"
                                                "</ConfigEntry></r>"));
  // The &p; reference leaves the path unusable, so the only entry is dropped instead of pointing
  // at the .vmx the entity names.
  EXPECT_TRUE(list.empty());
}

// A named pipe and a link pointing at itself stand where a .vmx should be; neither can be read,
// yet the inventory's good entry is still returned. LogAsService sends the log to
// logs/TolbrinService.log, where each unreadable path gets a line and the last line also names the
// inventory file.
TEST_F(VmInventoryTest, UnreadableSharedEntryIsLeftOutAlone) {
  LogAsService();
  std::string a = Vmx("a", "A", "1");
  std::filesystem::create_directories(Path("vms/p"));
  ASSERT_EQ(mkfifo(Path("vms/p/p.vmx").c_str(), 0600), 0);
  std::filesystem::create_directories(Path("vms/loop"));
  std::filesystem::create_symlink("loop.vmx", Path("vms/loop/loop.vmx"));
  auto entry = [](const std::string& vmx) {
    return "<ConfigEntry><vmxCfgPath>" + vmx + "</vmxCfgPath></ConfigEntry>";
  };
  const std::string path = Shared("<r>" + entry(Path("vms/p/p.vmx")) +
                                  entry(Path("vms/loop/loop.vmx")) + entry(a) + "</r>");
  TvmList list = TvmInventory::HostdRead(path);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].config, a);
  auto log = test::LogLines(Path("logs/TolbrinService.log"));
  ASSERT_GE(log.size(), 2u);
  // Keeps just the last two lines, whatever was logged before them.
  log.erase(log.begin(), log.end() - 2);
  EXPECT_NE(log[0].find("Unable to read " + Path("vms/p/p.vmx")), std::string::npos);
  EXPECT_NE(log[1].find("Unable to read " + Path("vms/loop/loop.vmx")), std::string::npos);
  EXPECT_NE(log[1].find("left out of " + path), std::string::npos);
}

// A vmlist0 line counts for nothing, and a shared entry counts only once its .vmx exists, since
// HostdRead drops the rest. vmlist2 alone is enough because its list holds an empty slot 1 and
// entry 2. In Player mode the Workstation inventory no longer counts and only the preferences do.
TEST_F(VmInventoryTest, HasVirtualMachines) {
  EXPECT_FALSE(TvmInventory::HasVirtualMachines());
  Inventory("vmlist0.config = \"/a.vmx\"\n");
  EXPECT_FALSE(TvmInventory::HasVirtualMachines());
  Shared("<r><ConfigEntry><vmxCfgPath>/gone.vmx</vmxCfgPath></ConfigEntry></r>");
  EXPECT_FALSE(TvmInventory::HasVirtualMachines());
  Shared("<r><ConfigEntry><vmxCfgPath>" + Vmx("a", "A", "1") + "</vmxCfgPath></ConfigEntry></r>");
  EXPECT_TRUE(TvmInventory::HasVirtualMachines());
  std::filesystem::remove(Path("sysroot/etc/vmware/hostd/vmInventory.xml"));
  // An entry counts even when its .vmx is gone, even an empty one.
  Inventory("vmlist2.config = \"/gone.vmx\"\n");
  EXPECT_TRUE(TvmInventory::HasVirtualMachines());
  PlayerMode = true;
  EXPECT_FALSE(TvmInventory::HasVirtualMachines());
  Preferences("pref.mruVM0.filename = \"\"\n");
  EXPECT_TRUE(TvmInventory::HasVirtualMachines());
}

}  // namespace
