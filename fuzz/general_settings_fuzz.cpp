// The general settings over any file, then the switch written as the desktop writes it: a file
// of version "1.0" takes the switch, which reads back, and keeps every other line; any other
// file is left alone by a background program and removed (with the message) by the desktop.
#include "core/dialogs.h"
#include "core/general_settings.h"
#include "core/ini_store.h"
#include "core/startup_globals.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

// Stands in for the dialogs during the write: it counts confirmations and messages instead of
// showing them and answers no to every question, so the checks below can require exactly one
// confirmation when the desktop removes a file and none otherwise.
class CountingDialogs : public IDialogs {
 public:
  void ConfirmOK(const std::string&) override { ++confirms; }
  void ShowMessage(const std::string&) override { ++messages; }
  bool AskYesNo(const std::string&) override { return false; }
  void RequestTerminate() override {}
  int confirms = 0, messages = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  const std::uint8_t mode = in.Byte();
  // Bit 0 of the first byte picks the desktop or a background program and bit 1 the switch to
  // write; mode 3, for example, is the desktop writing true.
  const bool desktop = mode & 1, flag = mode & 2;
  const std::string path = fuzz::WriteFile("data/generalSettings.ini", in.Rest());
  const std::string bytes = fuzz::ReadFile(path);

  // Both readings use the same defaults for missing keys ("1.0" for the version, "false" for the
  // switch), so any file, even an empty one, must read the same way through the settings and
  // through the store.
  const TZelkSettingsData read = TZelkSettings::Read();
  const TIniStore ini(path);
  FUZZ_CHECK(read.FileExists && read.Config == path, "file not found");
  FUZZ_CHECK(read.Main.configVersion == ini.ReadString("General", "config.version", "1.0"),
             "config.version");
  FUZZ_CHECK(read.Main.autoStartEnabled ==
                 TiniReader::vlBool(ini.ReadString("General", "autostart.Enabled", "false")),
             "autostart.Enabled");

  CountingDialogs dialogs;
  // The dialogs object lives on this stack frame, so it is unhooked right after the one call that
  // may use it.
  SetDialogs(&dialogs);
  if (!desktop) DaemonName = "TolbrinService";
  TZelkSettings::changeAutoStartState(flag);
  SetDialogs(nullptr);

  // `ini` was loaded before the write, so it still holds the old text and the old version decides
  // which outcome to expect.
  if (ini.ReadString("General", "config.version", "") == "1.0") {
    const TZelkSettingsData after = TZelkSettings::Read();
    FUZZ_CHECK(after.Main.autoStartEnabled == flag, "written switch does not read back");
    FUZZ_CHECK(after.Main.configVersion == "1.0", "version changed");
    // Only the switch's line is new or rewritten.
    std::vector<std::string> a, b;
    // `a` is the file as it is now and `b` is the text from before the write; only line texts are
    // compared, not line ends.
    for (const auto& l : fuzz::SplitWithEnds(TIniStore(path).Text())) a.push_back(l.text);
    for (const auto& l : fuzz::SplitWithEnds(ini.Text())) b.push_back(l.text);
    bool kept = false;
    if (a.size() == b.size()) {
      size_t differ = 0;
      for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
      kept = differ <= 1;
    } else if (a.size() == b.size() + 1) {
      for (size_t p = 0; p < a.size() && !kept; ++p) {
        std::vector<std::string> without = a;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(p));
        kept = without == b;
      }
    }
    FUZZ_CHECK(kept, "other lines changed");
    FUZZ_CHECK(dialogs.confirms == 0, "message for a valid file");
  } else if (desktop) {
    FUZZ_CHECK(!fuzz::Exists(path) && dialogs.confirms == 1, "unknown version not removed");
    // Once the file has been removed, the defaults must read back as version "1.0" with the switch
    // on.
    TZelkSettings::CreateDefaults();
    const TZelkSettingsData fresh = TZelkSettings::Read();
    FUZZ_CHECK(fresh.Main.configVersion == "1.0" && fresh.Main.autoStartEnabled, "defaults");
  } else {
    // The bytes are compared with the input exactly, so even a changed line end counts as a
    // change.
    FUZZ_CHECK(fuzz::ReadFile(path) == bytes && dialogs.confirms == 0,
               "a background program changed a file of another version");
  }
  return 0;
}
