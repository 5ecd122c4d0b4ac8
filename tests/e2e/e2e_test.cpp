// Boot, logon and shutdown with the real TolbrinService and TolbrinLauncher against the VMware
// simulator. These runs take real seconds: the service waits 9 s after each start it makes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/install_tree.h"
#include "support/sandbox.h"
#include "support/spawn_program.h"
#include "support/time_scale.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using tolbrin::test::LogLines;
using tolbrin::test::VmSim;

namespace {

using tolbrin::test::Scaled;
using tolbrin::test::ScaledSeconds;

// Every bound here grows with the build's time scale: the sanitized programs start several
// times slower, and a busy host holds a real child longer still.
constexpr auto kStageLimit = std::chrono::seconds(90 * tolbrin::test::kTimeScale);

// The service's test knob for the shutdown pass's bounds (list and Tools, power, whole pass),
// scaled. A list that should end is given seconds, never a few hundred milliseconds.
void SetShutdownLimits(long long query_ms, long long power_ms, long long pass_ms) {
  const std::string text = std::to_string(Scaled(query_ms).count()) + "," +
                           std::to_string(Scaled(power_ms).count()) + "," +
                           std::to_string(Scaled(pass_ms).count());
  setenv("TOLBRIN_TEST_SHUTDOWN_LIMITS_MS", text.c_str(), 1);
}

class EndToEnd : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    bin_ = std::string(TOLBRIN_BIN_DIR) + "/";
    for (const char* f : {"TolbrinService", "TolbrinLauncher", "Library/tolbrin.db"})
      ASSERT_TRUE(fs::exists(bin_ + f)) << "not built: " << bin_ << f;
    sim_ = std::make_unique<VmSim>(root_);
    data_ = Path("data/");
    logs_ = Path("logs/");
    fs::create_directories(data_);
    fs::create_directories(logs_);
    // What the installation leaves.
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + data_ + "\nSystemAppPath=" + bin_ +
                  "\nSystemAppLogPath=" + logs_ + "\nAppLibraryPath=" + bin_ + "Library/\n");
    // What the desktop application's first start leaves.
    const std::string vmsim = sim_->InstallDir();
    WriteFile(
        "data/tolbrin.ini",
        "[base]\nhomePath=" + Path("home/.local/share/") + "\ntolbrin.mainPath=" + bin_ +
            "\ntolbrin.AppLibraryPath=" + bin_ +
            "Library/\ntolbrin.UserAppLogPath=" + Path("home/.local/share/Tolbrin/Logs/") +
            "\n[vmware]\nworkstation.mainPath=" + vmsim + "\nworkstation.vmrun=" + vmsim +
            "vmrun\nworkstation.kvm=" + vmsim + "vmware-kvm\nworkstation.player=" + vmsim +
            "vmplayer\n[system]\nwindows.rsync=\nwindows.tar=\nwindows.zip=\nwindows.unzip=\n");
    fs::copy_file(bin_ + "Library/tolbrin.db", data_ + "tolbrin.db");
    SetAutostart(true);
  }

  void TearDown() override {
    if (service_ > 0) {
      kill(service_, SIGKILL);
      waitpid(service_, nullptr, 0);
    }
    Sandbox::TearDown();
  }

  void SetAutostart(bool on) const {
    WriteFile("data/generalSettings.ini",
              std::string("[General]\nconfig.version=1.0\nautostart.Enabled=") +
                  (on ? "true" : "false") + "\n");
  }
  struct Job {
    std::string vmx;
    bool selected, foreground;
  };
  void WriteJobs(const std::vector<Job>& jobs) const {
    std::string jobs_section = "[jobs]\n", sections;
    for (size_t i = 0; i < jobs.size(); ++i) {
      const std::string key = "job" + std::to_string(i + 1);
      jobs_section += key + "=" + jobs[i].vmx + "\n";
      sections += "[" + key + "]\nIsSelected=" + (jobs[i].selected ? "true" : "false") +
                  "\nRunForeground=" + (jobs[i].foreground ? "true" : "false") + "\n";
    }
    WriteFile("data/vmautorun.ini", jobs_section + sections);
  }

  // The programs get this test's environment (HOME, XDG_*, TOLBRIN_SYSROOT, VMSIM_STATE) and
  // nothing that would tie them to the real system's service manager.
  pid_t Start(const std::string& program) const {
    const std::string path = bin_ + program;
    const pid_t pid = tolbrin::test::SpawnProgram(path, logs_ + program + ".out", true);
    EXPECT_NE(pid, -1) << path;
    return pid;
  }

  // Exit code, or -1 after killing a program that did not end in time.
  int WaitExit(pid_t pid) const {
    auto end = std::chrono::steady_clock::now() + kStageLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "program did not end in time";
    return -1;
  }

  std::vector<std::string> ServiceLog() const { return LogLines(logs_ + "TolbrinService.log"); }
  std::vector<std::string> LauncherLog() const { return LogLines(logs_ + "TolbrinLauncher.log"); }

  // Boot: starts the service and waits until its autostart pass has run.
  void Boot() {
    service_ = Start("TolbrinService");
    ASSERT_GT(service_, 0);
    auto end = std::chrono::steady_clock::now() + kStageLimit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& line : ServiceLog())
        if (line.rfind("Finished autoStart.", 0) == 0) return;
      int status = 0;
      if (waitpid(service_, &status, WNOHANG) == service_) {
        service_ = -1;
        FAIL() << "the service ended during boot:\n" << ReadFile(logs_ + "TolbrinService.out");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "no autostart pass within the limit";
  }
  // Logon: the launcher runs once, as the run-once entry starts it.
  void Logon() {
    pid_t pid = Start("TolbrinLauncher");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 0) << ReadFile(logs_ + "TolbrinLauncher.out");
  }
  // Shutdown: SIGPWR, then the service must end on its own.
  void Shutdown() {
    ASSERT_GT(service_, 0);
    ASSERT_EQ(kill(service_, SIGPWR), 0);
    int code = WaitExit(service_);
    service_ = -1;
    EXPECT_EQ(code, 0) << ReadFile(logs_ + "TolbrinService.out");
  }
  // SIGPWR, then the service must end on its own, within `limit`; its exit code.
  int ShutdownWithin(std::chrono::seconds limit) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(kill(service_, SIGPWR), 0);
    int code = WaitExit(service_);
    service_ = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, limit)
        << "the shutdown was not served in time";
    return code;
  }
  // The service with standard error a pipe whose reader has gone, as after a script that
  // started it ended.
  pid_t StartWithBrokenStandardError(const std::string& program) const {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid =
        tolbrin::test::SpawnProgram(bin_ + program, logs_ + program + ".out", false, fds[1]);
    close(fds[0]);
    close(fds[1]);
    return pid;
  }
  // Waits until the simulator saw a call that holds `text`.
  bool WaitForCall(const std::string& text) const {
    auto end = std::chrono::steady_clock::now() + kStageLimit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& c : sim_->CallTexts())
        if (c.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string RunOnceEntry() const {
    return ReadFile(Path("home/.config/autostart/TolbrinLauncher.desktop"));
  }

  // Expects each line, in this order, among `lines` (others may stand between them).
  static void ExpectInOrder(const std::vector<std::string>& lines,
                            const std::vector<std::string>& expected) {
    auto it = lines.begin();
    for (const auto& e : expected) {
      it = std::find(it, lines.end(), e);
      if (it == lines.end()) {
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        ADD_FAILURE() << "missing, or out of order: \"" << e << "\"\nlog:\n" << all;
        return;
      }
      ++it;
    }
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
  }

  std::unique_ptr<VmSim> sim_;
  std::string bin_, data_, logs_;
  pid_t service_ = -1;
};

