/*
 * Reads VMware's machine lists from three sources: a Workstation inventory of numbered vmlist
 * keys, a Player preferences file of numbered pref.mruVM keys, and the host service's XML
 * inventory. The two text formats are handled alike: loaded as lines, spaces around "=" removed,
 * the highest entry number found, then each field fetched through a key index built once. The XML
 * inventory opens each named .vmx to fill in the display name and UUID. ReadVirtualMachineList
 * picks the source from the list type and the global PlayerMode flag, and the three path helpers
 * tell it where each file is.
 */
#include "core/vm_inventory.h"

#include <pugixml.hpp>
#include <stdexcept>
#include <system_error>

#include "core/dialogs.h"
#include "core/log_writer.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "core/text_loader.h"
#include "core/vmx_reader.h"
#include "platform/special_folders.h"

namespace tolbrin {

namespace {

// VMware writes a handful of entries; a crafted number beyond this is ignored (logged).
constexpr int kMaxListNumber = 100000;

TvmState StateFromText(const std::string& text) {
  // Trimmed and lowercased first, so " Paused" still matches; an empty value counts as normal.
  std::string s = TiniReader::LowerCase(TiniReader::Trim(text));
  if (s.empty() || s == "normal") return TvmState::vlNormal;
  if (s == "paused") return TvmState::vlPaused;
  if (s == "locked") return TvmState::vlLocked;
  if (s == "broken") return TvmState::vlBroken;
  // Unknown text is shown to the user and then read as normal, so the entry is still listed.
  Dialogs().ShowMessage("unknown vmlist type: " + s +
                        "\r\nPlease tell the developer about this screen.");
  return TvmState::vlNormal;
}

std::string LowerName(const char* name) {
  // A null name becomes "", so the caller's comparisons never see a null pointer.
  return TiniReader::LowerCase(name ? name : "");
}

}  // namespace

// VMware's user files are in the roaming folder (the home folder), its shared files in the
// common folder (/etc/). A failed lookup gives no path, so nothing is read from the root folder.
std::string TvmInventory::UserInventoryPath() {
  std::string roaming = TShell::GetShellFolder(platform::kFolderAppData);
  return roaming.empty() ? std::string() : roaming + ".vmware/inventory.vmls";
}

std::string TvmInventory::PlayerPreferencesPath() {
  std::string roaming = TShell::GetShellFolder(platform::kFolderAppData);
  return roaming.empty() ? std::string() : roaming + ".vmware/preferences";
}

std::string TvmInventory::SharedInventoryPath() {
  std::string common = TShell::GetShellFolder(platform::kFolderCommonAppData);
  return common.empty() ? std::string() : common + "vmware/hostd/vmInventory.xml";
}

TvmList TvmInventory::ReadVirtualMachineList(TvmListType ListType) {
  // The shared list is chosen before PlayerMode is checked, so both modes read the same file for
  // it.
  if (ListType == TvmListType::vlSharedList) return HostdRead(SharedInventoryPath());
  if (PlayerMode) return ReadPlayer(PlayerPreferencesPath());
  return Read(UserInventoryPath(), TvmListType::vlUserList);
}

bool TvmInventory::HasVirtualMachines() {
  if (!ReadVirtualMachineList(TvmListType::vlUserList).empty()) return true;
  // The shared list is read only when the user list is empty; an exception from HostdRead passes
  // up to the caller.
  return !ReadVirtualMachineList(TvmListType::vlSharedList).empty();
}

TvmList TvmInventory::Read(const std::string& sFileName, TvmListType ListType) {
  TvmList list;
  if (sFileName.empty()) return list;
  auto lines = LoadTextLines(sFileName);
  if (!lines) return list;
  // Done before the index is built so that "config = x" and "config=x" are found under the same
  // key.
  RemoveSpacesAroundEqualSign(*lines);
  int n = FindLastIDListNumber("vmlist", *lines, kMaxListNumber, sFileName);
  // Workstation entries are numbered from 1, so a last number of 0 or below means there are no
  // entries.
  if (n <= 0) return list;
  TiniKeyIndex index(*lines);
  // Sized once to n, then entry k is filled into slot k-1; for example vmlist3 lands in list[2].
  list.resize(static_cast<size_t>(n));
  for (int k = 1; k <= n; ++k) {
    TvmInventoryData& e = list[static_cast<size_t>(k - 1)];
    e.config = index.IDItem("vmlist", k, "config");
    e.DisplayName = index.IDItem("vmlist", k, "displayname");
    e.ParentID = vlInt(index.IDItem("vmlist", k, "ParentID"));
    e.ItemID = vlInt(index.IDItem("vmlist", k, "ItemID"));
    e.SeqID = vlInt(index.IDItem("vmlist", k, "SeqID"));
    e.IsFavorite = vlBool(index.IDItem("vmlist", k, "IsFavorite"));
    e.IsClone = vlBool(index.IDItem("vmlist", k, "IsClone"));
    e.CfgVersion = vlInt(index.IDItem("vmlist", k, "CfgVersion"));
    e.State = StateFromText(index.IDItem("vmlist", k, "State"));
    e.UUID = index.IDItem("vmlist", k, "UUID");
    e.IsShared = ListType == TvmListType::vlSharedList;
  }
  return list;
}

TvmList TvmInventory::ReadPlayer(const std::string& sFileName) {
  TvmList list;
  if (sFileName.empty()) return list;
  auto lines = LoadTextLines(sFileName);
  if (!lines) return list;
  RemoveSpacesAroundEqualSign(*lines);
  int n = FindLastIDListNumber("pref.mruVM", *lines, kMaxListNumber, sFileName);
  // Player entries are numbered from 0, so a last number of 0 still gives one entry, pref.mruVM0.
  if (n < 0) return list;
  TiniKeyIndex index(*lines);
  // n + 1 slots for numbers 0 to n; for example a last number of 2 gives three entries.
  list.resize(static_cast<size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    TvmInventoryData& e = list[static_cast<size_t>(k)];
    e.config = index.IDItem("pref.mruVM", k, "filename");
    e.DisplayName = index.IDItem("pref.mruVM", k, "displayname");
    e.ItemID = vlInt(index.IDItem("pref.mruVM", k, "index"));
  }
  return list;
}

TvmList TvmInventory::HostdRead(const std::string& sFileName) {
  TvmList list;
  if (sFileName.empty()) return list;
  auto text = LoadText(sFileName);
  if (!text) return list;
  pugi::xml_document doc;
  // Default parsing: no DTD is processed and no entity of one is expanded.
  pugi::xml_parse_result parsed =
      doc.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
  // A parse failure ends the whole read; no entries are returned from a partly parsed file.
  if (!parsed)
    throw std::runtime_error(sFileName + ": not well-formed XML (" + parsed.description() +
                             " at offset " + std::to_string(parsed.offset) + ")");
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node entry : root.children()) {
    // Element names are compared in lowercase, so ConfigEntry and configentry both count; text and
    // comment nodes are skipped.
    if (entry.type() != pugi::node_element || LowerName(entry.name()) != "configentry") continue;
    TvmInventoryData e;
    e.IsShared = true;
    for (pugi::xml_node child : entry.children()) {
      std::string name = LowerName(child.name());
      if (name == "vmxcfgpath") {
        e.config = child.text().get();
      } else if (name == "objid") {
        std::string id = child.text().get();
        // The text is trimmed before parsing, so " 12 " gives 12; text that is not an int32
        // throws, and that ends the whole list.
        auto value = ParseInt32(Trim(id));
        if (!value) throw std::runtime_error(sFileName + ": '" + id + "' is not a valid objID");
        e.ItemID = *value;
      }
    }
    if (!e.config.empty()) {
      // A .vmx that is there but can't be read (a pipe, a link loop, no rights) costs its own
      // entry only, never the other shared machines.
      TvmxHardwareData vmx;
      try {
        vmx = TvmxHardware::Read(e.config);
      } catch (const std::exception& ex) {
        LogMessage("Unable to read " + e.config + ": " + ex.what() + "; left out of " + sFileName +
                   ".");
      }
      // FileExists stays false both when the .vmx is missing and when the read threw, because vmx
      // keeps its default value.
      if (vmx.FileExists) {
        e.DisplayName = vmx.DisplayName;
        e.UUID = vmx.UUIDBios;
      } else {
        e.config.clear();
      }
    }
    // This drops entries that had no vmxcfgpath child and entries whose .vmx was not found or
    // could not be read.
    if (!e.config.empty()) list.push_back(std::move(e));
  }
  return list;
}

}  // namespace tolbrin
