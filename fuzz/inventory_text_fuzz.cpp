// VMware's text inventories over any file (the Workstation inventory and the Player's list of
// recent machines): as many entries as the highest list number within the bound, and every
// entry reads as the key=value reader's line walk reads its keys.
#include <set>

#include "core/text_ascii.h"
#include "core/text_loader.h"
#include "core/vm_inventory.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

// The cap on list numbers handed to FindLastIDListNumber in both checks; the expected entry count
// comes from what that call returns under it.
constexpr int kBound = 100000;

// Numbers n of keys "<prefix>n." in decimal as the reader spells them: the only entries whose
// keys a lookup can find. Every other entry must be empty.
std::set<int> NumbersInKeys(const std::vector<std::string>& lines, const std::string& prefix) {
  std::set<int> out;
  for (const std::string& line : lines) {
    // With no '=', find gives npos and substr keeps the whole line as the key; lowercasing means
    // callers must pass the prefix in lowercase.
    const std::string key = LowerCase(line.substr(0, line.find('=')));
    if (!StartsWithTextAscii(key, prefix)) continue;
    size_t end = prefix.size();
    while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
    const std::string digits = key.substr(prefix.size(), end - prefix.size());
    // Skips keys with no digits, more than six digits, a leading zero (as in "vmlist01.") or
    // digits not followed by a dot. Example: "vmlist12.config" yields 12, while "vmlist7" ends at
    // the digits and is skipped; the six-digit cap keeps stoi within int.
    if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0') ||
        end >= key.size() || key[end] != '.')
      continue;
    out.insert(std::stoi(digits));
  }
  return out;
}

TvmState State(const std::string& text) {
  // Matching is trimmed and case-insensitive; any other text, empty included, gives vlNormal.
  const std::string s = LowerCase(Trim(text));
  if (s == "paused") return TvmState::vlPaused;
  if (s == "locked") return TvmState::vlLocked;
  if (s == "broken") return TvmState::vlBroken;
  return TvmState::vlNormal;
}

bool Same(const TvmInventoryData& a, const TvmInventoryData& b) {
  // IsShared is compared although neither check sets it, so every entry read must keep the default
  // of a fresh TvmInventoryData.
  return a.config == b.config && a.DisplayName == b.DisplayName && a.ParentID == b.ParentID &&
         a.ItemID == b.ItemID && a.SeqID == b.SeqID && a.IsFavorite == b.IsFavorite &&
         a.IsClone == b.IsClone && a.IsShared == b.IsShared && a.CfgVersion == b.CfgVersion &&
         a.State == b.State && a.UUID == b.UUID;
}

void CheckWorkstation(const std::string& path, const std::vector<std::string>& l) {
  const TvmList list = TvmInventory::Read(path, TvmListType::vlUserList);
  const int last = TiniReader::FindLastIDListNumber("vmlist", l, kBound, "fuzz");
  // Workstation numbers start at 1, so the highest number is the count; a zero or negative result
  // means an empty list.
  FUZZ_CHECK(list.size() == static_cast<size_t>(last > 0 ? last : 0), "entry count");
  const std::set<int> keyed = NumbersInKeys(l, "vmlist");
  for (size_t i = 0; i < list.size(); ++i) {
    const int k = static_cast<int>(i) + 1;
    TvmInventoryData want;
    // Numbers within the count that no key spells must read as a default entry: with keys only for
    // vmlist1. and vmlist3., there are three entries and the second is all default.
    if (keyed.count(k)) {
      auto item = [&](const char* name) { return TiniReader::findIDListForName("vmlist", l, name, k); };
      want.config = item("config");
      want.DisplayName = item("displayname");
      // Numeric and boolean fields go through vlInt and vlBool, so the expectation follows those
      // converters on odd text.
      want.ParentID = TiniReader::vlInt(item("ParentID"));
      want.ItemID = TiniReader::vlInt(item("ItemID"));
      want.SeqID = TiniReader::vlInt(item("SeqID"));
      want.IsFavorite = TiniReader::vlBool(item("IsFavorite"));
      want.IsClone = TiniReader::vlBool(item("IsClone"));
      want.CfgVersion = TiniReader::vlInt(item("CfgVersion"));
      want.State = State(item("State"));
      want.UUID = item("UUID");
    }
    FUZZ_CHECK(Same(list[i], want), "entry vmlist" + std::to_string(k));
  }
}

void CheckPlayer(const std::string& path, const std::vector<std::string>& l) {
  const TvmList list = TvmInventory::ReadPlayer(path);
  const int last = TiniReader::FindLastIDListNumber("pref.mruVM", l, kBound, "fuzz");
  // Player entries are numbered from zero, so a highest number of 2 means three entries,
  // pref.mruVM0 to pref.mruVM2.
  FUZZ_CHECK(list.size() == static_cast<size_t>(last + 1), "entry count");
  const std::set<int> keyed = NumbersInKeys(l, "pref.mruvm");
  for (size_t i = 0; i < list.size(); ++i) {
    const int k = static_cast<int>(i);
    TvmInventoryData want;
    if (keyed.count(k)) {
      auto item = [&](const char* name) {
        return TiniReader::findIDListForName("pref.mruVM", l, name, k);
      };
      // Only filename, displayname and index are mapped (to config, DisplayName and ItemID); every
      // other field must stay default.
      want.config = item("filename");
      want.DisplayName = item("displayname");
      want.ItemID = TiniReader::vlInt(item("index"));
    }
    FUZZ_CHECK(Same(list[i], want), "entry pref.mruVM" + std::to_string(k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  // The lowest bit of the first byte picks the Player preferences or the Workstation inventory;
  // the remaining bytes become that file's text.
  const bool player = in.Byte() & 1;
  const std::string text = in.Rest();
  const std::string path = fuzz::WriteFile(player ? "home/.vmware/preferences"
                                                  : "home/.vmware/inventory.vmls",
                                           text);
  // The expected lines are decoded and split, then the spaces around '=' are removed, so
  // "vmlist1.config = x" is keyed as vmlist1.config.
  std::vector<std::string> lines = SplitLines(DecodeText(text));
  TiniReader::RemoveSpacesAroundEqualSign(lines);
  if (player)
    CheckPlayer(path, lines);
  else
    CheckWorkstation(path, lines);
  return 0;
}
