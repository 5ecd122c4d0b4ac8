// The parameter file tolbrin.conf over any text, then one parameter written: the written value
// reads back, every other parameter reads as before, and a refused write changes nothing.
#include <set>

#include "core/qst_app.h"
#include "core/text_ascii.h"
#include "platform/program_params.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  const std::string name = in.Field(), value = in.Field();
  const std::string path =
      fuzz::WriteFile("sysroot/etc/tolbrin/tolbrin.conf", in.Rest());
  FUZZ_CHECK(path == platform::ProgramParamsPath(), "parameter file " + path);
  const std::string bytes = fuzz::ReadFile(path);

  // Every name the file spells, the installer's four and the one to write.
  std::set<std::string> names = {kParamUserAppSupportPath, kParamSystemAppPath,
                                 kParamSystemAppLogPath, kParamAppLibraryPath, name};
  for (const auto& line : fuzz::SplitWithEnds(bytes)) {
    const std::string t = Trim(line.text);
    if (t.find('=') != std::string::npos) names.insert(Trim(t.substr(0, t.find('='))));
  }
  std::vector<std::pair<std::string, std::string>> before;
  for (const std::string& n : names) before.emplace_back(n, TQstApp::readProgramParam(n));

  TQstApp::writeProgramParam(name, value);
  const bool valid = !name.empty() && Trim(name) == name &&
                     name.find_first_of("=#;\r\n") == std::string::npos &&
                     name.compare(0, 3, "\xEF\xBB\xBF") != 0 &&
                     value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (!valid) {
    FUZZ_CHECK(fuzz::ReadFile(path) == bytes, "refused write changed the file");
    return 0;
  }
  FUZZ_CHECK(TQstApp::readProgramParam(name) == Trim(value), "written " + name);
  for (const auto& [n, v] : before)
    if (!SameTextAscii(n, name))
      FUZZ_CHECK(TQstApp::readProgramParam(n) == v, n + " changed by a write of " + name);
  return 0;
}