TEST_F(EndToEnd, BootLogonShutdown) {
  const std::string bg = sim_->AddMachine("Build Server");
  const std::string fg = sim_->AddMachine("Office Desktop");
  const std::string off = sim_->AddMachine("Old Test Rig");
  WriteJobs({{bg, true, false}, {fg, true, true}, {off, false, false}});

  // Boot: both selected machines start without a window. The service leaves the foreground one
  // to the launcher when it sees a launcher process anywhere on the host; the suite's tests take
  // turns, but another run on the same host may still hold one.
  ASSERT_NO_FATAL_FAILURE(Boot());
  auto log = ServiceLog();
  const bool launcher_seen =
      std::find(log.begin(), log.end(), "launcher process exists.") != log.end();
  EXPECT_EQ(sim_->RunMode(bg), "nogui");
  EXPECT_EQ(sim_->RunMode(fg), launcher_seen ? "" : "nogui");
  EXPECT_EQ(sim_->PowerState(off), "powered off");
  EXPECT_TRUE(VmSim::HasLockFolder(bg));
  EXPECT_FALSE(fs::exists(logs_ + "tolbrinAutorun.pid"));
  ExpectInOrder(
      log, {"Database opened OK.", "Resuming VMs", "Starting " + bg,
            "Check if VM is running " + bg + " True",
            launcher_seen ? "launcher process exists." : "Starting " + fg,
            "VM " + off + " did not start as it is not selected for auto start.", "Resuming done"});
  EXPECT_THAT(sim_->CallTexts(), Contains("vmrun -T ws start " + bg + " nogui"));
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(off))));

  // Logon: the foreground machine is suspended and comes back in a window.
  sim_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(Logon());
  EXPECT_EQ(sim_->RunMode(fg), "gui");
  EXPECT_EQ(sim_->RunMode(bg), "nogui");
  EXPECT_EQ(VmSim::Checkpoint(fg), "");
  if (!launcher_seen) {
    ExpectInOrder(
        LauncherLog(),
        {"Autorun is not in progress.", "suspending VM to switch to foreground (vmx " + fg + ")",
         "VMware Tools is running", "Suspending " + fg, "suspended VM successfully.",
         "Starting " + fg, "VM restarted with GUI OK."});
    // Tools answer "running": the suspend is soft.
    ExpectInOrder(sim_->CallTexts(),
                  {"vmrun -T ws suspend " + fg + " soft", "vmrun -T ws start " + fg + " gui"});
  } else {
    ExpectInOrder(LauncherLog(),
                  {"Autorun is not in progress.", "Starting " + fg, "VM restarted with GUI OK."});
    EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" suspend "))));
  }
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(bg))));

  // Shutdown: both running machines are suspended, their lock folders gone, the entry written.
  sim_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  for (const auto& vmx : {bg, fg}) {
    EXPECT_EQ(sim_->PowerState(vmx), "suspended") << vmx;
    EXPECT_FALSE(VmSim::HasLockFolder(vmx)) << vmx;
    EXPECT_THAT(sim_->CallTexts(), Contains("vmrun -T ws suspend " + vmx + " soft"));
  }
  EXPECT_EQ(sim_->PowerState(off), "powered off");
  ExpectInOrder(ServiceLog(), {"Service shutdown, ready for autoSuspend.", "Launcher reg key set.",
                               "Suspending " + bg, "Suspending " + fg,
                               "Service shutdown, autoSuspend commands completed."});
  EXPECT_THAT(RunOnceEntry(), HasSubstr("X-RunOnce-Data=\"" + bin_ + "TolbrinLauncher\"\n"));
  EXPECT_FALSE(fs::exists(logs_ + "tolbrinService.pid"));
}

