// The environment settings over any file: every setting reads as the ini store reads its key
// (switches through the boolean rule), and a value written into the file reads back while the
// other settings stay as they were.
#include <system_error>

#include "core/environment_settings.h"
#include "core/ini_store.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

struct Setting {
  const char* section;
  const char* key;
  const char* missing;  // what a missing key reads as
  std::string* text;    // the global it fills, or
  bool* flag;           // the switch it sets
};

const Setting kSettings[] = {
    {"base", "homePath", "", &HomePath, nullptr},
    {"base", "tolbrin.mainPath", "", &MainPath, nullptr},
    {"base", "tolbrin.AppLibraryPath", "", &AppLibraryPath, nullptr},
    {"base", "tolbrin.UserAppLogPath", "", &UserAppLogPath, nullptr},
    {"base", "tolbrin.EmailLogging", "off", nullptr, &EmailLogging},
    {"base", "tolbrin.EmailFileName", "email.log", &EmailLogFileName, nullptr},
    {"base", "tolbrin.DisableFileHash", "off", nullptr, &DisableFileHash},
    {"base", "tolbrin.DisableRunningCheck", "off", nullptr, &DisableRunningCheck},
    {"base", "tolbrin.ShutdownNotSuspend", "off", nullptr, &ShutdownNotSuspend},
    {"vmware", "workstation.mainPath", "", &WorkstationPath, nullptr},
    {"vmware", "workstation.vmrun", "", &VmrunPath, nullptr},
    {"vmware", "workstation.kvm", "", &KvmPath, nullptr},
    {"vmware", "workstation.player", "", &PlayerPath, nullptr},
    {"system", "windows.rsync", "", &RsyncPath, nullptr},
    {"system", "windows.tar", "", &TarPath, nullptr},
    {"system", "windows.zip", "", &ZipPath, nullptr},
    {"system", "windows.unzip", "", &UnzipPath, nullptr},
    {"system", "windows.md5", "", &Md5Path, nullptr},
};

// What each setting holds after a read, as text ("1"/"0" for switches).
std::vector<std::string> Read() {
  fuzz::ResetGlobals();
  readEnvironmentSettings();
  std::vector<std::string> out;
  for (const Setting& s : kSettings) out.push_back(s.text ? *s.text : (*s.flag ? "1" : "0"));
  fuzz::ResetGlobals();  // a setting read from the file must not steer the next input's logs
  return out;
}

std::string Want(const TIniStore& ini, const Setting& s) {
  const std::string v = ini.ReadString(s.section, s.key, s.missing);
  return s.text ? v : (StrToBoolean(v) ? "1" : "0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  struct Write {
    size_t setting;
    std::string value;
  };
  std::vector<Write> writes(in.Byte() % 3);
  for (Write& w : writes) {
    w.setting = in.Byte() % std::size(kSettings);
    w.value = in.Field();
  }
  const std::string path = fuzz::WriteFile("data/tolbrin.ini", in.Rest());

  std::vector<std::string> got = Read();
  TIniStore ini(path);
  for (size_t i = 0; i < std::size(kSettings); ++i)
    FUZZ_CHECK(got[i] == Want(ini, kSettings[i]), kSettings[i].key);

  for (const Write& w : writes) {
    const Setting& s = kSettings[w.setting];
    try {
      ini.WriteString(s.section, s.key, w.value);
    } catch (const std::system_error&) {
      continue;  // a value with a line break: the store takes none
    }
    const std::vector<std::string> now = Read();
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      if (i == w.setting) {
        const std::string v = Trim(w.value);
        FUZZ_CHECK(now[i] == (s.text ? v : (StrToBoolean(v) ? "1" : "0")),
                   std::string("written ") + s.key + " does not read back");
      } else {
        FUZZ_CHECK(now[i] == got[i], std::string(kSettings[i].key) + " changed by a write of " + s.key);
      }
    }
    got = now;
  }
  return 0;
}
