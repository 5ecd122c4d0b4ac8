#include "platform/process_list.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/named_process.h"
#include "support/sandbox.h"

using tolbrin::platform::ProcessEntry;
using tolbrin::platform::SnapshotProcesses;
using tolbrin::test::NamedProcess;
using tolbrin::test::ScriptProcess;

namespace {

class ProcessListTest : public tolbrin::test::Sandbox {
 protected:
  static const ProcessEntry* Find(const std::vector<ProcessEntry>& list, int pid) {
    auto it = std::find_if(list.begin(), list.end(),
                           [pid](const ProcessEntry& e) { return e.pid == pid; });
    return it == list.end() ? nullptr : &*it;
  }
};

TEST_F(ProcessListTest, ListsAChildWithItsParentThreadsAndName) {
  NamedProcess child(Path("bin with blank"), "TolbrinService");
  auto list = SnapshotProcesses();
  const ProcessEntry* self = Find(list, getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_GE(self->thread_count, 1);
  const ProcessEntry* e = Find(list, child.pid());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->parent_pid, getpid());
  EXPECT_EQ(e->thread_count, 1);
  EXPECT_EQ(e->exe_file, "TolbrinService");
  EXPECT_EQ(e->uid, tolbrin::platform::CurrentUserId());
}

TEST_F(ProcessListTest, NamesOfFifteenBytesAndLongerAreWhole) {
  // The kernel keeps 15 bytes of a name; "TolbrinLauncher" is exactly that long.
  NamedProcess exact(Path("bin"), "TolbrinLauncher");
  NamedProcess longer(Path("bin"), "TolbrinLauncherWithALongName");
  auto list = SnapshotProcesses();
  const ProcessEntry* a = Find(list, exact.pid());
  const ProcessEntry* b = Find(list, longer.pid());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->exe_file, "TolbrinLauncher");
  EXPECT_EQ(b->exe_file, "TolbrinLauncherWithALongName");
}

// A script whose name begins with the launcher's: the kernel cuts its name to the same 15 bytes,
// while its executable is the shell. It is listed under the shell's name, not as the launcher.
TEST_F(ProcessListTest, AScriptWithALongNameIsListedUnderItsInterpreter) {
  ScriptProcess script(Path("bin/TolbrinLauncher-watch.sh"));
  auto list = SnapshotProcesses();
  const ProcessEntry* e = Find(list, script.pid());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->exe_file, std::filesystem::canonical("/bin/sh").filename().string());
}

TEST_F(ProcessListTest, AnEndedProcessIsNotListed) {
  int pid;
  {
    NamedProcess child(Path("bin"), "shortlived");
    pid = child.pid();
  }
  EXPECT_EQ(Find(SnapshotProcesses(), pid), nullptr);
}

}  // namespace