TEST_F(EndToEnd, AutostartOffStartsAndSuspendsNothing) {
  const std::string bg = sim_->AddMachine("Build Server");
  const std::string fg = sim_->AddMachine("Office Desktop");
  WriteJobs({{bg, true, false}, {fg, true, true}});
  SetAutostart(false);
  sim_->SetRunning(bg);  // started by hand before

  ASSERT_NO_FATAL_FAILURE(Boot());
  ASSERT_NO_FATAL_FAILURE(Logon());
  ASSERT_NO_FATAL_FAILURE(Shutdown());

  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" start "))));
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" suspend "))));
  EXPECT_EQ(sim_->RunMode(bg), "nogui");
  EXPECT_TRUE(VmSim::HasLockFolder(bg));
  EXPECT_EQ(sim_->PowerState(fg), "powered off");
  auto log = ServiceLog();
  EXPECT_THAT(log, Not(Contains("Resuming VMs")));
  ExpectInOrder(log, {"Service shutdown, ready for autoSuspend.", "Launcher reg key set.",
                      "Service shutdown, autoSuspend commands completed."});
  EXPECT_THAT(LauncherLog(), Not(Contains(HasSubstr("Autorun"))));
}

TEST_F(EndToEnd, MachineThatFailsTwiceStartsOnTheThirdTry) {
  const std::string flaky = sim_->AddMachine("Flaky Server", "vmsim.startFailures = \"2\"\n");
  WriteJobs({{flaky, true, false}});

  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(sim_->RunMode(flaky), "nogui");
  auto calls = sim_->CallTexts();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "vmrun -T ws start " + flaky + " nogui"), 3);
  auto log = ServiceLog();
  EXPECT_EQ(Count(log, "Starting " + flaky), 3u);
  EXPECT_EQ(Count(log, "Error 255"), 2u);
  // Logged from the second round on, while the machine still does not run.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.rfind("VM did not start, about to run autostart (PID ", 0) ==
                                   0;
                          }),
            1);
  ExpectInOrder(log, {"Resuming VMs", "Starting " + flaky, "Starting " + flaky, "Starting " + flaky,
                      "Check if VM is running " + flaky + " True", "Resuming done"});

  ASSERT_NO_FATAL_FAILURE(Shutdown());
  EXPECT_EQ(sim_->PowerState(flaky), "suspended");
  EXPECT_FALSE(VmSim::HasLockFolder(flaky));
}

