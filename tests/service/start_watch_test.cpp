// What a vmrun command line starts: a table of command lines.
#include <gtest/gtest.h>

#include "service/start_watch.h"

namespace tolbrin::test {
namespace {

// One row of the table: `what` names the case, args is the whole command line, vmrun_name the
// program name the parser is told to look for, cwd the folder that relative paths resolve from
// (empty when unknown), and start and vmx the expected result.
struct StartCase {
  const char* what;
  std::vector<std::string> args;
  std::string vmrun_name, cwd;
  bool start;
  std::string vmx;
  // Lets GoogleTest print only the case's name when a check fails, not the whole struct.
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }
};

// In as_a_script, -GU and -gp each take the following "start" as their value, so only the third
// "start" is the verb; in relative_upwards, ../y/./a.vmx from /v/x gives /v/y/a.vmx.
const StartCase kStartCases[] = {
    {"plain", {"vmrun", "-T", "ws", "start", "/v/a.vmx", "gui"}, "vmrun", "", true, "/v/a.vmx"},
    {"verb_in_capitals", {"vmrun", "-T", "ws", "START", "/v/a.vmx"}, "vmrun", "", true,
     "/v/a.vmx"},
    {"as_a_script",
     {"/bin/sh", "/opt/x/vmrun", "-t", "ws", "-GU", "start", "-gp", "start", "start", "/v/a.vmx",
      "gui"},
     "vmrun", "", true, "/v/a.vmx"},
    {"options_with_values",
     {"/usr/bin/vmrun", "-h", "start", "-u", "u", "-p", "p", "-vp", "x", "start", "/v/a.vmx"},
     "vmrun", "", true, "/v/a.vmx"},
    {"configured_name", {"/opt/vmw/vmrun-17", "start", "/v/a.vmx"}, "vmrun-17", "", true,
     "/v/a.vmx"},
    {"blanks_around_the_path", {"vmrun", "start", " /v/a b.vmx \t"}, "vmrun", "", true,
     "/v/a b.vmx"},
    {"relative_from_its_folder", {"vmrun", "start", "a.vmx"}, "vmrun", "/v/x", true, "/v/x/a.vmx"},
    {"relative_upwards", {"vmrun", "start", "../y/./a.vmx"}, "vmrun", "/v/x", true, "/v/y/a.vmx"},
    // Its folder could not be read: a start of any machine.
    {"relative_without_folder", {"vmrun", "start", "a.vmx"}, "vmrun", "", true, ""},
    {"suspend", {"vmrun", "-T", "ws", "suspend", "/v/a.vmx", "soft"}, "vmrun", "", false, ""},
    {"start_without_a_machine", {"vmrun", "-T", "ws", "start"}, "vmrun", "", false, ""},
    {"blank_machine", {"vmrun", "start", "  "}, "vmrun", "", false, ""},
    {"no_arguments", {}, "vmrun", "", false, ""},
    // An option's value that reads as the verb is no verb.
    {"value_named_start", {"vmrun", "-gu", "start", "list"}, "vmrun", "", false, ""},
};

class VmrunStartTest : public ::testing::TestWithParam<StartCase> {};

// Each case is parsed with its own name and folder, then both answers are checked.
TEST_P(VmrunStartTest, TellsWhatItStarts) {
  const StartCase& c = GetParam();
  const TVmrunStart parsed = ParseVmrunStart(c.args, c.vmrun_name, c.cwd);
  EXPECT_EQ(parsed.start, c.start);
  EXPECT_EQ(parsed.vmx, c.vmx);
}

// Each test's name is the case's `what`, so names must stay unique and be made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, VmrunStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tolbrin::test
