// The VMware simulator itself: what the other tests and the demo rely on.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;
using tolbrin::test::VmSim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Each test gets a fresh VmSim with a Workstation install under the sandbox root, so state folder,
// machines and calls.log start empty.
class VmsimTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    sim_ = std::make_unique<VmSim>(root_);
  }
  // Goes through VmSim::Run, so output holds standard error too and the call waits for the exit.
  VmSim::RunResult Vmrun(const std::vector<std::string>& args) const { return sim_->Run("vmrun", args); }
  // Starts a simulated program without waiting (output to /dev/null).
  pid_t Spawn(const std::vector<std::string>& args) const {
    // Always runs the install folder's vmrun. The caller must reap the pid with waitpid; output
    // goes to /dev/null, so no pipe has to be drained.
    std::string path = sim_->VmrunPath();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    return pid;
  }
  std::unique_ptr<VmSim> sim_;
};

TEST_F(VmsimTest, PowerCycleKeepsListLockFolderAndCheckpointAsVmwareDoes) {
  // Blanks, quotes and non-ASCII letters in the path must pass through untouched.
  const std::string vmx = sim_->AddMachine("Büro \"Win 11\"");
  const std::string other = sim_->AddMachine("Other");

  // Before any start the list is empty.
  EXPECT_EQ(Vmrun({"-T", "ws", "list"}).output, "Total running VMs: 0\n");

  auto r = Vmrun({"-T", "ws", "start", vmx, "nogui"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(VmSim::HasLockFolder(vmx));
  EXPECT_EQ(sim_->PowerState(vmx), "running (background)");
  ASSERT_EQ(Vmrun({"-T", "player", "start", other, "gui"}).exit_code, 0);
  // The list follows start order and mixes machines started under "-T ws" and "-T player".
  EXPECT_EQ(Vmrun({"-T", "ws", "list"}).output, "Total running VMs: 2\n" + vmx + "\n" + other + "\n");

  EXPECT_EQ(Vmrun({"-T", "ws", "checkToolsState", vmx}).output, "running\n");
  // A hard suspend removes the lock folder and writes a checkpoint named after the .vmx stem.
  ASSERT_EQ(Vmrun({"-T", "ws", "suspend", vmx, "hard"}).exit_code, 0);
  EXPECT_FALSE(VmSim::HasLockFolder(vmx));
  // For "Büro \"Win 11\".vmx" the stem is Büro "Win 11", so the checkpoint is Büro "Win 11".vmss
  // next to the .vmx.
  const std::string stem = fs::path(vmx).stem().string();
  EXPECT_EQ(VmSim::Checkpoint(vmx), stem + ".vmss");
  EXPECT_TRUE(fs::exists(fs::path(vmx).parent_path() / (stem + ".vmss")));
  EXPECT_EQ(sim_->PowerState(vmx), "suspended");
  EXPECT_EQ(Vmrun({"-T", "ws", "checkToolsState", vmx}).output, "unknown\n");
  // Every other line of the .vmx stays as it was.
  EXPECT_THAT(ReadFile(vmx), HasSubstr("displayName = \"Büro \"Win 11\"\"\nguestOS = \"ubuntu-64\"\n"));

  // A start resumes: checkpoint and suspended state are gone; "gui" opens a window.
  ASSERT_EQ(Vmrun({"-T", "ws", "start", vmx, "gui"}).exit_code, 0);
  EXPECT_EQ(VmSim::Checkpoint(vmx), "");
  EXPECT_FALSE(fs::exists(fs::path(vmx).parent_path() / (stem + ".vmss")));
  EXPECT_EQ(sim_->PowerState(vmx), "running (window)");
  ASSERT_EQ(Vmrun({"-T", "ws", "stop", vmx, "soft"}).exit_code, 0);
  EXPECT_EQ(sim_->PowerState(vmx), "powered off");
  EXPECT_FALSE(VmSim::HasLockFolder(vmx));
  EXPECT_EQ(sim_->Running(), std::vector<std::string>{other});

  auto calls = sim_->Calls();
  // Nine vmrun runs: list, start, start, list, checkToolsState, suspend, checkToolsState, start,
  // stop. PowerState, HasLockFolder and Checkpoint read files and add none, so calls[0] is the
  // first list.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[1].program, "vmrun");
  EXPECT_THAT(calls[1].args, ElementsAre("-T", "ws", "start", vmx, "nogui"));
  EXPECT_EQ(calls[2].Text(), "vmrun -T player start " + other + " gui");
}

// One machine is one .vmx file: a start under another spelling of its path (a folder reached
// through a link) makes no second machine, and suspend, stop and the Tools check by either
// spelling act on the one that runs.
TEST_F(VmsimTest, OneMachineUnderTwoSpellingsOfItsPath) {
  const std::string real = sim_->AddMachine("Linked");
  // "linked" is a folder symlink to "vms", so "linked/Linked/Linked.vmx" is the same file under
  // another path.
  fs::create_directory_symlink(Path("vms"), Path("linked"));
  const std::string other = Path("linked/Linked/Linked.vmx");
  const std::string hard = Path("vms/Linked/hard.vmx");
  // A hard link is a third spelling: another name, same file.
  fs::create_hard_link(real, hard);

  ASSERT_EQ(Vmrun({"-T", "ws", "start", real, "nogui"}).exit_code, 0);
  for (const std::string& spelling : {other, hard}) {
    EXPECT_EQ(Vmrun({"-T", "ws", "start", spelling, "nogui"}).exit_code, 0) << spelling;
    EXPECT_EQ(Vmrun({"-T", "ws", "checkToolsState", spelling}).output, "running\n") << spelling;
  }
  // Starts under the other spellings add no line; the listed path stays the one the first start
  // used.
  EXPECT_EQ(sim_->Running(), std::vector<std::string>{real});
  // A window opens on the machine that runs.
  ASSERT_EQ(Vmrun({"-T", "ws", "start", other, "gui"}).exit_code, 0);
  EXPECT_EQ(sim_->PowerState(real), "running (window)");

  // A suspend by the link spelling acts on the machine listed under the real path.
  ASSERT_EQ(Vmrun({"-T", "ws", "suspend", other, "soft"}).exit_code, 0);
  EXPECT_TRUE(sim_->Running().empty());
  EXPECT_EQ(sim_->PowerState(real), "suspended");
  EXPECT_FALSE(VmSim::HasLockFolder(real));

  ASSERT_EQ(Vmrun({"-T", "ws", "start", other, "nogui"}).exit_code, 0);
  ASSERT_EQ(Vmrun({"-T", "ws", "start", real, "nogui"}).exit_code, 0);
  // After a restart the list keeps the spelling of the start that made the machine run, here the
  // link path.
  EXPECT_EQ(sim_->Running(), std::vector<std::string>{other});
  ASSERT_EQ(Vmrun({"-T", "ws", "stop", real, "hard"}).exit_code, 0);
  EXPECT_TRUE(sim_->Running().empty());
  EXPECT_EQ(sim_->PowerState(real), "powered off");
  EXPECT_FALSE(VmSim::HasLockFolder(real));

  // A machine of its own is still another machine.
  const std::string second = sim_->AddMachine("Second");
  ASSERT_EQ(Vmrun({"-T", "ws", "start", real, "nogui"}).exit_code, 0);
  ASSERT_EQ(Vmrun({"-T", "ws", "start", second, "nogui"}).exit_code, 0);
  // Two separate files are two machines, listed in start order.
  EXPECT_EQ(sim_->Running(), (std::vector<std::string>{real, second}));
}

TEST_F(VmsimTest, ErrorsStartWithErrorAndExit255) {
  const std::string vmx = sim_->AddMachine("Idle");
  const std::string missing = Path("vms/none/none.vmx");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-T", "ws", "start", missing, "nogui"}, "Cannot open VM: " + missing},
      {{"-T", "ws", "checkToolsState", missing}, "Cannot open VM: " + missing},
      {{"-T", "ws", "stop", vmx, "hard"}, "The virtual machine is not powered on"},
      {{"-T", "player", "suspend", vmx, "soft"}, "The virtual machine is not powered on"},
      {{"-T", "ws", "start", vmx, "sideways"}, "Invalid argument"},
      {{"-T", "ws", "frobnicate", vmx}, "Unrecognized command"},
      {{"-T", "fusion", "list"}, "Unsupported host type"},
      {{"-T", "ws", "start"}, "Invalid number of arguments"},
      {{"-T", "ws", "revertToSnapshot", vmx, "nope"}, "Invalid snapshot name"},
  };
  // Every error case must exit 255 and begin with "Error: ", whatever the verb or host type.
  for (const auto& c : cases) {
    auto r = Vmrun(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.message;
    EXPECT_THAT(r.output, StartsWith("Error: ")) << c.message;
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
  EXPECT_TRUE(sim_->Running().empty());
  // A failed start of a missing file must leave no lock folder behind.
  EXPECT_FALSE(VmSim::HasLockFolder(missing));
}

TEST_F(VmsimTest, MachineSettingsChangeWhatVmrunDoes) {
  // A start that fails twice, then runs; the counter lives in the state folder.
  const std::string flaky = sim_->AddMachine("Flaky", "vmsim.startFailures = \"2\"\n");
  // The first two starts fail and leave neither a running line nor a lock folder; the third
  // succeeds.
  for (int i = 1; i <= 2; ++i) {
    auto r = Vmrun({"-T", "ws", "start", flaky, "nogui"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_THAT(r.output, StartsWith("Error: "));
    EXPECT_FALSE(sim_->IsRunning(flaky));
    EXPECT_FALSE(VmSim::HasLockFolder(flaky));
  }
  EXPECT_EQ(Vmrun({"-T", "ws", "start", flaky, "nogui"}).exit_code, 0);
  EXPECT_TRUE(sim_->IsRunning(flaky));

  // Chosen exit code: the verb does nothing.
  const std::string code = sim_->AddMachine("Code", "vmsim.exitCode.suspend = \"3\"\n");
  // SetRunning makes a running machine without a calls.log line, so the suspend has something to
  // act on.
  sim_->SetRunning(code);
  auto r = Vmrun({"-T", "ws", "suspend", code, "soft"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.output, StartsWith("Error: "));
  EXPECT_TRUE(sim_->IsRunning(code));
  EXPECT_TRUE(VmSim::HasLockFolder(code));

  // Reports success, yet the machine still runs.
  const std::string sticky = sim_->AddMachine("Sticky", "vmsim.staysRunning = \"suspend\"\n");
  sim_->SetRunning(sticky);
  // staysRunning names only suspend: it exits 0 yet writes no checkpoint and keeps the machine
  // listed, while the stop below works as usual.
  EXPECT_EQ(Vmrun({"-T", "ws", "suspend", sticky, "hard"}).exit_code, 0);
  EXPECT_TRUE(sim_->IsRunning(sticky));
  EXPECT_EQ(VmSim::Checkpoint(sticky), "");
  EXPECT_EQ(Vmrun({"-T", "ws", "stop", sticky, "hard"}).exit_code, 0);
  EXPECT_FALSE(sim_->IsRunning(sticky));

  // The lock folder stays after a suspend, not after a stop.
  const std::string kept = sim_->AddMachine("Kept", "vmsim.keepLockFolder = \"suspend\"\n");
  sim_->SetRunning(kept);
  EXPECT_EQ(Vmrun({"-T", "ws", "suspend", kept, "hard"}).exit_code, 0);
  EXPECT_FALSE(sim_->IsRunning(kept));
  EXPECT_TRUE(VmSim::HasLockFolder(kept));
  // The machine is not listed after the suspend, so SetRunning appends it again; the existing lock
  // folder is reused.
  sim_->SetRunning(kept);
  EXPECT_EQ(Vmrun({"-T", "ws", "stop", kept, "hard"}).exit_code, 0);
  EXPECT_FALSE(VmSim::HasLockFolder(kept));

  // Tools answers, and garbage in place of one.
  for (const std::string answer : {"running", "installed", "notInstalled", "unknown"}) {
    const std::string vmx = sim_->AddMachine("Tools " + answer, "vmsim.toolsState = \"" + answer + "\"\n");
    EXPECT_EQ(Vmrun({"-T", "ws", "checkToolsState", vmx}).output, answer + "\n");
  }
  // vmsim.garbage names the verbs that print junk instead of their answer: exit 0, no "running",
  // more than 20 bytes.
  const std::string garbled = sim_->AddMachine("Garbled", "vmsim.garbage = \"checkToolsState, list\"\n");
  sim_->SetRunning(garbled);
  r = Vmrun({"-T", "ws", "checkToolsState", garbled});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.output, Not(HasSubstr("running")));
  EXPECT_GT(r.output.size(), 20u);
}

TEST_F(VmsimTest, GlobalSettingsReachListAndEveryMachine) {
  const std::string vmx = sim_->AddMachine("One", "vmsim.toolsState = \"installed\"\n");
  sim_->SetRunning(vmx);
  // A global garbage setting for "list" replaces the whole listing, header and paths alike.
  sim_->SetGlobal("vmsim.garbage", "list");
  auto r = Vmrun({"-T", "ws", "list"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.output, Not(HasSubstr("Total running VMs:")));
  EXPECT_THAT(r.output, Not(HasSubstr(vmx)));

  // An empty value turns a setting off again, so the next list is normal.
  sim_->SetGlobal("vmsim.garbage", "");
  sim_->SetGlobal("vmsim.exitCode.list", "1");
  EXPECT_EQ(Vmrun({"-T", "ws", "list"}).exit_code, 1);
  sim_->SetGlobal("vmsim.exitCode.list", "");
  EXPECT_EQ(Vmrun({"-T", "ws", "list"}).output, "Total running VMs: 1\n" + vmx + "\n");

  // The machine's own key wins over the global one.
  sim_->SetGlobal("vmsim.toolsState", "notInstalled");
  // The machine's own toolsState wins over the global one.
  EXPECT_EQ(Vmrun({"-T", "ws", "checkToolsState", vmx}).output, "installed\n");
  const std::string plain = sim_->AddMachine("Plain");
  // A machine without its own key takes the global value.
  EXPECT_EQ(Vmrun({"-T", "ws", "checkToolsState", plain}).output, "notInstalled\n");
}

TEST_F(VmsimTest, HangingVerbHoldsNoLockAndChangesNothingWhenKilled) {
  const std::string vmx = sim_->AddMachine("Stuck", "vmsim.hang = \"start\"\n");
  pid_t pid = Spawn({"-T", "ws", "start", vmx, "nogui"});
  ASSERT_GT(pid, 0);
  // The run is recorded before it hangs.
  for (int i = 0; i < 500 && sim_->Calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(sim_->CallTexts().size(), 1u);
  // Other runs go on meanwhile.
  EXPECT_EQ(Vmrun({"-T", "ws", "list"}).output, "Total running VMs: 0\n");
  int status = 0;
  // WNOHANG returns 0 while the child has not exited.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still hanging
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // Killed while hanging, the start left no running line and no lock folder.
  EXPECT_FALSE(sim_->IsRunning(vmx));
  EXPECT_FALSE(VmSim::HasLockFolder(vmx));
}

// A slow suspend looks for its machine after the hang: a folder that went meanwhile fails it as
// vmrun fails, and the machine is still listed running.
TEST_F(VmsimTest, FolderGoneDuringAHangFailsTheVerb) {
  for (const char* verb : {"suspend", "stop"}) {
    SCOPED_TRACE(verb);
    const std::string vmx =
        sim_->AddMachine(std::string("Going ") + verb, std::string("vmsim.hang = \"") + verb +
                                                           "\"\nvmsim.hangSeconds = \"0.5\"\n");
    sim_->SetRunning(vmx);
    pid_t pid = Spawn({"-T", "ws", verb, vmx, "soft"});
    ASSERT_GT(pid, 0);
    // Waits for the run's calls.log line, then removes the machine's folder while the verb still
    // hangs.
    for (int i = 0; i < 500 && sim_->CallTexts().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::remove_all(std::filesystem::path(vmx).parent_path());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    // The failed verb leaves the machine listed running.
    EXPECT_TRUE(sim_->IsRunning(vmx));
    // A second run of the verb fails at once with the cannot-be-found message.
    EXPECT_EQ(Vmrun({"-T", "ws", verb, vmx}).output,
              "Error: Cannot open VM: " + vmx + ", The virtual machine cannot be found\n");
    // Clears the log, so the next verb's wait above sees its own call and not this one.
    sim_->ClearCalls();
  }
}

TEST_F(VmsimTest, ConcurrentRunsLoseNoStateAndNoCall) {
  constexpr int kMachines = 12;
  std::vector<std::string> vmxs;
  for (int i = 0; i < kMachines; ++i) vmxs.push_back(sim_->AddMachine("M" + std::to_string(i)));
  std::vector<pid_t> pids;
  // All twelve starts run at once; each child must still exit 0.
  for (const auto& vmx : vmxs) pids.push_back(Spawn({"-T", "ws", "start", vmx, "nogui"}));
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto running = sim_->Running();
  // Both sides are sorted, since the order of concurrent starts is not fixed.
  std::sort(running.begin(), running.end());
  std::sort(vmxs.begin(), vmxs.end());
  EXPECT_EQ(running, vmxs);
  // Each start must leave exactly one calls.log line.
  EXPECT_EQ(sim_->Calls().size(), static_cast<size_t>(kMachines));
}

TEST_F(VmsimTest, SnapshotVerbsKeepASimpleList) {
  const std::string vmx = sim_->AddMachine("Snap");
  EXPECT_EQ(Vmrun({"-T", "ws", "listSnapshots", vmx}).output, "Total snapshots: 0\n");
  EXPECT_EQ(Vmrun({"-T", "ws", "snapshot", vmx, "Quastel temporary snapshot"}).exit_code, 0);
  EXPECT_EQ(Vmrun({"-T", "ws", "snapshot", vmx, "second"}).exit_code, 0);
  EXPECT_EQ(Vmrun({"-T", "ws", "listSnapshots", vmx}).output,
            "Total snapshots: 2\nQuastel temporary snapshot\nsecond\n");
  // Reverting to an existing snapshot succeeds and keeps the list.
  EXPECT_EQ(Vmrun({"-T", "ws", "revertToSnapshot", vmx, "Quastel temporary snapshot"}).exit_code, 0);
  EXPECT_EQ(Vmrun({"-T", "ws", "deleteSnapshot", vmx, "Quastel temporary snapshot"}).exit_code, 0);
  // Deleting a name that is no longer there fails with 255.
  EXPECT_EQ(Vmrun({"-T", "ws", "deleteSnapshot", vmx, "Quastel temporary snapshot"}).exit_code, 255);
  // The remaining snapshot keeps its place in creation order.
  EXPECT_EQ(Vmrun({"-T", "ws", "listSnapshots", vmx}).output, "Total snapshots: 1\nsecond\n");
}

TEST_F(VmsimTest, OtherProgramsRecordTheirArgumentsAndTabsSurviveTheLog) {
  const std::string vmx = sim_->AddMachine("Con");
  for (const std::string prog : {"vmware", "vmplayer", "vmware-kvm"}) {
    // An argument with a tab, a backslash and a newline must come back from calls.log unchanged,
    // so the escaping must round-trip.
    auto r = sim_->Run(prog, {vmx, "a\tb\\c\nd"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
  }
  auto calls = sim_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  // calls[2] is the third program run, vmware-kvm.
  EXPECT_EQ(calls[2].program, "vmware-kvm");
  EXPECT_THAT(calls[2].args, ElementsAre(vmx, "a\tb\\c\nd"));
  sim_->ClearCalls();
  EXPECT_TRUE(sim_->Calls().empty());
}

TEST_F(VmsimTest, InstallFoldersForWorkstationAndPlayer) {
  const std::string config = Path("sysroot/etc/vmware/config");
  // bindir is the built folder without its trailing '/'.
  EXPECT_THAT(ReadFile(config), HasSubstr("bindir = \"" + std::string(TOLBRIN_VMSIM_DIR) + "\"\n"));
  EXPECT_TRUE(fs::exists(sim_->InstallDir() + "vmware"));

  // A second VmSim on the same root rewrites the config and VMSIM_STATE; it points at the same
  // state folder as sim_.
  VmSim player(root_, VmSim::Install::Player);
  EXPECT_TRUE(fs::exists(player.InstallDir() + "vmplayer"));
  EXPECT_TRUE(fs::exists(player.InstallDir() + "vmware-kvm"));
  // A Player install has no vmware program.
  EXPECT_FALSE(fs::exists(player.InstallDir() + "vmware"));
  EXPECT_THAT(ReadFile(config), HasSubstr("bindir = \"" + Path("vmware-player") + "\"\n"));
  const std::string vmx = player.AddMachine("P");
  auto r = player.Run("vmrun", {"-T", "player", "start", vmx, "gui"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(player.RunMode(vmx), "gui");
  // A start of a running machine with "gui" keeps it running and opens its window.
  const std::string bg = player.AddMachine("Bg");
  // SetRunning starts the machine in "nogui" mode; the start with "gui" then switches it to "gui".
  player.SetRunning(bg);
  EXPECT_EQ(player.Run("vmrun", {"-T", "player", "start", bg, "gui"}).exit_code, 0);
  EXPECT_EQ(player.RunMode(bg), "gui");
}

}  // namespace