// A list that answers and still fails at the host's shutdown (an error code or a signal after
// its header) leaves every state unknown: each selected machine is saved anyway, no lock folder
// is removed, and the service says the pass met failures.
TEST_F(EndToEnd, ShutdownWithAFailingListSavesEverySelectedMachine) {
  const std::pair<std::string, std::string> failures[] = {{"vmsim.listExitCode", "1"},
                                                          {"vmsim.listSignal", "9"}};
  int n = 0;
  for (const auto& [key, value] : failures) {
    const std::string tag = " " + std::to_string(++n);
    const std::string bg = sim_->AddMachine("Build Server" + tag);
    const std::string fg = sim_->AddMachine("Office Desktop" + tag);
    const std::string other = sim_->AddMachine("Old Test Rig" + tag);
    for (const auto& vmx : {bg, fg, other}) sim_->SetRunning(vmx);
    WriteJobs({{bg, true, false}, {fg, true, true}, {other, false, false}});
    fs::remove(logs_ + "TolbrinService.log");
    ASSERT_NO_FATAL_FAILURE(Boot());
    sim_->SetGlobal(key, value);
    sim_->ClearCalls();

    EXPECT_EQ(ShutdownWithin(ScaledSeconds(60)), 1) << key;
    for (const auto& vmx : {bg, fg}) {
      EXPECT_EQ(sim_->PowerState(vmx), "suspended") << key << vmx;
      EXPECT_THAT(sim_->CallTexts(), Contains("vmrun -T ws suspend " + vmx + " soft")) << key;
    }
    EXPECT_EQ(sim_->PowerState(other), "running (background)") << key;
    EXPECT_TRUE(VmSim::HasLockFolder(other)) << key;
    auto log = ServiceLog();
    EXPECT_THAT(log, Not(Contains("Service shutdown, autoSuspend commands completed."))) << key;
    ExpectInOrder(log,
                  {"Service shutdown, ready for autoSuspend.", "Launcher reg key set.",
                   "Suspending " + bg, "Suspending " + fg,
                   "Service shutdown, autoSuspend commands ended with failures at 3 machines."});
    EXPECT_THAT(ReadFile(logs_ + "TolbrinService.out"), HasSubstr("Service failed on shutdown: "));
    fs::remove(fs::path(sim_->StateDir()) / "settings");
  }
}

