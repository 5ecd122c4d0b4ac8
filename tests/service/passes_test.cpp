// The autostart pass and the shutdown pass against the simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "core/jobs_reader.h"
#include "core/qst_app.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "platform/process_list.h"
#include "service_fixture.h"
#include "support/named_process.h"
#include "support/time_scale.h"

namespace tolbrin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;


constexpr const char* kEncrypted = "encryption.keySafe = \"vmware:key/list/(pair/(phrase/abc))\"\n"
                                   "encryption.data = \"xyz\"\n";

class AutoStartPassTest : public ServiceFixture {
 protected:
  std::string Starts() const {
    std::string out;
    for (const auto& c : sim_->CallTexts("vmrun"))
      if (c.find(" start ") != std::string::npos) out += c + "\n";
    return out;
  }
  long EnumCount() const { return CountLog("--------enum processes---------"); }
};

TEST_F(AutoStartPassTest, DisabledAutostartDoesNothing) {
  std::string a = Machine("alpha");
  Install({{a}}, /*enabled=*/false);
  PrepareForPass();
  module_->runAutoStartProcess();
  EXPECT_TRUE(Log().empty());
  EXPECT_TRUE(sim_->CallTexts().empty());
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));
}

TEST_F(AutoStartPassTest, StartsSelectedMachinesAndSkipsTheRestWithOneLineEach) {
  std::string a = Machine("alpha");
  std::string running = Machine("already running");
  std::string crypt = Machine("crypt", kEncrypted);
  std::string off = Machine("off");
  std::string gone = Path("vms/gone/gone.vmx");
  std::string gone_unselected = Path("vms/gone2/gone2.vmx");
  sim_->SetRunning(running);
  Install({{a}, {running}, {crypt}, {off, false}, {gone}, {gone_unselected, false}, {""}});
  PrepareForPass();
  std::uint32_t pid_seen = 0;
  sleeper_.on_sleep = [&](int) {
    auto tag = ReadFile(logs_ + "tolbrinAutorun.pid");
    pid_seen = static_cast<std::uint32_t>(std::stoul(tag));
  };
  module_->runAutoStartProcess();

  EXPECT_EQ(pid_seen, 4242u);  // the tag existed during the pass
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));
  EXPECT_EQ(Starts(), "vmrun -T ws start " + a + " nogui\n");
  EXPECT_THAT(sleeper_.sleeps, ElementsAre(9000));
  EXPECT_TRUE(sim_->IsRunning(a));
  EXPECT_EQ(sim_->RunMode(a), "nogui");
  EXPECT_EQ(CountLog("VM " + crypt + " did not start, as the .vmx file is encrypted."), 1);
  EXPECT_EQ(CountLog("VM " + off + " did not start as it is not selected for auto start."), 1);
  EXPECT_EQ(CountLog("VM " + gone + " did not start, as the .vmx file is not found."), 1);
  EXPECT_EQ(CountLog("VM " + gone_unselected + " did not start as it is not selected for auto start."), 1);
  EXPECT_EQ(CountLog("VM  did not start, as the .vmx file is not found."), 1);
  EXPECT_EQ(Log().front(), "Creating new log...");
  EXPECT_EQ(Log()[1], "Resuming VMs");
  EXPECT_EQ(Log().back(), "Resuming done");
  EXPECT_EQ(module_->FJobList.Job.size(), 7u);
}

// A Windows 11 guest of Workstation 17 (a virtual TPM, so partly encrypted) is started like any
// other; a machine with a key safe and no type stays refused.
TEST_F(AutoStartPassTest, PartlyEncryptedWindows11GuestIsStarted) {
  const std::string win11 = Path("vms/Windows 11 x64/Windows 11 x64.vmx");
  std::filesystem::create_directories(Path("vms/Windows 11 x64"));
  std::filesystem::copy_file(
      std::string(TOLBRIN_TEST_SOURCE_DIR) + "/core/fixtures/vmx/windows11-vtpm.vmx", win11);
  const std::string crypt = Machine("crypt", kEncrypted);
  Install({{win11}, {crypt}});
  PrepareForPass();
  module_->runAutoStartProcess();
  EXPECT_EQ(Starts(), "vmrun -T ws start " + win11 + " nogui\n");
  EXPECT_EQ(sim_->RunMode(win11), "nogui");
  EXPECT_EQ(CountLog("VM " + win11 + " did not start, as the .vmx file is encrypted."), 0);
  EXPECT_EQ(CountLog("Check if VM is running " + win11 + " True"), 1);
  EXPECT_EQ(CountLog("VM " + crypt + " did not start, as the .vmx file is encrypted."), 1);
}

TEST_F(AutoStartPassTest, MachineThatNeverComesUpGetsSixStartsAndFiveLines) {
  std::string a = Machine("stubborn", "vmsim.startFailures = \"100\"\n");
  std::string b = Machine("late", "vmsim.startFailures = \"2\"\n");
  Install({{a}, {b}});
  PrepareForPass();
  module_->runAutoStartProcess();
  auto starts = sim_->CallTexts("vmrun");
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "vmrun -T ws start " + a + " nogui"), 6);
  EXPECT_EQ(std::count(starts.begin(), starts.end(), "vmrun -T ws start " + b + " nogui"), 3);
  // Five lines for the first, two for the one that came up at its third start.
  EXPECT_EQ(CountLog("VM did not start, about to run autostart (PID 4242)"), 5 + 1);
  EXPECT_EQ(sleeper_.sleeps.size(), 9u);
  EXPECT_TRUE(sim_->IsRunning(b));
  EXPECT_FALSE(sim_->IsRunning(a));
}

// Nothing is started on a machine that may already run: a list that does not count stops the
// start before the first command, and a failed list after a start stops the retries.
TEST_F(AutoStartPassTest, NothingIsStartedOnAnUnknownState) {
  std::string a = Machine("alpha");
  std::string b = Machine("beta", "vmsim.startFailures = \"1\"\n");
  Install({{a}});
  sim_->SetGlobal("vmsim.listExitCode", "2");
  PrepareForPass();
  module_->runAutoStartProcess();
  EXPECT_EQ(Starts(), "");
  EXPECT_THAT(sleeper_.sleeps, IsEmpty());
  EXPECT_EQ(CountLog("VM " + a + " not started: whether it runs is unknown."), 1);
  EXPECT_EQ(Log().back(), "Resuming done");

  // The list fails only after the first start.
  std::filesystem::remove(std::filesystem::path(sim_->StateDir()) / "settings");
  Install({{b}});
  PrepareForPass();
  sleeper_.on_sleep = [&](int) { sim_->SetGlobal("vmsim.listSignal", "9"); };
  module_->runAutoStartProcess();
  EXPECT_EQ(Starts(), "vmrun -T ws start " + b + " nogui\n");
  EXPECT_EQ(CountLog("VM " + b + " not started again: whether it runs is unknown."), 1);
}

