// The run-once entry: any entry file is read without harm, and a value written over it reads
// back exactly; the entry's Exec line, unescaped as a desktop launcher does, runs the fixed
// script with the entry's path and the program as separate arguments, whatever the path holds.
#include <cstdio>

#include "core/qst_app.h"
#include "platform/run_once.h"
#include "support/fuzz_support.h"

using namespace tolbrin;
using tolbrin::fuzz::Input;

namespace {

constexpr char kName[] = "TolbrinLauncher";

// A desktop entry's string value: \s \n \t \r \\ escapes.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += s[i];
    }
  }
  return out;
}

// The arguments of an Exec value whose arguments are all quoted.
std::vector<std::string> ExecArgs(const std::string& exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < exec.size()) {
    if (exec[i] == ' ') {
      ++i;
      continue;
    }
    FUZZ_CHECK(exec[i] == '"', "unquoted Exec argument in " + exec);
    std::string arg;
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      if (exec[i] == '\\' && i + 1 < exec.size() &&
          std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
        arg += exec[++i];
      else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
        arg += exec[++i];
      else {
        FUZZ_CHECK(std::string_view("\"`$\\%").find(exec[i]) == std::string_view::npos,
                   "unescaped reserved character in Exec " + exec);
        arg += exec[i];
      }
    }
    FUZZ_CHECK(i < exec.size(), "unterminated Exec argument in " + exec);
    ++i;
    args.push_back(arg);
  }
  return args;
}

void CheckExec(const std::string& entry, const std::string& program) {
  const std::string text = fuzz::ReadFile(entry);
  std::string exec;
  int execs = 0;
  for (const auto& line : fuzz::SplitWithEnds(text))
    if (line.text.compare(0, 5, "Exec=") == 0) exec = line.text.substr(5), ++execs;
  FUZZ_CHECK(execs == 1, "entry holds " + std::to_string(execs) + " Exec lines");
  const auto args = ExecArgs(Unescape(exec));
  FUZZ_CHECK(args.size() == 5 && args[0] == "/bin/sh" && args[1] == "-c" && args[3] == entry &&
                 args[4] == program,
             "Exec runs something else: " + exec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ResetGlobals();
  Input in(data, size);
  const bool other_name = in.Byte() & 1;
  const std::string value = in.Field(), field_name = in.Field();
  const std::string entry = platform::RunOnceFolder() + kName + ".desktop";
  fuzz::WriteFile("home/.config/autostart/TolbrinLauncher.desktop", in.Rest());
  (void)TQstApp::readRunOnce(kName);  // any file reads without harm

  const std::string name = other_name ? field_name : kName;
  // A plain name stays inside the autostart folder; a very long one may not fit a file name.
  const bool plain_name = !name.empty() && name != "." && name != ".." &&
                          name.find_first_of(std::string_view("/\r\n\0", 4)) == std::string::npos;
  const bool valid_name = plain_name && name.size() <= 200;
  const bool valid_value = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
                           !platform::RunOnceProgram(value).empty();
  const std::string path = platform::RunOnceFolder() + name + ".desktop";
  const std::string bytes = fuzz::ReadFile(entry);
  TQstApp::writeRunOnce(name, value);
  if (valid_name && valid_value) {
    FUZZ_CHECK(TQstApp::readRunOnce(name) == value, "written value does not read back");
    CheckExec(path, platform::RunOnceProgram(value));
  } else {
    FUZZ_CHECK(fuzz::ReadFile(entry) == bytes, "refused write changed the entry");
    if (valid_name) FUZZ_CHECK(TQstApp::readRunOnce(name).empty() || name == kName, "entry made");
  }
  if (plain_name && name != kName) std::remove(path.c_str());
  return 0;
}