// A vmrun that never returns: a host shutdown during the boot pass is served at once (the hung
// start is ended), and a list that hangs at shutdown is cut at its bound; every selected machine
// that runs is still suspended, well inside the unit's stop time-out.
TEST_F(EndToEnd, HangingVmrunDoesNotHoldTheShutdown) {
  const std::string bg = sim_->AddMachine("Build Server");
  const std::string hung = sim_->AddMachine("Hung Server", "vmsim.hang = \"start\"\n");
  sim_->SetRunning(bg);
  WriteJobs({{bg, true, false}, {hung, true, false}});
  // The hung list is cut at its bound; the pass's own bound is far off.
  SetShutdownLimits(1000, 2000, 30000);
  service_ = Start("TolbrinService");
  unsetenv("TOLBRIN_TEST_SHUTDOWN_LIMITS_MS");
  ASSERT_GT(service_, 0);
  ASSERT_TRUE(WaitForCall("vmrun -T ws start " + hung + " nogui"));
  sim_->SetGlobal("vmsim.hang", "list");

  EXPECT_EQ(ShutdownWithin(ScaledSeconds(15)), 1);
  EXPECT_EQ(sim_->PowerState(bg), "suspended");
  EXPECT_EQ(sim_->PowerState(hung), "powered off");
  auto log = ServiceLog();
  ExpectInOrder(
      log, {"Starting " + hung, "vmrun start was stopped: a stop or shutdown request is pending.",
            "Resuming done", "Service shutdown, ready for autoSuspend.",
            "vmrun list did not end within " + tolbrin::test::BoundText(Scaled(1000)) +
                " and was stopped.", "Suspending " + bg,
            // VMware may still finish the start the service stopped.
            "The start of " + hung + " that the service stopped may still bring it up.",
            "Service shutdown, autoSuspend commands ended with failures at 2 machines; a start "
            "that the service stopped may still bring a machine up."});
  EXPECT_FALSE(fs::exists(logs_ + "tolbrinAutorun.pid"));
  EXPECT_FALSE(fs::exists(logs_ + "tolbrinService.pid"));
}

// A host shutdown with one slow suspend that succeeds among many jobs that need no command
// (off, not selected, without their .vmx): the suspend is waited for, not cut at a share of the
// pass counted over every job.
TEST_F(EndToEnd, SlowSuspendAmongManyJobsIsWaitedFor) {
  const std::string slow =
      sim_->AddMachine("Big Server", "vmsim.hang = \"suspend\"\nvmsim.hangSeconds = \"3\"\n");
  sim_->SetRunning(slow);
  std::vector<Job> jobs{{slow, true, false}};
  for (int i = 1; i < 20; ++i) {
    const std::string name = "Idle " + std::to_string(i);
    if (i % 2 == 0)
      jobs.push_back({sim_->AddMachine(name), false, false});
    else
      jobs.push_back({Path("vms/" + name + "/" + name + ".vmx"), true, i % 3 == 0});
  }
  WriteJobs(jobs);
  SetShutdownLimits(4000, 20000, 40000);
  Boot();
  unsetenv("TOLBRIN_TEST_SHUTDOWN_LIMITS_MS");
  ASSERT_FALSE(HasFatalFailure());
  sim_->ClearCalls();

  EXPECT_EQ(ShutdownWithin(ScaledSeconds(30)), 0) << ReadFile(logs_ + "TolbrinService.out");
  EXPECT_EQ(sim_->PowerState(slow), "suspended");
  EXPECT_FALSE(VmSim::HasLockFolder(slow));
  const auto log = ServiceLog();
  EXPECT_THAT(log, Not(Contains(HasSubstr("did not end within"))));
  ExpectInOrder(log, {"Service shutdown, ready for autoSuspend.", "Suspending " + slow,
                      "Check if VM is running " + slow + " False",
                      "Service shutdown, autoSuspend commands completed."});
  // The jobs that need no command cost no vmrun run: one list, the Tools check, the suspend and
  // the list after it.
  EXPECT_EQ(sim_->CallTexts("vmrun").size(), 4u);
}