TEST_F(AutoStartPassTest, ForegroundJobsWithoutALauncherAreStartedAndTheListIsTakenForEach) {
  std::string f1 = Machine("f1"), f2 = Machine("f2"), bg = Machine("bg"), f3 = Machine("f3");
  Install({{f1, true, true}, {bg}, {f2, true, true}, {f3, true, true}});
  PrepareForPass();
  processes_ = {{1, 0, 1, "systemd"}, {50, 1, 3, "TolbrinService"}, {51, 1, 1, "TolbrinLaunch"}};
  module_->runAutoStartProcess();
  EXPECT_EQ(EnumCount(), 3);
  EXPECT_EQ(CountLog("--------enum processes ends---------"), 3);
  EXPECT_TRUE(sim_->IsRunning(f1) && sim_->IsRunning(f2) && sim_->IsRunning(f3) && sim_->IsRunning(bg));
}

TEST_F(AutoStartPassTest, ForegroundJobsAreLeftToARunningLauncher) {
  std::string f1 = Machine("f1"), f2 = Machine("f2"), bg = Machine("bg");
  Install({{bg}, {f1, true, true}, {f2, true, true}});
  PrepareForPass();
  processes_ = {Own(1, "systemd"), Own(60, "tolbrinlauncher"), Own(61, "TOLBRINLAUNCHER-old"),
                Own(62, "TolbrinLauncher")};
  module_->runAutoStartProcess();
  EXPECT_EQ(EnumCount(), 1);  // looked once, at the first foreground job
  EXPECT_EQ(CountLog("launcher process exists."), 2);  // the whole name counts, in any case
  EXPECT_TRUE(sim_->IsRunning(bg));
  EXPECT_FALSE(sim_->IsRunning(f1));
  EXPECT_FALSE(sim_->IsRunning(f2));
  // Not even a running test for the left jobs.
  EXPECT_EQ(Starts(), "vmrun -T ws start " + bg + " nogui\n");
  EXPECT_EQ(sim_->CallTexts("vmrun").size(), 3u);  // list, start, list
}

TEST_F(AutoStartPassTest, LauncherStartedDuringThePassIsFoundAtTheNextForegroundJob) {
  std::string f1 = Machine("f1"), f2 = Machine("f2"), f3 = Machine("f3");
  Install({{f1, true, true}, {f2, true, true}, {f3, true, true}});
  PrepareForPass();
  sleeper_.on_sleep = [&](int) { processes_ = {Own(70, "TolbrinLauncher")}; };
  module_->runAutoStartProcess();
  EXPECT_EQ(EnumCount(), 2);
  EXPECT_TRUE(sim_->IsRunning(f1));
  EXPECT_FALSE(sim_->IsRunning(f2));
  EXPECT_FALSE(sim_->IsRunning(f3));
}

TEST_F(AutoStartPassTest, RealProcessListFindsALauncherProcess) {
  PrepareForPass();
  module_->process_snapshot = nullptr;
  NamedProcess launcher(Path("bin"), "TolbrinLauncher");
  EXPECT_TRUE(module_->HasTolbrinLauncherProcess());
  TPIDList list;
  EXPECT_EQ(ListProcesses(list), 0u);
  auto it = std::find_if(list.begin(), list.end(), [&](const TProcessItem& p) {
    return static_cast<int>(p.PID) == launcher.pid();
  });
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->FileName, "TolbrinLauncher");
  EXPECT_GE(it->cntThreads, 1u);
}

// A script of the owner named "TolbrinLauncher-watch.sh" is no launcher, though the kernel cuts
// its name to the launcher's 15 bytes: the foreground machine is started by the pass.
TEST_F(AutoStartPassTest, AScriptNamedLikeTheLauncherIsNoLauncher) {
  std::string fg = Machine("fg");
  Install({{fg, true, true}});
  PrepareForPass();
  ScriptProcess script(Path("bin/TolbrinLauncher-watch.sh"));
  // The script as /proc shows it, and no other process: a launcher of the host's, seen where
  // the tests share the machine's processes, is none of this test's.
  module_->process_snapshot = [&] {
    std::vector<platform::ProcessEntry> own;
    for (const auto& e : platform::SnapshotProcesses())
      if (e.pid == script.pid()) own.push_back(e);
    return own;
  };
  module_->runAutoStartProcess();
  EXPECT_EQ(EnumCount(), 1);
  EXPECT_EQ(CountLog("launcher process exists."), 0);
  EXPECT_EQ(sim_->RunMode(fg), "nogui");
}

TEST_F(AutoStartPassTest, MissingJobListStillWritesAndDeletesTheTag) {
  WriteDatabase();
  WriteEnvironment();
  WriteGeneral(true);
  PrepareForPass();
  module_->runAutoStartProcess();
  EXPECT_THAT(Log(), ElementsAre("Creating new log...", "Resuming VMs", "Resuming done"));
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));
}

// Which processes count as the owner's launcher: only the whole name, and only of our user.
TEST_F(AutoStartPassTest, OnlyTheOwnersLauncherCounts) {
  struct Case {
    const char* name;
    long long uid;  // -2: the service's own user
    bool found;
  };
  const long long other = platform::CurrentUserId() + 1;
  for (const Case& c : std::vector<Case>{{"TolbrinLauncher", -2, true},
                                         {"tolbrinlauncher", -2, true},
                                         {"TolbrinLauncher", other, false},
                                         {"TolbrinLauncher", -1, false},
                                         {"TolbrinLauncher-old", -2, false},
                                         {"myTolbrinLauncher", -2, false},
                                         {"TolbrinLaunche", -2, false}}) {
    SCOPED_TRACE(std::string(c.name) + " uid " + std::to_string(c.uid));
    PrepareForPass();
    platform::ProcessEntry e = Own(80, c.name);
    if (c.uid != -2) e.uid = c.uid;
    processes_ = {e};
    EXPECT_EQ(module_->HasTolbrinLauncherProcess(), c.found);
  }
}

// A process named like the launcher that runs as another user leaves the foreground machine to
// the service. Needs root to start a process as another user.
TEST_F(AutoStartPassTest, LauncherOfAnotherUserChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  // A folder every user may enter, holding a copy of sleep under the launcher's name.
  chmod(root_.c_str(), 0755);
  std::filesystem::create_directories(Path("pub"));
  chmod(Path("pub").c_str(), 0755);
  std::string program = Path("pub/TolbrinLauncher");
  std::filesystem::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  const uid_t other = 65534;  // nobody: no account of its own is needed
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(other) != 0 || setuid(other) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the child runs the program as the other user.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    for (const auto& p : platform::SnapshotProcesses())
      if (p.pid == pid && p.exe_file == "TolbrinLauncher" && p.uid == other) seen = true;
    if (!seen) usleep(10000);
  }
  std::string f = Machine("f");
  Install({{f, true, true}});
  PrepareForPass();
  // The real process list, kept to our child: launchers of other tests on this machine may run
  // as our own user.
  module_->process_snapshot = [pid] {
    auto all = platform::SnapshotProcesses();
    std::erase_if(all, [pid](const platform::ProcessEntry& e) { return e.pid != pid; });
    return all;
  };
  module_->runAutoStartProcess();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(seen) << "the process of the other user did not show up";
  EXPECT_EQ(CountLog("launcher process exists."), 0);
  EXPECT_EQ(sim_->RunMode(f), "nogui");
}

