#include "platform/process_list.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/apart.h"
#include "support/named_process.h"
#include "support/sandbox.h"

using ::testing::UnorderedElementsAre;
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

// A command line is read word for word, blanks, quotes and other letters kept; a huge one only
// as far as the first bytes. The working folder is read as it is.
TEST_F(ProcessListTest, ArgumentsAreReadWordForWord) {
  const std::string folder = Path("vms/Büro \"Win\"");
  std::filesystem::create_directories(folder);
  const std::string vmx = folder + "/Büro Win.vmx";
  const std::string huge(100 * 1024, 'x');  // under the kernel's bound of one argument
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"start", {"vmrun", "-c", "sleep 30; :", "sh", "start", vmx, "gui"}},
      {"huge", {"vmrun", "-c", "sleep 30; :", "sh", huge, huge, "start", vmx}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char*> argv;
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      execv("/bin/sh", argv.data());
      _exit(127);
    }
    // Until the exec, the child's words are this program's.
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((got.empty() || got[0] != "vmrun") && std::chrono::steady_clock::now() < end) {
      got = tolbrin::platform::ProcessArguments(child);
      if (got.empty() || got[0] != "vmrun")
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(tolbrin::platform::ProcessFolder(child), folder);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (c.args[4] == huge) {
      ASSERT_EQ(got.size(), 5u);
      EXPECT_EQ(got[2], "sleep 30; :");
      size_t bytes = 0;
      for (const auto& a : got) bytes += a.size() + 1;
      EXPECT_EQ(bytes - 1, tolbrin::platform::kArgumentsReadMax);
    } else {
      EXPECT_EQ(got, c.args);
    }
  }
  EXPECT_TRUE(tolbrin::platform::ProcessArguments(-1).empty());
  EXPECT_TRUE(tolbrin::platform::ProcessFolder(-1).empty());
}

// The test programs that make such processes run apart (support/apart.h): as root, each in a
// PID namespace of its own, whose list holds none of another test's launchers.
TEST_F(ProcessListTest, ARunApartListsOnlyItsOwnProcesses) {
#ifdef TOLBRIN_APART_PROBED
  if (geteuid() == 0) {
    EXPECT_EQ(tolbrin::test::CurrentApartness(), tolbrin::test::Apartness::kOwnNamespace);
  }
#endif
  if (tolbrin::test::CurrentApartness() != tolbrin::test::Apartness::kOwnNamespace) {
    GTEST_SKIP() << "no PID namespace of its own (needs root): the tests take turns";
  }
  NamedProcess child(Path("bin"), "TolbrinLauncher");
  std::vector<int> pids;
  for (const ProcessEntry& e : SnapshotProcesses()) pids.push_back(e.pid);
  // 1 is the namespace's first process, which started this one.
  EXPECT_THAT(pids, UnorderedElementsAre(1, getpid(), child.pid()));
  EXPECT_EQ(getppid(), 1);
}

// An orphan that ended is reaped, also by the first process of a run apart: a zombie would stay
// in the list under its name.
TEST_F(ProcessListTest, AnOrphanThatEndedIsNotListed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t orphan = fork();
    if (orphan == 0) {
      usleep(20000);  // outlives its parent
      _exit(0);
    }
    (void)!write(fds[1], &orphan, sizeof orphan);
    _exit(0);
  }
  close(fds[1]);
  pid_t orphan = -1;
  ASSERT_EQ(read(fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  close(fds[0]);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Find(SnapshotProcesses(), orphan) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Find(SnapshotProcesses(), orphan), nullptr);
}

}  // namespace