// The owner starts a machine of the job list that is not selected while another machine's slow
// suspend runs: its turn comes after, by a list taken after that suspend, and it is suspended.
TEST_F(EndToEnd, MachineStartedDuringASlowSuspendIsSuspended) {
  const std::string slow =
      sim_->AddMachine("Big Server", "vmsim.hang = \"suspend\"\nvmsim.hangSeconds = \"4\"\n");
  const std::string spare = sim_->AddMachine("Spare Desktop");
  sim_->SetRunning(slow);
  WriteJobs({{slow, true, false}, {spare, false, false}});
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(sim_->IsRunning(spare));
  sim_->ClearCalls();
  std::thread owner([&] {
    if (WaitForCall("vmrun -T ws suspend " + slow)) sim_->SetRunning(spare);
  });
  EXPECT_EQ(ShutdownWithin(std::chrono::seconds(60)), 0) << ReadFile(logs_ + "TolbrinService.out");
  owner.join();
  EXPECT_EQ(sim_->PowerState(slow), "suspended");
  EXPECT_EQ(sim_->PowerState(spare), "suspended");
  ExpectInOrder(ServiceLog(), {"Service shutdown, ready for autoSuspend.", "Suspending " + slow,
                               "Check if VM is running " + spare + " True", "Suspending " + spare,
                               "Service shutdown, autoSuspend commands completed."});
}

// A selected machine that runs while its .vmx can't be seen any more (its share went away):
// the pass tries its suspend by its path, and when that fails it says so with the path, the
// reason and the exit code.
TEST_F(EndToEnd, ShutdownWithARunningMachineWhoseVmxIsGone) {
  const std::string share = sim_->AddMachine("Share Server");
  const std::string bg = sim_->AddMachine("Build Server");
  sim_->SetRunning(share);
  sim_->SetRunning(bg);
  WriteJobs({{share, true, false}, {bg, true, false}});
  ASSERT_NO_FATAL_FAILURE(Boot());
  fs::remove_all(fs::path(share).parent_path());
  sim_->ClearCalls();

  EXPECT_EQ(ShutdownWithin(ScaledSeconds(60)), 1);
  EXPECT_EQ(sim_->PowerState(bg), "suspended");
  EXPECT_THAT(sim_->CallTexts(), Contains("vmrun -T ws suspend " + share + " soft"));
  EXPECT_THAT(sim_->Running(), Contains(share));
  const std::string said = "Error: VM " + share +
                           " (its .vmx can't be seen) may be left running: its suspend failed "
                           "(exit code 255).";
  ExpectInOrder(ServiceLog(),
                {"Service shutdown, ready for autoSuspend.",
                 "VM " + share + " runs, but its .vmx is not found: it is saved by its path.",
                 "Suspending " + share, "Suspending " + bg, said,
                 "Service shutdown, autoSuspend commands ended with failures at 1 machine."});
  EXPECT_THAT(ReadFile(logs_ + "TolbrinService.out"), HasSubstr(said));
}