// One unreadable .vmx is logged with its path and reason; both passes go on with the next
// machine and write their end lines.
struct UnreadableVmx {
  const char* what;
  bool needs_non_root;  // root reads files without rights
  // A path that can't be looked at may name a running machine: saved by its path, and never
  // shown off. One that can be looked at and is not listed is off.
  int shutdown_failures;
  // Makes the bad .vmx inside `folder` and returns its path.
  std::function<std::string(const std::string& folder)> make;
  friend void PrintTo(const UnreadableVmx& c, std::ostream* os) { *os << c.what; }
};

class UnreadableVmxTest : public ServiceFixture, public ::testing::WithParamInterface<UnreadableVmx> {
 protected:
  std::string MakeBad() {
    std::filesystem::create_directories(Path("bad"));
    return GetParam().make(Path("bad"));
  }
  void SetUp() override {
    ServiceFixture::SetUp();
    if (GetParam().needs_non_root && geteuid() == 0) GTEST_SKIP() << "root reads files without rights";
  }
};

const UnreadableVmx kUnreadable[] = {
    {"link_loop", false, 1,
     [](const std::string& d) {
       std::filesystem::create_symlink(d + "/b.vmx", d + "/a.vmx");
       std::filesystem::create_symlink(d + "/a.vmx", d + "/b.vmx");
       return d + "/a.vmx";
     }},
    {"long_name", false, 1, [](const std::string& d) { return d + "/" + std::string(300, 'n') + ".vmx"; }},
    {"pipe", false, 0,
     [](const std::string& d) {
       std::string p = d + "/pipe.vmx";
       mkfifo(p.c_str(), 0600);
       return p;
     }},
    {"no_permission", true, 0,
     [](const std::string& d) {
       std::string p = d + "/locked.vmx";
       std::ofstream(p) << "displayName = \"locked\"\n";
       chmod(p.c_str(), 0);
       return p;
     }},
    {"folder", false, 0,
     [](const std::string& d) {
       std::filesystem::create_directories(d + "/folder.vmx");
       return d + "/folder.vmx";
     }},
};

TEST_P(UnreadableVmxTest, AutostartPassGoesOn) {
  std::string bad = MakeBad();
  std::string good = Machine("good");
  Install({{bad}, {good}});
  PrepareForPass();
  ASSERT_NO_THROW(module_->runAutoStartProcess());
  EXPECT_EQ(sim_->RunMode(good), "nogui");
  auto lines = Log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find("VM " + bad) != std::string::npos; }),
            1)
      << "one line with the path";
  EXPECT_EQ(lines.back(), "Resuming done");
  EXPECT_FALSE(std::filesystem::exists(logs_ + "tolbrinAutorun.pid"));
}

TEST_P(UnreadableVmxTest, ShutdownPassGoesOn) {
  std::string bad = MakeBad();
  std::string good = Machine("good");
  sim_->SetRunning(good);
  Install({{bad}, {good}});
  PrepareForPass();
  ASSERT_NO_THROW(module_->runAutoSuspendProcess());
  EXPECT_FALSE(sim_->IsRunning(good));
  EXPECT_EQ(VmSim::Checkpoint(good), "good.vmss");
  EXPECT_EQ(module_->ShutdownFailures(), GetParam().shutdown_failures);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableVmxTest, ::testing::ValuesIn(kUnreadable),
                         [](const auto& info) { return std::string(info.param.what); });

// The error line names the machine and why it was skipped.
TEST_F(AutoStartPassTest, UnreadableVmxLineSaysWhy) {
  std::string bad = Path("bad/pipe.vmx");
  std::filesystem::create_directories(Path("bad"));
  ASSERT_EQ(mkfifo(bad.c_str(), 0600), 0);
  Install({{bad}});
  PrepareForPass();
  testing::internal::CaptureStderr();
  module_->runAutoStartProcess();
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = Log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[2], HasSubstr("Error: VM " + bad + " skipped: "));
  EXPECT_THAT(lines[2], HasSubstr("regular file"));
  EXPECT_THAT(err, HasSubstr(bad));
}

// ---------------------------------------------------------------------------------------------

class ShutdownPassTest : public ServiceFixture {};

TEST_F(ShutdownPassTest, SuspendsEveryRunningMachineOfTheListSoftOrHardByTools) {
  std::string sel = Machine("selected", "vmsim.toolsState = \"installed\"\n");
  std::string unsel = Machine("unselected", "vmsim.toolsState = \"notInstalled\"\n");
  std::string crypt = Machine("crypt", std::string(kEncrypted) + "vmsim.toolsState = \"installed\"\n");
  std::string guest = Machine("tools running");  // the simulator answers "running"
  std::string off = Machine("off");
  std::string stale = Machine("stale lock");
  std::string other = Machine("not in the list");
  for (const auto& m : {sel, unsel, crypt, guest, other}) sim_->SetRunning(m);
  std::filesystem::create_directories(stale + ".lck");
  Install({{sel}, {unsel, false}, {crypt}, {guest}, {off}, {stale}, {Path("vms/gone/gone.vmx")}});
  PrepareForPass();
  module_->runAutoSuspendProcess();

  auto calls = sim_->CallTexts("vmrun");
  auto has = [&](const std::string& c) { return std::count(calls.begin(), calls.end(), c) == 1; };
  EXPECT_TRUE(has("vmrun -T ws suspend " + sel + " soft"));
  EXPECT_TRUE(has("vmrun -T ws suspend " + unsel + " hard"));
  EXPECT_TRUE(has("vmrun -T ws suspend " + crypt + " soft"));
  EXPECT_TRUE(has("vmrun -T ws suspend " + guest + " soft"));
  for (const auto& m : {sel, unsel, crypt, guest}) {
    EXPECT_EQ(VmSim::Checkpoint(m), std::filesystem::path(m).stem().string() + ".vmss") << m;
    EXPECT_FALSE(VmSim::HasLockFolder(m)) << m;
  }
  EXPECT_TRUE(sim_->IsRunning(other));
  EXPECT_FALSE(VmSim::HasLockFolder(stale));
  EXPECT_EQ(CountLog("VMware Tools is not running"), 1);
  EXPECT_EQ(CountLog("VM has lock folder."), 1);
  EXPECT_EQ(Log()[1], "Current User ID (" + GetLoginName() + ")");
  // The missing .vmx got neither a line nor a command.
  for (const auto& c : calls) EXPECT_EQ(c.find("gone"), std::string::npos) << c;
}

