// The virtual machines VMware knows on this computer, from VMware's own files (read only): the
// user's Workstation inventory, the Player's list of recent machines and the shared-machine
// inventory of VMware's host service.
#pragma once

#include <string>
#include <vector>

#include "core/ini_reader.h"

namespace tolbrin {

enum class TvmListType { vlUserList, vlSharedList };
enum class TvmState { vlNormal, vlPaused, vlLocked, vlBroken };

struct TvmInventoryData {
  std::string config;  // the .vmx path as the source gives it
  std::string DisplayName;
  int ParentID = 0;
  int ItemID = 0;
  int SeqID = 0;
  bool IsFavorite = false;
  bool IsClone = false;
  bool IsShared = false;
  int CfgVersion = 0;
  TvmState State = TvmState::vlNormal;
  std::string UUID;

  void Clear() { *this = TvmInventoryData{}; }
};

using TvmList = std::vector<TvmInventoryData>;

class TvmInventory : public TiniReader {
 public:
  TvmInventory() = delete;

  // vlUserList: the Player's list in Player mode, else the Workstation inventory.
  // vlSharedList: the host service's shared machines, in both modes.
  static TvmList ReadVirtualMachineList(TvmListType ListType);
  // True when the user list has an entry, else whether the shared list has one.
  static bool HasVirtualMachines();

  // A Workstation inventory (entries vmlist1 to vmlistN). A missing file gives an empty list.
  static TvmList Read(const std::string& sFileName, TvmListType ListType);
  // A Player preferences file (entries pref.mruVM0 to pref.mruVMN).
  static TvmList ReadPlayer(const std::string& sFileName);
  // The host service's XML inventory; only entries whose .vmx exists (one that can't be read is
  // left out with a log line). A file that is not well-formed XML, or an objID that is not a
  // whole number, throws std::runtime_error.
  static TvmList HostdRead(const std::string& sFileName);

  // Where the three files are.
  static std::string UserInventoryPath();
  static std::string PlayerPreferencesPath();
  static std::string SharedInventoryPath();
};

}  // namespace tolbrin