// The owner's launcher is bringing a machine into a window when the host shuts down: the
// machine it brings up is still saved before the pass ends, and the launcher starts and
// suspends nothing once the shutdown is marked, also at a logon before the next boot. The next
// boot removes the mark, and the launcher works again.
TEST_F(EndToEnd, LauncherStartDuringTheShutdownPass) {
  const std::string fg1 =
      sim_->AddMachine("Office Desktop", "vmsim.hang = \"start\"\nvmsim.hangSeconds = \"3\"\n");
  const std::string fg2 = sim_->AddMachine("Test Desktop");
  const std::string bg = sim_->AddMachine("Build Server");
  for (const auto& vmx : {fg1, fg2, bg}) sim_->SetRunning(vmx);
  WriteJobs({{fg1, true, true}, {fg2, true, true}, {bg, true, false}});
  SetShutdownLimits(4000, 10000, 60000);
  Boot();
  unsetenv("TOLBRIN_TEST_SHUTDOWN_LIMITS_MS");
  ASSERT_FALSE(HasFatalFailure());

  const pid_t launcher = Start("TolbrinLauncher");
  ASSERT_GT(launcher, 0);
  ASSERT_TRUE(WaitForCall("vmrun -T ws start " + fg1 + " gui"));
  EXPECT_EQ(ShutdownWithin(ScaledSeconds(40)), 0) << ReadFile(logs_ + "TolbrinService.out");
  EXPECT_EQ(WaitExit(launcher), 0);
  for (const auto& vmx : {fg1, fg2, bg}) EXPECT_EQ(sim_->PowerState(vmx), "suspended") << vmx;
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" start " + fg2))));
  const std::string mark = logs_ + "tolbrinShutdown.pid";
  const std::string stopped =
      "Host shutdown under way (" + mark + "): the launcher starts and suspends nothing more.";
  ExpectInOrder(LauncherLog(), {"Starting " + fg1, "VM restarted with GUI OK.", stopped});
  // The machine the launcher brings up is saved by the next sweep, or after the wait for the
  // launcher when its start ends later.
  ExpectInOrder(ServiceLog(),
                {"Service shutdown, ready for autoSuspend.", "Suspending " + bg,
                 "Suspending " + fg1, "Service shutdown, autoSuspend commands completed."});

  // A logon before the host is down starts nothing.
  sim_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(Logon());
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" start "))));
  EXPECT_EQ(Count(LauncherLog(), stopped), 2u);

  // The next boot: the mark goes, and the next logon brings the machine into a window.
  WriteJobs({{fg2, true, true}});
  fs::remove(logs_ + "TolbrinService.log");
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_FALSE(fs::exists(mark));
  ASSERT_NO_FATAL_FAILURE(Logon());
  EXPECT_EQ(sim_->RunMode(fg2), "gui");
  EXPECT_EQ(Count(LauncherLog(), stopped), 2u);
}

// Standard error a pipe nobody reads: the first line written there ("Error: VM ... skipped")
// must not end the service; both passes go on and every selected machine is suspended.
TEST_F(EndToEnd, BrokenStandardErrorKillsNoPass) {
  const std::string bad = Path("vms/Bad/Bad.vmx");
  fs::create_directories(Path("vms/Bad"));
  ASSERT_EQ(mkfifo(bad.c_str(), 0600), 0);
  const std::string bg = sim_->AddMachine("Build Server");
  const std::string fg = sim_->AddMachine("Office Desktop");
  sim_->SetRunning(bg);
  sim_->SetRunning(fg);
  WriteJobs({{bad, true, false}, {bg, true, false}, {fg, true, true}});
  service_ = StartWithBrokenStandardError("TolbrinService");
  ASSERT_GT(service_, 0);
  auto end = std::chrono::steady_clock::now() + kStageLimit;
  bool booted = false;
  while (!booted && std::chrono::steady_clock::now() < end) {
    for (const auto& line : ServiceLog())
      booted = booted || line.rfind("Finished autoStart.", 0) == 0;
    int status = 0;
    if (!booted && waitpid(service_, &status, WNOHANG) == service_) {
      service_ = -1;
      FAIL() << "the service ended during boot, status " << status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(booted);

  // The machine that could not be read is logged; no whole list shows it running.
  EXPECT_EQ(ShutdownWithin(ScaledSeconds(60)), 0);
  for (const auto& vmx : {bg, fg}) EXPECT_EQ(sim_->PowerState(vmx), "suspended") << vmx;
  auto log = ServiceLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) {
                            return l.rfind("Error: VM " + bad + " skipped: ", 0) == 0;
                          }),
            2);  // once per pass
  ExpectInOrder(log,
                {"Service shutdown, ready for autoSuspend.", "Suspending " + bg, "Suspending " + fg,
                 "Service shutdown, autoSuspend commands completed."});
}