TEST_F(ShutdownPassTest, ShutdownNotSuspendStopsInstead) {
  std::string a = Machine("alpha", "vmsim.toolsState = \"notInstalled\"\n");
  std::string b = Machine("beta", "vmsim.toolsState = \"installed\"\n");
  sim_->SetRunning(a);
  sim_->SetRunning(b);
  Install({{a}, {b}});
  PrepareForPass();
  ShutdownNotSuspend = true;
  module_->runAutoSuspendProcess();
  EXPECT_THAT(sim_->CallTexts("vmrun"), ::testing::Contains("vmrun -T ws stop " + a + " hard"));
  EXPECT_THAT(sim_->CallTexts("vmrun"), ::testing::Contains("vmrun -T ws stop " + b + " soft"));
  EXPECT_EQ(CountLog("Shutting down vm instead of suspending."), 2);
  EXPECT_EQ(CountLog("VMware Tools is not running"), 1);
  for (const auto& m : {a, b}) {
    EXPECT_EQ(VmSim::Checkpoint(m), "") << m;
    EXPECT_FALSE(sim_->IsRunning(m)) << m;
  }
}

TEST_F(ShutdownPassTest, DisableRunningCheckTreatsEveryMachineAsRunning) {
  std::string off = Machine("off");
  std::string on = Machine("on", "vmsim.toolsState = \"installed\"\n");
  std::filesystem::create_directories(off + ".lck");
  sim_->SetRunning(on);
  Install({{off, false}, {on}});
  PrepareForPass();
  DisableRunningCheck = true;
  module_->runAutoSuspendProcess();
  // The override line is only for the machine that does not run.
  EXPECT_EQ(CountLog("Override detection of \"is running\" logic and declaring this vm as \"running\"."), 1);
  EXPECT_THAT(sim_->CallTexts("vmrun"), ::testing::Contains("vmrun -T ws suspend " + off + " hard"));
  EXPECT_THAT(sim_->CallTexts("vmrun"), ::testing::Contains("vmrun -T ws suspend " + on + " soft"));
  EXPECT_EQ(VmSim::Checkpoint(on), "on.vmss");
  EXPECT_FALSE(VmSim::HasLockFolder(off));
}

TEST_F(ShutdownPassTest, MachineStillRunningAfterTheSuspendKeepsItsLockFolder) {
  std::string a = Machine("sticky", "vmsim.staysRunning = \"suspend\"\n");
  sim_->SetRunning(a);
  Install({{a}});
  PrepareForPass();
  module_->runAutoSuspendProcess();
  EXPECT_TRUE(sim_->IsRunning(a));
  EXPECT_TRUE(VmSim::HasLockFolder(a));
  EXPECT_EQ(CountLog("VM has lock folder."), 0);
}