// The machines run under another spelling of their jobs' paths: the jobs name them through a
// linked folder, the user started them through the real one. Nothing starts a second machine on
// the same files, and no lock folder goes while its machine runs.
TEST_F(EndToEnd, MachinesRunningUnderAnotherSpellingOfTheirPath) {
  const std::string fg_real = sim_->AddMachine("Office Desktop");
  const std::string other_real = sim_->AddMachine("Old Test Rig");
  fs::create_directory_symlink(Path("vms"), Path("linked"));
  const std::string fg = Path("linked/Office Desktop/Office Desktop.vmx");
  const std::string other = Path("linked/Old Test Rig/Old Test Rig.vmx");
  sim_->SetRunning(fg_real);
  sim_->SetRunning(other_real);
  WriteJobs({{fg, true, true}, {other, false, false}});

  // Boot: the foreground machine runs already (or is left to a launcher): no start.
  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" start "))));
  EXPECT_EQ(sim_->Running(), (std::vector<std::string>{fg_real, other_real}));

  // Logon: the launcher brings the one machine into a window; it never starts a second one.
  sim_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(Logon());
  ExpectInOrder(LauncherLog(), {"Check if VM is running " + fg + " True",
                                "suspending VM to switch to foreground (vmx " + fg + ")",
                                "suspended VM successfully.", "VM restarted with GUI OK."});
  EXPECT_THAT(LauncherLog(), Not(Contains("VM has lock folder.")));
  ExpectInOrder(sim_->CallTexts(),
                {"vmrun -T ws suspend " + fg + " soft", "vmrun -T ws start " + fg + " gui"});
  EXPECT_EQ(sim_->Running(), (std::vector<std::string>{other_real, fg}));
  EXPECT_EQ(sim_->RunMode(fg), "gui");

  // Shutdown: the machine of the unselected job is seen running under its real path and
  // suspended, as every running machine of the job list is.
  sim_->ClearCalls();
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  const auto log = ServiceLog();
  EXPECT_THAT(log, Contains("VM " + other + " runs as " + other_real + "."));
  EXPECT_THAT(log, Contains("Check if VM is running " + other + " True"));
  EXPECT_EQ(sim_->PowerState(fg), "suspended");
  EXPECT_EQ(sim_->PowerState(other_real), "suspended");
  EXPECT_THAT(sim_->CallTexts(), Not(Contains(HasSubstr(" start "))));
  ExpectInOrder(log, {"Service shutdown, ready for autoSuspend.",
                      "Service shutdown, autoSuspend commands completed."});
}

// The same road on the installed layout: the programs, Library/ and the installation's files as
// the install rules lay them out, not the build folder.
class InstalledLayout : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    const std::string error = tolbrin::test::InstallInto(Path("dest"));
    ASSERT_EQ(error, "");
    bin_ = Path("dest") + tolbrin::test::InstallPrefix() + "/";
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
              "UserAppSupportPath=" + data_ + "\nSystemAppPath=" + bin_ +
                  "\nSystemAppLogPath=" + logs_ + "\nAppLibraryPath=" + bin_ + "Library/\n");
  }
};

TEST_F(InstalledLayout, BootLogonShutdown) {
  const std::string bg = sim_->AddMachine("Build Server");
  const std::string fg = sim_->AddMachine("Office Desktop");
  WriteJobs({{bg, true, false}, {fg, true, true}});

  ASSERT_NO_FATAL_FAILURE(Boot());
  EXPECT_EQ(sim_->RunMode(bg), "nogui");
  ASSERT_NO_FATAL_FAILURE(Logon());
  EXPECT_EQ(sim_->RunMode(fg), "gui");
  ExpectInOrder(LauncherLog(),
                {"Autorun is not in progress.", "Starting " + fg, "VM restarted with GUI OK."});
  ASSERT_NO_FATAL_FAILURE(Shutdown());
  for (const auto& vmx : {bg, fg}) EXPECT_EQ(sim_->PowerState(vmx), "suspended") << vmx;
  ExpectInOrder(ServiceLog(), {"Service shutdown, ready for autoSuspend.", "Launcher reg key set.",
                               "Service shutdown, autoSuspend commands completed."});
  // The next logon starts the installed launcher.
  EXPECT_THAT(RunOnceEntry(), HasSubstr("X-RunOnce-Data=\"" + bin_ + "TolbrinLauncher\"\n"));
}

}  // namespace