// A list that does not count leaves every state unknown: a selected machine may run, so its
// suspend is tried and its outcome logged; an unselected one is left; no lock folder goes; the
// pass counts the machines it could not confirm saved.
TEST_F(ShutdownPassTest, SelectedMachineOfUnknownStateIsSavedAnyway) {
  struct Case {
    std::string key, value, why;
  } cases[] = {
      {"vmsim.garbage", "list", "its answer holds no \"Total running VMs:\" header"},
      {"vmsim.listExitCode", "1", "exit code 1"},
      {"vmsim.listSignal", "9", "killed by signal 9"},
      {"vmsim.listHeaderCount", "5",
       "it names 2 machines under the header \"Total running VMs: 5\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string tag = " " + std::to_string(++n);
    std::string sel = Machine("selected" + tag, "vmsim.toolsState = \"installed\"\n");
    std::string unsel = Machine("unselected" + tag);
    std::string off = Machine("off" + tag);
    sim_->SetRunning(sel);
    sim_->SetRunning(unsel);
    std::filesystem::create_directories(off + ".lck");
    Install({{sel}, {unsel, false}, {off}});
    sim_->SetGlobal(c.key, c.value);
    sim_->ClearCalls();
    std::filesystem::remove(logs_ + "TolbrinService.log");
    PrepareForPass();
    module_->runAutoSuspendProcess();

    auto calls = sim_->CallTexts("vmrun");
    EXPECT_THAT(calls, ::testing::Contains("vmrun -T ws suspend " + sel + " soft")) << c.why;
    EXPECT_EQ(VmSim::Checkpoint(sel), "selected" + tag + ".vmss") << c.why;
    EXPECT_TRUE(sim_->IsRunning(unsel)) << c.why;
    EXPECT_TRUE(VmSim::HasLockFolder(unsel)) << c.why;
    for (const auto& call : calls)
      EXPECT_EQ(call.find(" suspend " + unsel), std::string::npos) << call;
    // The machine that was off fails its suspend and keeps its lock folder.
    EXPECT_TRUE(VmSim::HasLockFolder(off)) << c.why;
    // One list at the start, one after each of the two commands.
    std::vector<std::string> failed_lists;
    for (const auto& line : Log())
      if (line.rfind("Error: vmrun list failed (", 0) == 0) failed_lists.push_back(line);
    ASSERT_EQ(failed_lists.size(), 3u) << c.why;
    EXPECT_EQ(failed_lists[0],
              "Error: vmrun list failed (" + c.why + "): which virtual machines run is unknown.");
    EXPECT_EQ(CountLog("VM " + sel + " may be running: it is saved as a running one."), 1) << c.why;
    EXPECT_EQ(CountLog("VM " + sel + ": the suspend tried while its state was unknown ended well."),
              1)
        << c.why;
    EXPECT_EQ(CountLog("VM " + unsel +
                       " left as it is: whether it runs is unknown and it is not selected."),
              1)
        << c.why;
    EXPECT_EQ(CountLog("VM " + off +
                       ": the suspend tried while its state was unknown failed (exit code 255)."),
              1)
        << c.why;
    // Kept on purpose: its own line, no claim of a failed removal.
    EXPECT_EQ(CountLog("Lock folder of " + off +
                       " kept: the running virtual machines could not be listed."),
              1)
        << c.why;
    EXPECT_EQ(CountLog("Unable to remove lock folder for " + off + "."), 0) << c.why;
    EXPECT_EQ(CountLog("Check if VM is running " + sel + " False"), 0) << c.why;
    EXPECT_EQ(module_->ShutdownFailures(), 3) << c.why;
    std::filesystem::remove(std::filesystem::path(sim_->StateDir()) / "settings");
    Tvmrun::shutdownVirtualMachine(unsel, false, true);
  }
}

// The pass ends inside the service manager's stop time-out: hung vmrun runs are cut at the
// pass's bounds, and a pass out of time runs nothing more.
TEST_F(ShutdownPassTest, HungVmrunIsCutAtThePassBounds) {
  std::string a = Machine("alpha", "vmsim.toolsState = \"installed\"\n");
  std::string b = Machine("beta", "vmsim.hang = \"suspend\"\n");
  sim_->SetRunning(a);
  sim_->SetRunning(b);
  Install({{a}, {b}});
  sim_->SetGlobal("vmsim.hang", "list");
  PrepareForPass();
  // The hung lists are cut at a short bound; the power bound leaves a real suspend a margin
  // for a busy host.
  module_->shutdown_limits.query = Scaled(100);
  module_->shutdown_limits.power = Scaled(2500);
  module_->runAutoSuspendProcess();
  EXPECT_EQ(VmSim::Checkpoint(a), "alpha.vmss");
  EXPECT_EQ(CountLog("vmrun list did not end within " + BoundText(Scaled(100)) +
                     " and was stopped."),
            3);
  EXPECT_EQ(CountLog("vmrun suspend did not end within " + BoundText(Scaled(2500)) +
                     " and was stopped."),
            1);
  EXPECT_EQ(
      CountLog("VM " + b +
               ": the suspend tried while its state was unknown failed (did not end in time)."),
      1);
  EXPECT_EQ(module_->ShutdownFailures(), 2);

  sim_->ClearCalls();
  PrepareForPass();
  module_->shutdown_limits.pass = std::chrono::milliseconds(0);
  module_->runAutoSuspendProcess();
  EXPECT_TRUE(sim_->CallTexts("vmrun").empty());
  EXPECT_EQ(CountLog("Error: VM " + b + " not saved: the shutdown pass has no time left."), 1);
  EXPECT_EQ(module_->ShutdownFailures(), 2);
}

// A hung suspend takes only its machine's share of the pass: the machines after it still get
// theirs, though one command alone may run for the whole bound.
TEST_F(ShutdownPassTest, AHungSuspendLeavesTheOthersTheirShare) {
  const std::string hung = "vmsim.toolsState = \"installed\"\nvmsim.hang = \"suspend\"\n";
  std::string a = Machine("alpha", hung);
  std::string b = Machine("beta", hung);
  sim_->SetRunning(a);
  sim_->SetRunning(b);
  Install({{a}, {b}});
  PrepareForPass();
  // Each real list and Tools check after the hung suspend keeps a margin for a busy host
  // within the reserve.
  module_->shutdown_limits.query = Scaled(400);
  module_->shutdown_limits.pass = Scaled(4800);
  module_->runAutoSuspendProcess();
  for (const auto& vmx : {a, b})
    EXPECT_THAT(sim_->CallTexts("vmrun"), testing::Contains("vmrun -T ws suspend " + vmx + " soft"))
        << vmx;
  EXPECT_EQ(CountLog("Error: VM " + b + " not saved: the shutdown pass has no time left."), 0);
  EXPECT_EQ(module_->ShutdownFailures(), 2);
}

// A slow command that succeeds is never cut while the pass has time beyond a reserve for each
// machine still to save: only the machines that need a command count. Played at about 1:250 of
// the pass's real bounds (25 minutes).
TEST_F(ShutdownPassTest, SlowSuspendsThatSucceedAreNeverCut) {
  struct Case {
    const char* what;
    int running;     // the first jobs: selected, running, suspend slow but succeeding
    int idle;        // jobs after them that need no command
    double seconds;  // each suspend's length
    std::chrono::milliseconds query = Scaled(1500);
    std::chrono::milliseconds pass = Scaled(8000);
  } cases[] = {
      // Twenty jobs, only the first running: its suspend may take nearly the whole pass. The
      // lists keep a margin for a busy host; the arithmetic of many machines is the sweeps'
      // test, on a fake clock.
      {"one_of_twenty", 1, 19, 1.5, Scaled(1500), Scaled(6000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<JobSpec> jobs;
    std::vector<std::string> slow;
    const std::string tag = std::string(" ") + c.what;
    for (int i = 0; i < c.running; ++i) {
      slow.push_back(Machine("slow " + std::to_string(i) + tag,
                             "vmsim.toolsState = \"running\"\nvmsim.hang = \"suspend\"\n"
                             "vmsim.hangSeconds = \"" +
                                 std::to_string(c.seconds * kTimeScale) + "\"\n"));
      sim_->SetRunning(slow.back());
      jobs.push_back({slow.back()});
    }
    for (int i = 0; i < c.idle; ++i) {
      // Off, off and not selected, or without its .vmx.
      const std::string name = "idle " + std::to_string(i) + tag;
      if (i % 3 == 0)
        jobs.push_back({Machine(name)});
      else if (i % 3 == 1)
        jobs.push_back({Machine(name), false});
      else
        jobs.push_back({Path("vms/" + name + "/gone.vmx")});
    }
    Install(jobs);
    std::filesystem::remove(logs_ + "TolbrinService.log");
    PrepareForPass();
    module_->shutdown_limits.query = c.query;
    module_->shutdown_limits.pass = c.pass;
    module_->runAutoSuspendProcess();
    for (const auto& vmx : slow) EXPECT_EQ(sim_->PowerState(vmx), "suspended") << vmx;
    for (const auto& line : Log()) EXPECT_THAT(line, Not(HasSubstr("did not end within")));
    EXPECT_EQ(module_->ShutdownFailures(), 0);
    // Jobs that need no command cost no vmrun run of their own: the list after each save is
    // the next job's, and the last one shows the whole job list quiet.
    EXPECT_EQ(sim_->CallTexts("vmrun").size(), 1u + 3u * slow.size());
    sim_->ClearCalls();
  }
}

// A Tools query without an answer is no absent Tools: the soft command goes first, and the
// hard one follows only when the soft one failed.
TEST_F(ShutdownPassTest, UnansweredToolsQueryTriesTheSoftCommandFirst) {
  struct Case {
    const char* what;
    bool stop;            // ShutdownNotSuspend
    const char* failing;  // the verb that fails; "" for none
  } cases[] = {
      {"suspend_ok", false, ""},
      {"stop_ok", true, ""},
      {"suspend_fails", false, "suspend"},
      {"stop_fails", true, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string verb = c.stop ? "stop" : "suspend";
    std::string extra = "vmsim.hang = \"checkToolsState\"\n";
    if (*c.failing) extra += std::string("vmsim.exitCode.") + c.failing + " = \"1\"\n";
    const std::string vmx = Machine(std::string("guest ") + c.what, extra);
    sim_->SetRunning(vmx);
    Install({{vmx}});
    std::filesystem::remove(logs_ + "TolbrinService.log");
    sim_->ClearCalls();
    PrepareForPass();
    ShutdownNotSuspend = c.stop;
    module_->shutdown_limits.query = Scaled(500);
    module_->runAutoSuspendProcess();
    ShutdownNotSuspend = false;
    std::vector<std::string> commands;
    for (const auto& call : sim_->CallTexts("vmrun"))
      if (call.find(" " + verb + " ") != std::string::npos) commands.push_back(call);
    if (*c.failing) {
      EXPECT_THAT(commands, ElementsAre("vmrun -T ws " + verb + " " + vmx + " soft",
                                        "vmrun -T ws " + verb + " " + vmx + " hard"));
      EXPECT_EQ(module_->ShutdownFailures(), 1);
    } else {
      EXPECT_THAT(commands, ElementsAre("vmrun -T ws " + verb + " " + vmx + " soft"));
      EXPECT_FALSE(sim_->IsRunning(vmx));
      EXPECT_EQ(module_->ShutdownFailures(), 0);
    }
    EXPECT_EQ(CountLog("VMware Tools is not running"), 0);
  }
}

// A selected machine whose .vmx can't be seen any more, but which a whole list shows running,
// is saved by its path; its failure is counted and said with its path and reason. An unselected
// one, and one that does not run, are left without a command.
TEST_F(ShutdownPassTest, RunningMachineWhoseVmxIsGoneIsSavedByItsPath) {
  const std::string gone = Machine("share gone");
  const std::string gone_unselected = Machine("share gone too");
  const std::string gone_off = Machine("gone and off");
  const std::string good = Machine("good");
  for (const auto& vmx : {gone, gone_unselected, good}) sim_->SetRunning(vmx);
  for (const auto& vmx : {gone, gone_unselected, gone_off})
    std::filesystem::remove_all(std::filesystem::path(vmx).parent_path());
  Install({{gone}, {gone_unselected, false}, {gone_off}, {good}});
  PrepareForPass();
  testing::internal::CaptureStderr();
  module_->runAutoSuspendProcess();
  const std::string err = testing::internal::GetCapturedStderr();

  const auto calls = sim_->CallTexts("vmrun");
  EXPECT_THAT(calls, ::testing::Contains("vmrun -T ws suspend " + gone + " soft"));
  for (const auto& call : calls) {
    EXPECT_EQ(call.find(gone_unselected), std::string::npos) << call;
    EXPECT_EQ(call.find(gone_off), std::string::npos) << call;
  }
  EXPECT_EQ(VmSim::Checkpoint(good), "good.vmss");
  EXPECT_TRUE(sim_->IsRunning(gone));
  EXPECT_EQ(module_->ShutdownFailures(), 1);
  EXPECT_EQ(CountLog("VM " + gone + " runs, but its .vmx is not found: it is saved by its path."),
            1);
  const std::string said = "Error: VM " + gone +
                           " (its .vmx can't be seen) may be left running: its suspend failed "
                           "(exit code 255).";
  EXPECT_EQ(CountLog(said), 1);
  EXPECT_THAT(err, HasSubstr(said));
}

// Without a whole list a selected machine whose .vmx is gone may run as well: it is tried by
// its path and named, never passed over in silence.
TEST_F(ShutdownPassTest, MachineWhoseVmxIsGoneIsTriedWhenTheListIsNotWhole) {
  const std::string gone = Machine("gone");
  const std::string good = Machine("good");
  for (const auto& vmx : {gone, good}) sim_->SetRunning(vmx);
  std::filesystem::remove_all(std::filesystem::path(gone).parent_path());
  Install({{gone}, {good}});
  sim_->SetGlobal("vmsim.listHeaderCount", "3");
  PrepareForPass();
  testing::internal::CaptureStderr();
  module_->runAutoSuspendProcess();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(sim_->CallTexts("vmrun"),
              ::testing::Contains("vmrun -T ws suspend " + gone + " soft"));
  EXPECT_EQ(CountLog("VM " + gone +
                     " may be running, but its .vmx is not found: it is saved by its path."),
            1);
  EXPECT_THAT(err,
              HasSubstr("Error: VM " + gone + " (its .vmx can't be seen) may be left running"));
  EXPECT_EQ(VmSim::Checkpoint(good), "good.vmss");
  EXPECT_EQ(module_->ShutdownFailures(), 2);
}

// Something other than a file in the job list's place is no empty job list: the pass ends
// early and says so (the handler's end line and exit code follow from the throw).
TEST_F(ShutdownPassTest, JobListThatIsNoFileEndsThePassEarly) {
  const std::string a = Machine("alpha");
  sim_->SetRunning(a);
  Install({{a}});
  PrepareForPass();
  const std::string list = TRODorozaJobsReader::JobFilePath();
  for (const std::string what : {"folder", "dangling link"}) {
    SCOPED_TRACE(what);
    std::filesystem::remove_all(list);
    if (what == "folder")
      std::filesystem::create_directory(list);
    else
      std::filesystem::create_symlink(Path("nowhere"), list);
    PrepareForPass();
    EXPECT_THROW(module_->runAutoSuspendProcess(), std::runtime_error);
  }
  std::filesystem::remove_all(list);
  PrepareForPass();
  EXPECT_NO_THROW(module_->runAutoSuspendProcess()) << "a job list that is not there has no jobs";
}

// A machine that is off by its turn (an earlier job named the same machine under another
// spelling) is judged by the list after the previous command: no command, no failure.
TEST_F(ShutdownPassTest, MachineOffByItsTurnIsNoFailure) {
  const std::string vmx = Machine("twice", "vmsim.toolsState = \"running\"\n");
  const std::filesystem::path folder = std::filesystem::path(vmx).parent_path();
  const std::filesystem::path link = folder.parent_path() / "linked";
  std::filesystem::create_directory_symlink(folder, link);
  const std::string other = (link / std::filesystem::path(vmx).filename()).string();
  sim_->SetRunning(vmx);
  Install({{vmx}, {other}});
  PrepareForPass();
  module_->runAutoSuspendProcess();
  EXPECT_EQ(VmSim::Checkpoint(vmx), "twice.vmss");
  // Its turn comes with the list after the first suspend, which shows the machine off.
  EXPECT_EQ(CountLog("Check if VM is running " + other + " False"), 1);
  for (const auto& call : sim_->CallTexts("vmrun"))
    EXPECT_EQ(call.find(" suspend " + other), std::string::npos) << call;
  EXPECT_EQ(module_->ShutdownFailures(), 0);
}

// A launcher of the owner that runs while the pass does may bring a machine up after the pass
// looked at it: the pass waits a bounded time for it to end, looks again and saves what runs.
TEST_F(ShutdownPassTest, MachineTheLauncherBringsUpDuringThePassIsSaved) {
  struct Case {
    const char* what;
    bool lock;         // the launcher holds its lock when the pass starts
    bool unprobeable;  // its lock can't be probed: its process tells
    int ends;          // the poll at which the work under way has ended; 0: never
    bool killed;       // the launcher is killed at the first poll, its vmrun start left running
    bool start_first;  // such a start runs when the pass starts
    bool unrelated;    // vmrun runs of the owner that start no selected machine
    const char* form = "";  // how the start names fg: "" by its path, "options", "relative"
  } cases[] = {
      {"no_launcher", false, false, 0, false, false, false},
      {"launcher_ends", true, false, 1, false, false, false},
      {"launcher_hangs", true, false, 0, false, false, false},
      {"lock_unprobeable", false, true, 1, false, false, false},
      {"killed_during_the_wait", true, false, 2, true, false, false},
      {"killed_before_the_pass", false, false, 1, false, true, false},
      {"start_hangs", false, false, 0, false, true, false},
      {"unrelated_vmrun_runs", true, false, 1, false, false, true},
      {"start_after_options", false, false, 1, false, true, false, "options"},
      {"start_from_its_folder", false, false, 1, false, true, false, "relative"},
  };
  const std::string lock_path = InstanceLockPath("TolbrinLauncher");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bg = Machine(std::string("bg ") + c.what);
    const std::string fg = Machine(std::string("fg ") + c.what);
    const std::string other = Machine(std::string("other ") + c.what);
    // Not in the job list: its starts are none of the pass's business.
    const std::string stranger = Machine(std::string("stranger ") + c.what);
    sim_->SetRunning(bg);
    Install({{bg}, {fg, true, true}, {other, false}});
    std::filesystem::remove(logs_ + "TolbrinService.log");
    PrepareForPass();
    // Real lists and a real suspend keep a margin for a busy host; the waits are on the fake
    // sleeper.
    module_->shutdown_limits.query = Scaled(2000);
    module_->shutdown_limits.power = Scaled(3000);
    // The launcher's start of fg as it shows in the process list, and runs that start no
    // machine of the job list: a suspend, a start of a machine outside it, a program that is no
    // vmrun.
    const std::vector<platform::ProcessEntry> start = {Own(80, "vmrun")};
    std::vector<platform::ProcessEntry> background;
    if (c.unrelated)
      background = {Own(81, "vmrun"), Own(82, "vmrun"), Own(83, "editor"), Own(84, "vmrun")};
    // Each start runs in its machine's folder.
    module_->process_folder = [&](int pid) {
      return std::filesystem::path(pid == 84 ? stranger : fg).parent_path().string();
    };
    module_->process_arguments = [&](int pid) -> std::vector<std::string> {
      // vmrun as a script, options in any letter case, values that read as the verb.
      if (pid == 80 && c.form == std::string("options"))
        return {"/bin/sh", "/opt/x/vmrun", "-t",    "ws", "-GU", "start",
                "-gp",     "start",        "start", fg,   "gui"};
      if (pid == 80 && c.form == std::string("relative"))
        return {"vmrun", "start", std::filesystem::path(fg).filename().string()};
      if (pid == 84)
        return {"vmrun", "start", std::filesystem::path(stranger).filename().string()};
      if (pid == 80) return {"vmrun", "-T", "ws", "START", fg, "gui"};
      if (pid == 81) return {"vmrun", "-T", "ws", "suspend", fg, "soft"};
      if (pid == 82) return {"vmrun", "-T", "ws", "start", stranger, "gui"};
      if (pid == 83) return {"editor", "start", fg};
      return {};
    };
    processes_ = background;
    auto lock = std::make_unique<platform::TInstanceLock>();
    if (c.unprobeable) {
      std::filesystem::create_symlink(Path("nowhere"), lock_path);
      processes_.push_back(Own(70, "TolbrinLauncher"));
    } else if (c.lock) {
      ASSERT_EQ(lock->Acquire(lock_path), platform::TInstanceLock::Result::kAcquired);
    }
    if (c.start_first) processes_.insert(processes_.end(), start.begin(), start.end());
    // The start under way ends while the pass waits for it.
    sleeper_.sleeps.clear();
    int polls = 0;
    sleeper_.on_sleep = [&](int) {
      ++polls;
      if (c.killed && polls == 1) {
        lock.reset();
        processes_ = background;
        processes_.insert(processes_.end(), start.begin(), start.end());
        return;
      }
      if (!sim_->IsRunning(fg)) sim_->SetRunning(fg, true);
      if (polls == c.ends) {
        lock.reset();
        processes_ = background;
      }
    };
    const bool looks = c.lock || c.unprobeable || c.start_first;
    if (!looks) sim_->SetRunning(fg, true);  // started before the pass: saved in its turn
    module_->runAutoSuspendProcess();
    lock.reset();
    processes_.clear();
    module_->process_arguments = nullptr;
    module_->process_folder = nullptr;
    std::filesystem::remove(lock_path);
    sleeper_.on_sleep = nullptr;
    EXPECT_EQ(sim_->PowerState(bg), "suspended");
    EXPECT_EQ(sim_->PowerState(fg), "suspended");
    EXPECT_EQ(module_->ShutdownFailures(), 0);
    // A start still at work may bring a machine up after the last look: not a clean pass.
    EXPECT_EQ(module_->LauncherStillRuns(), looks && !c.ends);
    EXPECT_EQ(CountLog("Looking again for machines started during the shutdown pass."),
              looks ? 1 : 0);
    EXPECT_EQ(CountLog("A vmrun start of a machine of the job list runs (process 80): the pass looks "
                       "again at its end."),
              c.start_first ? 1 : 0);
    if (looks) {
      const bool by_launcher = c.lock || c.unprobeable;
      EXPECT_EQ(CountLog("VM " + fg + " is saved after the " +
                         (by_launcher ? "launcher" : "start") + ": it runs."),
                1);
      EXPECT_EQ(CountLog("The vmrun start of a machine of the job list (process 80) has ended."),
                (c.killed || c.start_first) && c.ends ? 1 : 0);
    }
    if (c.ends) {
      EXPECT_EQ(sleeper_.sleeps, std::vector<int>(c.ends, 500));
    } else if (looks) {
      // Polled every half second for at most the power bound.
      const long long bound = Scaled(3000).count();
      EXPECT_EQ(sleeper_.sleeps, std::vector<int>(bound / 500 + 1, 500));
      const std::string after = " after " + std::to_string(bound) + " ms";
      EXPECT_EQ(CountLog(c.lock ? "The owner's launcher still runs" + after + " (" + lock_path +
                                      " is locked)."
                                : "A vmrun start of a machine of the job list still runs" +
                                      after + " (process 80)."),
                1);
    }
  }
}

// Stale lock folders of machines that need no command are tidied after every save, with the
// last list, so they cost the machines to save none of their time. A machine of the job list
// started during the wait for the launcher is suspended, selected or not; a foreground one
// keeps its folder while the owner's launcher still runs; a folder gone meanwhile gets no line.
TEST_F(ShutdownPassTest, StaleLockFoldersAreTidiedAfterEverySave) {
  for (const bool launcher_hangs : {false, true}) {
    SCOPED_TRACE(launcher_hangs ? "launcher hangs" : "launcher ends");
    const std::string tag = launcher_hangs ? " h" : " e";
    const std::string started = Machine("started" + tag);  // unselected, started during the wait
    const std::string fg = Machine("foreground" + tag);    // the launcher's machine
    const std::string off = Machine("off" + tag);
    const std::string gone = Machine("gone" + tag);  // its folder goes during the wait
    // The launcher's machine again, through a linked folder: one lock folder for both.
    if (!std::filesystem::exists(Path("linked")))
      std::filesystem::create_directory_symlink(Path("vms"), Path("linked"));
    const std::string linked = Path("linked/foreground" + tag + "/foreground" + tag + ".vmx");
    for (const auto& m : {started, fg, off, gone}) std::filesystem::create_directories(m + ".lck");
    const std::string a = Machine("alpha" + tag, "vmsim.toolsState = \"installed\"\n");
    const std::string b = Machine("beta" + tag, "vmsim.toolsState = \"installed\"\n");
    sim_->SetRunning(a);
    sim_->SetRunning(b);
    Install({{started, false}, {fg, true, true}, {linked}, {off, false}, {gone}, {a}, {b}});
    std::filesystem::remove(logs_ + "TolbrinService.log");
    sim_->ClearCalls();
    PrepareForPass();
    module_->shutdown_limits.power = std::chrono::milliseconds(3000);
    auto lock = std::make_unique<platform::TInstanceLock>();
    ASSERT_EQ(lock->Acquire(InstanceLockPath("TolbrinLauncher")),
              platform::TInstanceLock::Result::kAcquired);
    sleeper_.on_sleep = [&](int) {
      if (!sim_->IsRunning(started)) sim_->SetRunning(started, true);
      std::filesystem::remove_all(gone + ".lck");
      if (!launcher_hangs) lock.reset();
    };
    module_->runAutoSuspendProcess();
    sleeper_.on_sleep = nullptr;
    lock.reset();

    const auto calls = sim_->CallTexts("vmrun");
    const std::string list = "vmrun -T ws list";
    // The first list, then alpha's Tools check and suspend: nothing for the stale ones between.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], list);
    EXPECT_EQ(calls[2], "vmrun -T ws suspend " + a + " soft");
    // After each suspend its list, the look at the launcher's end, the list after the suspend
    // of the machine started during the wait; the last list tidies.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), list), 5);
    EXPECT_EQ(calls.back(), list);
    EXPECT_EQ(VmSim::Checkpoint(a), "alpha" + tag + ".vmss");
    EXPECT_EQ(VmSim::Checkpoint(b), "beta" + tag + ".vmss");
    // Not selected, but a machine of the job list that runs: suspended by the next sweep.
    EXPECT_EQ(sim_->PowerState(started), "suspended");
    EXPECT_EQ(CountLog("VM " + started + " is saved after the launcher: it runs."), 1);
    EXPECT_EQ(CountLog("Unable to remove lock folder for " + started + "."), 0);
    EXPECT_FALSE(VmSim::HasLockFolder(off));
    EXPECT_EQ(VmSim::HasLockFolder(fg), launcher_hangs);
    EXPECT_EQ(CountLog("Lock folder of " + fg + " kept: a start of it may still be under way."),
              launcher_hangs ? 1 : 0);
    EXPECT_EQ(CountLog("Lock folder of " + linked + " kept: a start of it may still be under way."),
              launcher_hangs ? 1 : 0);
    EXPECT_EQ(CountLog("VM has lock folder."), launcher_hangs ? 1 : 2);
    EXPECT_EQ(module_->ShutdownFailures(), 0);
    EXPECT_EQ(module_->LauncherStillRuns(), launcher_hangs);
  }
}

// A machine of the job list, selected or not, started by someone else while another machine's
// suspend runs is saved before the pass ends, wherever it stands in the job list, with a stale
// lock folder or none: in its turn when that comes later, by the next sweep when its turn has
// passed. When the lists fail from then on, it may run: it is saved as a running one, and the
// pass can't call itself clean.
TEST_F(ShutdownPassTest, SelectedMachineStartedDuringASaveIsSaved) {
  struct Case {
    const char* what;
    bool before;      // its turn comes before alpha's, with no lock folder
    bool list_fails;  // the lists fail from alpha's suspend on
    bool selected = true;
  } cases[] = {
      {"after, stale folder", false, false},
      {"before, no folder", true, false},
      {"before, the lists fail", true, true},
      // The owner starts a machine of the job list that is not selected: suspended as well.
      {"unselected, after", false, false, false},
      {"unselected, before", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = " " + std::to_string(++n);
    const std::string a = Machine("alpha" + tag,
                                  "vmsim.toolsState = \"installed\"\n"
                                  "vmsim.hang = \"suspend\"\nvmsim.hangSeconds = \"" +
                                      std::to_string(2 * kTimeScale) + "\"\n");
    const std::string late = Machine("late" + tag, "vmsim.toolsState = \"installed\"\n");
    if (!c.before) std::filesystem::create_directories(late + ".lck");
    sim_->SetRunning(a);
    if (c.before)
      Install({{late, c.selected}, {a}});
    else
      Install({{a}, {late, c.selected}});
    std::filesystem::remove(logs_ + "TolbrinService.log");
    PrepareForPass();
    // Started while alpha's suspend hangs: after the pass looked at it.
    std::thread starter([&] {
      const std::string suspend = "vmrun -T ws suspend " + a + " soft";
      for (int i = 0; i < 3000; ++i) {
        const auto calls = sim_->CallTexts("vmrun");
        if (std::find(calls.begin(), calls.end(), suspend) != calls.end()) {
          sim_->SetRunning(late);
          if (c.list_fails) sim_->SetGlobal("vmsim.listExitCode", "1");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    module_->runAutoSuspendProcess();
    starter.join();
    std::filesystem::remove(std::filesystem::path(sim_->StateDir()) / "settings");
    EXPECT_EQ(sim_->PowerState(a), "suspended");
    EXPECT_EQ(sim_->PowerState(late), "suspended");
    // After alpha, its turn's list is the one after alpha's suspend: saved in its turn.
    EXPECT_EQ(CountLog("VM " + late + " was started during the shutdown pass: it is saved now."),
              c.before && !c.list_fails ? 1 : 0);
    EXPECT_EQ(CountLog("VM " + late +
                       " may have been started during the shutdown pass: it is saved as a "
                       "running one."),
              c.list_fails ? 1 : 0);
    EXPECT_EQ(CountLog("Unable to remove lock folder for " + late + "."), 0);
    // With failing lists neither save can be confirmed.
    EXPECT_EQ(module_->ShutdownFailures(), c.list_fails ? 2 : 0);
  }
}

TEST_F(ShutdownPassTest, DisabledAutostartOrMissingListDoesNothing) {
  std::string a = Machine("alpha");
  sim_->SetRunning(a);
  Install({{a}}, /*enabled=*/false);
  PrepareForPass();
  module_->runAutoSuspendProcess();
  EXPECT_TRUE(Log().empty());
  std::filesystem::remove(data_ + "vmautorun.ini");
  WriteGeneral(true);
  module_->runAutoSuspendProcess();
  EXPECT_EQ(Log().size(), 2u);  // the log's first line and the user line
  EXPECT_TRUE(sim_->IsRunning(a));
  EXPECT_THAT(sim_->CallTexts("vmrun"), IsEmpty());
}

}  // namespace
}  // namespace tolbrin::test
