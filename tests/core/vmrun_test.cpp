/*
 * Checks Tvmrun, which runs the vmrun tool for listing, power, snapshot and Tools commands and
 * reads its answers. Most tests run against the VmSim simulator in the sandbox, which records each
 * call's arguments; others point the global VmrunPath at a small shell script with a fixed answer.
 * Global settings such as the log path, VmrunPath, PlayerMode, run timeouts and the shared request
 * handler are set in SetUp or by a test and put back in TearDown. Results are read from the
 * returned text, the TRunningState passed by reference, the daemon log, and whether a machine's
 * .lck folder survives.
 */
#include "core/vmrun.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/startup_globals.h"
#include "platform/interrupt.h"
#include "platform/process_runner.h"
#include "support/sandbox.h"
#include "support/time_scale.h"
#include "support/vmsim_fixture.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using namespace std::chrono_literals;
using tolbrin::test::VmSim;
using Lines = std::vector<std::string>;

namespace {

// The daemon log goes to log/TolbrinService.log in the sandbox, which TakeLog reads and deletes.
class VmrunTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    DaemonName = "TolbrinService";
    DaemonLogPath = Path("log/");
    DaemonLogFileName = "TolbrinService.log";
    UseSim(VmSim::Install::Workstation);
  }
  // Timeouts and the shared request handler are process-wide; resetting them here keeps one test's
  // values out of the next.
  void TearDown() override {
    Tvmrun::ResetRunTimeouts();
    SetSharedVmrunRequests(nullptr);
    Sandbox::TearDown();
  }
  // Replaces the simulator, rooted in the same sandbox, and points VmrunPath at its vmrun;
  // PlayerMode follows the install, which changes the -T value of power commands.
  void UseSim(VmSim::Install install) {
    sim_ = std::make_unique<VmSim>(root_, install);
    VmrunPath = sim_->VmrunPath();
    PlayerMode = install == VmSim::Install::Player;
  }
  // Log lines written since the last call, timestamps cut off.
  Lines TakeLog() {
    // Deleting the file after reading makes the next call start from an empty log; a fresh file
    // may begin with Creating new log..., which is dropped so expectations list only the code's
    // own lines.
    std::string path = DaemonLogPath + DaemonLogFileName;
    Lines lines = tolbrin::test::LogLines(path);
    fs::remove(path);
    if (!lines.empty() && lines.front() == "Creating new log...") lines.erase(lines.begin());
    return lines;
  }
  // vmrun args of every run since the last call.
  std::vector<Lines> TakeCalls() {
    // Keeps only the vmrun calls from the simulator's record and clears it, so each call returns
    // the runs since the one before.
    std::vector<Lines> calls;
    for (const auto& c : sim_->Calls())
      if (c.program == "vmrun") calls.push_back(c.args);
    sim_->ClearCalls();
    return calls;
  }
  // A stand-in vmrun that first writes `warning` on standard error, then `output` on standard
  // output, as a working vmrun does whose linker or library warns.
  std::string WarningVmrun(const std::string& warning, const std::string& output, int code = 0) {
    // The script copies files with cat instead of echoing text, so any bytes, line breaks and
    // quotes pass through unchanged; the paths sit in single quotes, which holds as long as the
    // sandbox path contains none.
    std::string err_file = WriteFile("fake/warning", warning);
    std::string out_file = WriteFile("fake/output", output);
    std::string script =
        WriteFile("fake/vmrun", "#!/bin/sh\ncat '" + err_file + "' >&2\ncat '" + out_file +
                                    "'\nexit " + std::to_string(code) + "\n");
    chmod(script.c_str(), 0755);
    VmrunPath = script;
    return script;
  }
  // A stand-in vmrun that prints `output` and exits with `code`.
  std::string FakeVmrun(const std::string& output, int code = 0) {
    std::string out_file = WriteFile("fake/output", output);
    std::string script = WriteFile(
        "fake/vmrun", "#!/bin/sh\ncat '" + out_file + "'\nexit " + std::to_string(code) + "\n");
    chmod(script.c_str(), 0755);
    VmrunPath = script;
    return script;
  }

  std::unique_ptr<VmSim> sim_;
};

// For both installs each command must start exactly one vmrun run with the listed arguments. Only
// start, suspend and stop carry the install's -T value; list, listSnapshots, snapshot,
// revertToSnapshot, deleteSnapshot and checkToolsState go out with -T ws even in Player mode. The
// path with an umlaut, a blank and quotes reaches vmrun as one argument, unquoted.
TEST_F(VmrunTest, ArgumentVectorsInWorkstationAndPlayerMode) {
  const std::string snap = Tvmrun::kSnapshotName;
  for (auto install : {VmSim::Install::Workstation, VmSim::Install::Player}) {
    UseSim(install);
    const std::string vmx = sim_->AddMachine("Büro \"Win 11\"");
    const std::string T = PlayerMode ? "player" : "ws";
    struct Step {
      std::function<void()> run;
      Lines args;
    } steps[] = {
        {[] { Tvmrun::ListRunningVirtualMachines(false); }, {"-T", "ws", "list"}},
        {[&] { Tvmrun::ListVirtualMachineSnapshots(vmx, false); },
         {"-T", "ws", "listSnapshots", vmx}},
        {[&] { Tvmrun::startVirtualMachine(vmx, false, false); }, {"-T", T, "start", vmx, "nogui"}},
        {[&] { Tvmrun::startVirtualMachine(vmx, false, true); }, {"-T", T, "start", vmx, "gui"}},
        {[&] { Tvmrun::suspendVirtualMachine(vmx, false, true); },
         {"-T", T, "suspend", vmx, "hard"}},
        {[&] { Tvmrun::suspendVirtualMachine(vmx, false, false); },
         {"-T", T, "suspend", vmx, "soft"}},
        {[&] { Tvmrun::shutdownVirtualMachine(vmx, false, true); }, {"-T", T, "stop", vmx, "hard"}},
        {[&] { Tvmrun::shutdownVirtualMachine(vmx, false, false); },
         {"-T", T, "stop", vmx, "soft"}},
        {[&] { Tvmrun::createVirtualMachineSnapshot(vmx, false); },
         {"-T", "ws", "snapshot", vmx, snap}},
        {[&] { Tvmrun::revertVirtualMachineSnapshot(vmx); },
         {"-T", "ws", "revertToSnapshot", vmx, snap}},
        {[&] { Tvmrun::deleteVirtualMachineSnapshot(vmx, false); },
         {"-T", "ws", "deleteSnapshot", vmx, snap}},
        {[&] { Tvmrun::hasVirtualMachineToolsInstalled(vmx, false); },
         {"-T", "ws", "checkToolsState", vmx}},
        {[&] { Tvmrun::CheckVmIsRunning(vmx, false); }, {"-T", "ws", "list"}},
    };
    // Clears what was recorded before the steps, so each step's comparison sees only its own run.
    TakeCalls();
    for (const auto& s : steps) {
      s.run();
      EXPECT_EQ(TakeCalls(), std::vector<Lines>{s.args}) << s.args[2] << " player=" << PlayerMode;
    }
  }
}

// vmsim.startFailures = 1 makes the first start fail: the log shows Error 255 and start returns an
// empty string, while the second start succeeds with no error line. Here each waited command's log
// ends with an empty line.
TEST_F(VmrunTest, PowerCommandLogLines) {
  const std::string vmx = sim_->AddMachine("Alpha Beta", "vmsim.startFailures = \"1\"\n");
  EXPECT_EQ(Tvmrun::startVirtualMachine(vmx, false, false), "");
  EXPECT_EQ(TakeLog(), (Lines{"Starting " + vmx, "Error 255", ""}));
  Tvmrun::startVirtualMachine(vmx, false, false);
  EXPECT_EQ(TakeLog(), (Lines{"Starting " + vmx, ""}));
  EXPECT_TRUE(sim_->IsRunning(vmx));

  EXPECT_EQ(Tvmrun::suspendVirtualMachine(vmx, false, false), "");
  EXPECT_EQ(TakeLog(), (Lines{"Suspending " + vmx, ""}));
  // Stopping a suspended machine fails; the error text goes back to the caller and is also logged
  // after Error 255.
  std::string err = Tvmrun::shutdownVirtualMachine(vmx, false, true);
  EXPECT_EQ(err, "Error: The virtual machine is not powered on: " + vmx + "\n");
  // The output entry ends with the tool's own line feed, so one empty physical line follows.
  EXPECT_EQ(TakeLog(), (Lines{"Shutting down " + vmx, "Error 255",
                              "Error: The virtual machine is not powered on: " + vmx, ""}));
}

// Start and suspend each hang 0.3 s in the simulator, so the asynchronous calls return while vmrun
// still works: TakeLog finds only the leading line, and the result appears later, which
// wait_running polls for at most 500 × 10 ms = 5 s.
TEST_F(VmrunTest, NonWaitingCommandsLogOnlyTheirLeadingLine) {
  const std::string vmx = sim_->AddMachine("Slow");
  VmSim::SetVmxKey(vmx, "vmsim.hang", "start, suspend");
  VmSim::SetVmxKey(vmx, "vmsim.hangSeconds", "0.3");
  auto wait_running = [&](bool running) {
    for (int i = 0; i < 500 && sim_->IsRunning(vmx) != running; ++i)
      std::this_thread::sleep_for(10ms);
    return sim_->IsRunning(vmx) == running;
  };
  Tvmrun::startVirtualMachineAsync(vmx, true);
  EXPECT_EQ(TakeLog(), (Lines{"Starting " + vmx}));
  EXPECT_TRUE(wait_running(true));
  // The asynchronous start with true asks for gui mode.
  EXPECT_EQ(sim_->RunMode(vmx), "gui");
  Tvmrun::suspendVirtualMachineAsync(vmx, false);
  EXPECT_EQ(TakeLog(), (Lines{"Suspending " + vmx}));
  EXPECT_TRUE(wait_running(false));
  Tvmrun::startVirtualMachine(vmx, false, false);
  TakeLog();
  // A quick stop that succeeds may end before its code is read: 0 writes no line either.
  Tvmrun::shutdownVirtualMachineAsync(vmx, true);
  EXPECT_EQ(TakeLog(), (Lines{"Shutting down " + vmx}));
  EXPECT_TRUE(wait_running(false));
  // The last recorded run is the hard stop, though nothing was logged about its result.
  EXPECT_EQ(TakeCalls().back(), (Lines{"-T", "ws", "stop", vmx, "hard"}));
}

// Under an interrupted pass the commands that do not wait start nothing either: a stop whose
// Tools test was killed would otherwise go out hard.
TEST_F(VmrunTest, NonWaitingCommandsStartNothingOnceInterrupted) {
  // The interrupt is raised before any call, and TRunLimitsScope applies the limits while `scope`
  // lives. Each non-waiting command still logs its leading line, then a line saying vmrun was not
  // run; the simulator records no run and the machine keeps running.
  const std::string vmx = sim_->AddMachine("Ended");
  sim_->SetRunning(vmx);
  platform::TInterrupt raised;
  raised.Raise();
  Tvmrun::TRunLimits limits;
  limits.interrupt = &raised;
  const Tvmrun::TRunLimitsScope scope(limits);
  const std::string skipped = " not run: a stop or shutdown request is pending.";
  Tvmrun::startVirtualMachineAsync(vmx, true);
  Tvmrun::suspendVirtualMachineAsync(vmx, false);
  Tvmrun::shutdownVirtualMachineAsync(vmx, true);
  EXPECT_EQ(TakeLog(), (Lines{"Starting " + vmx, "vmrun start" + skipped, "Suspending " + vmx,
                              "vmrun suspend" + skipped, "Shutting down " + vmx,
                              "vmrun stop" + skipped}));
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(sim_->IsRunning(vmx));
}

// VmrunPath is tried as an empty string, a missing file and a folder, and all three count as
// missing. Every command then returns an empty string and logs exactly one line, File <path> plus
// a tail naming what could not be done, and no run is recorded across all of them.
TEST_F(VmrunTest, MissingVmrunLogsOneLineAndRunsNothing) {
  const std::string vmx = sim_->AddMachine("M");
  fs::create_directories(Path("a dir"));
  for (const std::string& path : {std::string(), Path("gone/vmrun"), Path("a dir")}) {
    VmrunPath = path;
    const std::string f = "File " + path;
    struct Case {
      std::function<std::string()> run;
      std::string tail;
    } cases[] = {
        {[] { return Tvmrun::ListRunningVirtualMachines(false); },
         " does not exist. Unable to list the virtual machines."},
        {[&] { return Tvmrun::ListVirtualMachineSnapshots(vmx, false); },
         " does not exist. Unable to list the snapshots."},
        {[&] { return Tvmrun::startVirtualMachine(vmx, false, true); },
         " does not exist. Unable to start the vm."},
        {[&] {
           Tvmrun::startVirtualMachineAsync(vmx, true);
           return std::string();
         },
         " does not exist. Unable to start the vm."},
        {[&] { return Tvmrun::suspendVirtualMachine(vmx, false, true); },
         " does not exist. Unable to suspend the vm."},
        {[&] {
           Tvmrun::suspendVirtualMachineAsync(vmx, true);
           return std::string();
         },
         " does not exist. Unable to suspend the vm."},
        {[&] { return Tvmrun::shutdownVirtualMachine(vmx, false, true); },
         " does not exist. Unable to shut the vm down."},
        {[&] {
           Tvmrun::shutdownVirtualMachineAsync(vmx, true);
           return std::string();
         },
         " does not exist. Unable to shut the vm down."},
        {[&] { return Tvmrun::createVirtualMachineSnapshot(vmx, false); },
         " does not exist. Unable to create a snapshot."},
        {[&] { return Tvmrun::revertVirtualMachineSnapshot(vmx); },
         " does not exist. Unable to revert to the snapshot."},
        {[&] { return Tvmrun::deleteVirtualMachineSnapshot(vmx, false); },
         " does not exist. Unable to delete the snapshot."},
        {[&] { return Tvmrun::hasVirtualMachineToolsInstalledString(vmx); },
         " does not exist. Unable to check vmware tools state."},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(c.run(), "");
      EXPECT_EQ(TakeLog(), Lines{f + c.tail});
    }
    // The Tools test answers false; its log line is discarded, as only the next two calls' lines
    // are compared.
    EXPECT_FALSE(Tvmrun::hasVirtualMachineToolsInstalled(vmx, false));
    TakeLog();
    // With no list the running test logs the job's path as given, leading blank included, hence
    // two blanks after running, and reports Unknown; the backup snapshot test reports False.
    EXPECT_FALSE(Tvmrun::CheckVmIsRunning(" " + vmx, false));
    EXPECT_EQ(TakeLog(), (Lines{f + " does not exist. Unable to list the virtual machines.",
                                "Check if VM is running  " + vmx + " Unknown"}));
    EXPECT_FALSE(Tvmrun::CheckVmHasBackupSnapshot(vmx, false));
    EXPECT_EQ(TakeLog(), (Lines{f + " does not exist. Unable to list the snapshots.",
                                "VM backup snapshot status False"}));
  }
  EXPECT_TRUE(TakeCalls().empty());
}

// A line matches when, after blanks and control characters are trimmed from it and from the job,
// it equals the path byte for byte: letter case, a suffix or a second path on the line prevent a
// match. The last line counts without a line feed, and an empty text matches nothing.
TEST(RunningTest, MatchingRules) {
  const std::string vmx = "/vms/Büro/Win.vmx";
  struct Case {
    std::string list;
    bool running;
  } cases[] = {
      {"Total running VMs: 1\n/vms/Büro/Win.vmx\n", true},
      {"Total running VMs: 1\n/vms/Büro/Win.vmx \n", true},         // blanks
      {"Total running VMs: 1\n\t /vms/Büro/Win.vmx\r\n", true},     // control characters trimmed
      {"Total running VMs: 2\n/vms/other.vmx\n/vms/Büro/Win.vmx", true},  // last line, no LF
      {"Total running VMs: 1\n/VMS/Büro/WIN.VMX\n", false},  // letter case makes another path
      {"Total running VMs: 1\n/vms/BÜRO/Win.vmx\n", false},
      {"Total running VMs: 1\n/vms/Büro/Win.vmx.bak\n", false},
      {"Total running VMs: 1\n/vms/Büro/Win.vmx /vms/x.vmx\n", false},
      {"Total running VMs: 0\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Tvmrun::ListShowsMachine(c.list, vmx), c.running) << c.list;
  // A name that is not UTF-8 matches as the bytes it is, never as a decoded text.
  const std::string latin1 = "/vms/caf\xE9/m.vmx";
  // The byte \xE9 is compared as the single byte it is; the three-byte sequence in the second list
  // is a different path.
  EXPECT_TRUE(Tvmrun::ListShowsMachine("Total running VMs: 1\n/vms/caf\xE9/m.vmx\n", latin1));
  EXPECT_FALSE(Tvmrun::ListShowsMachine("Total running VMs: 1\n/vms/caf\xEF\xBF\xBD/m.vmx\n", latin1));
  // NormalizedPath trims both ends but changes no letter's case.
  EXPECT_EQ(Tvmrun::NormalizedPath(" \t/VMS/Büro/ÄB.VMX\r\n"), "/VMS/Büro/ÄB.VMX");
  // ListIsTaken asks only whether the text starts with the header: it does not compare the count
  // with the lines, and a line before the header or empty text makes it false.
  EXPECT_TRUE(Tvmrun::ListIsTaken("Total running VMs: 0\n"));
  EXPECT_TRUE(Tvmrun::ListIsTaken("Total running VMs: 1\n/x.vmx"));
  EXPECT_FALSE(Tvmrun::ListIsTaken("Error: something\nTotal running VMs: 0\n"));
  EXPECT_FALSE(Tvmrun::ListIsTaken(""));
}

// The look-up of many paths in one list answers as the line-by-line test does.
TEST(RunningTest, LineSetAnswersAsTheListTest) {
  // The lists mix blanks, quotes, a byte outside UTF-8, upper case and blank lines, and each path
  // is tried against each list: TRunningLines, built once per list and queried with normalised
  // paths, must agree with ListShowsMachine in every pairing. The empty list is checked only
  // through ListShowsMachine, which answers false.
  const std::string lists[] = {
      "Total running VMs: 3\n/vms/a b/a.vmx\n \t/vms/Q\"x\"/q.vmx \n/vms/caf\xE9/m.vmx",
      "Total running VMs: 1\n/VMS/A B/A.VMX\n\n",
      "",
  };
  const std::string paths[] = {
      "/vms/a b/a.vmx",     " /vms/a b/a.vmx\t",      "/VMS/A B/A.VMX",     "/vms/Q\"x\"/q.vmx",
      "/vms/caf\xE9/m.vmx", "/vms/caf\xC3\xA9/m.vmx", "/vms/a b/a.vmx.bak", "/vms"};
  for (const std::string& list : lists) {
    const Tvmrun::TRunningLines lines(list);
    for (const std::string& path : paths)
      EXPECT_EQ(!list.empty() && lines.Shows(Tvmrun::NormalizedPath(path)),
                Tvmrun::ListShowsMachine(list, path))
          << list << " / " << path;
  }
}

// One machine under two spellings of its path: a folder reached through a link, a hard link.
// The listed line and the job's path name the same file (device and inode), whichever of them
// goes through the link. Another machine, a missing file or a line that is no path never match.
TEST_F(VmrunTest, SameFileUnderAnotherSpellingIsTheSameMachine) {
  // One real machine reached by four spellings: its own path, through the vms link to real, with
  // ./ and .. segments, and through the hard link hard.vmx. ListShowsMachine, ListedLine,
  // TRunningLines and TListRun must give the same line in every case, so the four look-ups stay
  // interchangeable.
  const std::string real = WriteFile("real/Büro vm/m.vmx", "displayName = \"m\"\n");
  const std::string other = WriteFile("real/other/o.vmx", "displayName = \"o\"\n");
  fs::create_directory_symlink(Path("real"), Path("vms"));
  const std::string linked = Path("vms/Büro vm/m.vmx");
  const std::string dotted = Path("real/./Büro vm/../Büro vm/m.vmx");
  const std::string hard = Path("real/Büro vm/hard.vmx");
  fs::create_hard_link(real, hard);
  // A folder named like a .vmx shows that a match by identity needs a file, not a directory.
  fs::create_directories(Path("real/folder.vmx"));
  struct Case {
    std::vector<std::string> listed;
    std::string job;
    std::optional<std::string> line;  // the listed line that names the job's machine
  } cases[] = {
      {{real}, linked, real},
      {{linked}, real, linked},
      {{other, " " + dotted + " "}, linked, dotted},
      {{hard}, real, hard},
      {{real, linked}, linked, linked},        // the same bytes come first
      {{dotted, hard, real}, linked, dotted},  // else the first line in list order
      {{hard, dotted, real}, linked, hard},
      {{other}, linked, std::nullopt},
      {{Path("real/gone/gone.vmx")}, Path("vms/gone/gone.vmx"), std::nullopt},
      {{real}, Path("vms/Büro vm"), std::nullopt},  // the folder is no machine
      {{Path("real/folder.vmx")}, Path("vms/folder.vmx"), std::nullopt},
      {{"m.vmx"}, "m.vmx", "m.vmx"},  // bytes alone
      {{real}, "", std::nullopt},
      {{real}, linked + std::string(1, '\0') + "x", std::nullopt},
      {{}, linked, std::nullopt},
  };
  // Each list's header count equals its lines. Where several lines name the job's file, a line
  // with the job's exact bytes wins, otherwise the first in list order; the line returned is the
  // trimmed text, as with the blanks around dotted.
  for (const auto& c : cases) {
    std::string list = "Total running VMs: " + std::to_string(c.listed.size()) + "\n";
    for (const auto& l : c.listed) list += l + "\n";
    SCOPED_TRACE(list + " / " + c.job);
    EXPECT_EQ(Tvmrun::ListShowsMachine(list, c.job), c.line.has_value());
    EXPECT_EQ(Tvmrun::ListedLine(list, c.job), c.line);
    const Tvmrun::TRunningLines lines(list);
    EXPECT_EQ(lines.Listed(Tvmrun::NormalizedPath(c.job)), c.line);
    EXPECT_EQ(lines.Shows(Tvmrun::NormalizedPath(c.job)), c.line.has_value());
    Tvmrun::TListRun run;
    run.output = list;
    EXPECT_EQ(run.Listed(c.job), c.line);
    EXPECT_EQ(run.Shows(c.job), c.line.has_value());
  }
}

// A run matched against many jobs looks at each listed file once: a file replaced after the
// first match is not looked at again for that run (so it costs no stat per job and line),
// while a copy of the run, or a run whose output was replaced, looks anew.
TEST_F(VmrunTest, ARunLooksAtItsListedFilesOnce) {
  const std::string a = WriteFile("real/a/a.vmx", "displayName = \"a\"\n");
  const std::string b = WriteFile("real/b/b.vmx", "displayName = \"b\"\n");
  fs::create_directory_symlink(Path("real"), Path("vms"));
  Tvmrun::TListRun run;
  run.output = "Total running VMs: 2\n" + a + "\n" + b + "\n";
  run.whole = true;
  ASSERT_EQ(run.Listed(Path("vms/a/a.vmx")), std::optional<std::string_view>(a));
  // Another file takes b's path: made while b exists, so its inode is another.
  const std::string fresh = WriteFile("real/b/fresh.vmx", "displayName = \"b\"\n");
  // After the rename b's path names a new inode, while the run keeps the identity it recorded
  // during the first query, even though that query matched a; so b no longer matches for this run.
  fs::rename(fresh, b);
  EXPECT_FALSE(run.Shows(Path("vms/b/b.vmx")));
  const Tvmrun::TListRun copy = run;
  EXPECT_TRUE(copy.Shows(Path("vms/b/b.vmx")));
  EXPECT_TRUE(Tvmrun::ListShowsMachine(run.output, Path("vms/b/b.vmx")));
  // New output drops what the run had recorded: b is looked at anew and matches, and a, no longer
  // listed, is not shown.
  run.output = "Total running VMs: 1\n" + b + "\n";
  EXPECT_TRUE(run.Shows(Path("vms/b/b.vmx")));
  EXPECT_FALSE(run.Shows(Path("vms/a/a.vmx")));
}

// Through the simulator: the machine runs under another spelling of the job's path. The
// running test says so, no lock folder is removed while it runs, and a suspend by the job's
// spelling saves it.
TEST_F(VmrunTest, RunningUnderAnotherSpellingKeepsItsLockFolder) {
  using State = Tvmrun::TRunningState;
  // The machine lives under vms and the job names it through the linked folder, while the
  // simulator lists it by its real path.
  const std::string real = sim_->AddMachine("Linked Büro");
  fs::create_directory_symlink(Path("vms"), Path("linked"));
  const std::string job = Path("linked/Linked Büro/Linked Büro.vmx");
  sim_->SetRunning(real);
  TakeLog();

  State state = State::Unknown;
  // The log shows the list, a line mapping the job's spelling to the listed one, then True;
  // RunningStateOf gives the same answer without a state argument.
  EXPECT_TRUE(Tvmrun::CheckVmIsRunning(job, false, state));
  EXPECT_EQ(state, State::Running);
  EXPECT_EQ(TakeLog(),
            (Lines{"Total running VMs: 1", real, "", "VM " + job + " runs as " + real + ".",
                   "Check if VM is running " + job + " True"}));
  EXPECT_EQ(Tvmrun::RunningStateOf(job), State::Running);
  // Both forms of RemoveLockFolder return true, here meaning the folder was kept because the
  // machine runs; the lock folder and the machine both remain.
  EXPECT_TRUE(Tvmrun::RemoveLockFolder(job));
  EXPECT_TRUE(Tvmrun::RemoveLockFolder(job, state));
  EXPECT_TRUE(VmSim::HasLockFolder(real));
  EXPECT_TRUE(sim_->IsRunning(real));
  TakeLog();

  // A suspend by the linked spelling reaches the real machine: the next list no longer shows it
  // and the simulator records it as suspended.
  Tvmrun::suspendVirtualMachine(job, false, false);
  EXPECT_FALSE(Tvmrun::CheckVmIsRunning(job, false, state));
  EXPECT_EQ(state, State::NotRunning);
  EXPECT_EQ(sim_->PowerState(real), "suspended");
}

// What vmrun writes on standard error (a dynamic linker's warning) is logged, cut like any
// logged answer, and spoils neither the list nor the Tools answer.
TEST_F(VmrunTest, WarningOnStandardErrorIsLoggedAndSpoilsNoAnswer) {
  using State = Tvmrun::TRunningState;
  // The warning goes to standard error and a valid list to standard output. The warning is logged
  // first, its trailing line feed removed, then the list lines, and the answer is still Running.
  const std::string vmx = sim_->AddMachine("Warned");
  const std::string warning =
      "vmrun: /lib/x86_64-linux-gnu/libcrypto.so.3: no version information available "
      "(required by vmrun)\n";
  WarningVmrun(warning, "Total running VMs: 1\n" + vmx + "\n");
  State state = State::Unknown;
  EXPECT_TRUE(Tvmrun::CheckVmIsRunning(vmx, false, state));
  EXPECT_EQ(state, State::Running);
  EXPECT_EQ(TakeLog(),
            (Lines{"vmrun list wrote on standard error: " + warning.substr(0, warning.size() - 1),
                   "Total running VMs: 1", vmx, "", "Check if VM is running " + vmx + " True"}));
  EXPECT_EQ(Tvmrun::RunningStateOf(vmx), State::Running);
  // The quiet run keeps standard error apart in errorOutput, line feed and all, while output holds
  // standard output alone.
  const Tvmrun::TQuietListRun quiet = Tvmrun::TakeRunningListQuietly();
  EXPECT_TRUE(quiet.list.whole);
  EXPECT_EQ(quiet.list.output, "Total running VMs: 1\n" + vmx + "\n");
  EXPECT_EQ(quiet.errorOutput, warning);
  TakeLog();

  // The Tools answer "running" behind a warning is still a present Tools.
  WarningVmrun(warning, "running\n");
  // ToolsStateOf and hasVirtualMachineToolsInstalled each run vmrun once, which is why the warning
  // is logged twice.
  EXPECT_EQ(Tvmrun::ToolsStateOf(vmx, false), Tvmrun::TToolsState::Present);
  EXPECT_TRUE(Tvmrun::hasVirtualMachineToolsInstalled(vmx, false));
  EXPECT_EQ(TakeLog(), (Lines{"vmrun checkToolsState wrote on standard error: " +
                                  warning.substr(0, warning.size() - 1),
                              "vmrun checkToolsState wrote on standard error: " +
                                  warning.substr(0, warning.size() - 1)}));

  // A long one is cut at 4 KiB in the log; a warning alone is no answer.
  const std::string flood(100000, 'w');
  // 100000 bytes on standard error: the log gets the first 4096 and a note with both sizes, and
  // the list still decides NotRunning.
  WarningVmrun(flood, "Total running VMs: 0\n");
  EXPECT_FALSE(Tvmrun::CheckVmIsRunning(vmx, false, state));
  EXPECT_EQ(state, State::NotRunning);
  Lines log = TakeLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "vmrun list wrote on standard error: " + flood.substr(0, 4096));
  EXPECT_EQ(log[1], "[answer cut at 4096 of 100000 bytes]");
  // With nothing on standard output the list has no header, so the state is Unknown, not
  // NotRunning; the Tools query likewise answers Unknown.
  WarningVmrun(warning, "");
  EXPECT_FALSE(Tvmrun::CheckVmIsRunning(vmx, false, state));
  EXPECT_EQ(state, State::Unknown);
  WarningVmrun(warning, "", 0);
  EXPECT_EQ(Tvmrun::ToolsStateOf(vmx, false), Tvmrun::TToolsState::Unknown);
}

// Only a list whose lines agree with its header counts: half an answer may miss any machine.
TEST(RunningTest, ListIsWholeOnlyWhenItsLinesAgreeWithItsHeader) {
  // The count after the header must equal the non-blank lines that follow. A missing, non-numeric,
  // negative or oversized count, a line before the header, or a mismatch either way makes the list
  // not whole and fills why; CR LF ends and a missing final line feed are accepted.
  struct Case {
    std::string list;
    bool whole;
  } cases[] = {
      {"Total running VMs: 0\n", true},
      {"Total running VMs: 0", true},
      {"Total running VMs: 2\n/a.vmx\n/b.vmx\n", true},
      {"Total running VMs: 2\r\n/a.vmx\r\n/b.vmx", true},  // no line feed after the last
      {"Total running VMs: 1\n\n/a.vmx\n\n", true},        // blank lines name nothing
      {"Total running VMs: 2\n/a.vmx\n", false},           // cut short
      {"Total running VMs: 1\n/a.vmx\n/b.vmx\n", false},   // more than it says
      {"Total running VMs: 1\n", false},
      {"Total running VMs: \n", false},
      {"Total running VMs: x\n", false},
      {"Total running VMs: -1\n", false},
      {"Total running VMs: 2\n/a.vmx\n\n/b.vmx", true},  // blank lines between paths
      {"Total running VMs:\n", false},
      {"Total running VMs: 99999999999\n", false},
      {"Error: something\nTotal running VMs: 0\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string why;
    // why is written only for a list that is not whole, so its emptiness must follow the verdict.
    EXPECT_EQ(Tvmrun::ListIsWhole(c.list, &why), c.whole) << c.list;
    EXPECT_EQ(why.empty(), c.whole) << c.list;
  }
}

// The script answers with CR LF, a blank after the path and no final line feed. The lines are
// logged with the CR removed but the blank kept, while the match trims both sides and the verdict
// line shows the normalised path.
TEST_F(VmrunTest, CheckVmIsRunningLogsListAndNormalisedPath) {
  const std::string vmx = Path("vms/Büro Win/Büro Win.vmx");
  std::string upper = vmx;
  // Upper-cases ASCII letters only, leaving the bytes of ü as they are.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  FakeVmrun("Total running VMs: 1\r\n" + vmx + " ");
  EXPECT_TRUE(Tvmrun::CheckVmIsRunning(vmx + " ", false));
  EXPECT_EQ(TakeLog(), (Lines{"Total running VMs: 1", vmx + " ",
                              "Check if VM is running " + vmx + " True"}));
  // The upper-case spelling is another path, and with no file on disk no identity can match it.
  FakeVmrun("Total running VMs: 1\r\n" + upper);
  EXPECT_FALSE(Tvmrun::CheckVmIsRunning(vmx, false));
  EXPECT_EQ(TakeLog(), (Lines{"Total running VMs: 1", upper, "Check if VM is running " + vmx + " False"}));

  // Back on the simulator, whose list ends with a line feed and so logs an empty last line.
  const std::string other = sim_->AddMachine("Other");
  VmrunPath = sim_->VmrunPath();
  sim_->SetRunning(other);
  EXPECT_FALSE(Tvmrun::CheckVmIsRunning(vmx, false));
  EXPECT_TRUE(Tvmrun::CheckVmIsRunning(other, false));
  EXPECT_EQ(TakeLog(),
            (Lines{"Total running VMs: 1", other, "",
                   "Check if VM is running " + Tvmrun::NormalizedPath(vmx) + " False",
                   "Total running VMs: 1", other, "",
                   "Check if VM is running " + Tvmrun::NormalizedPath(other) + " True"}));
}

// Through the simulator's real answers: a folder named with a byte that is no UTF-8, and two
// folders that differ only in letter case, are each their own machine.
TEST_F(VmrunTest, PathsAreBytesAndLetterCaseCounts) {
  // A name with a byte outside UTF-8, and two names that differ only in case, are separate
  // machines on the simulator. Each case makes a new simulator, stops hard every machine it lists,
  // then starts only the case's machines before asking about c.vmx.
  const std::string latin1 = sim_->AddMachine("caf\xE9");
  const std::string upper = sim_->AddMachine("Case");
  const std::string lower = sim_->AddMachine("case");
  struct Case {
    std::vector<std::string> running;
    std::string vmx;
    bool expected;
  } cases[] = {
      {{latin1}, latin1, true},
      {{}, latin1, false},
      {{lower}, upper, false},
      {{lower}, lower, true},
      {{upper}, lower, false},
      {{upper, lower}, upper, true},
  };
  for (const auto& c : cases) {
    UseSim(VmSim::Install::Workstation);
    for (const auto& m : sim_->Running()) Tvmrun::shutdownVirtualMachine(m, false, true);
    for (const auto& m : c.running) sim_->SetRunning(m);
    Tvmrun::TRunningState state;
    EXPECT_EQ(Tvmrun::CheckVmIsRunning(c.vmx, false, state), c.expected) << c.vmx;
    EXPECT_EQ(state, c.expected ? Tvmrun::TRunningState::Running : Tvmrun::TRunningState::NotRunning);
    EXPECT_EQ(TakeLog().back(), "Check if VM is running " + c.vmx + (c.expected ? " True" : " False"));
  }
  // The answer is shown decoded in the log, and handed back as the bytes it was.
  sim_->SetRunning(latin1);
  // The returned list carries the raw byte, not the form written to the log.
  EXPECT_NE(Tvmrun::ListRunningVirtualMachines(false).find(latin1), std::string::npos);
}

// A huge answer is used whole for the decision, but a log line shows only its first 4 KiB and
// says how large it was.
TEST_F(VmrunTest, LoggedAnswersAreCutButUsedWhole) {
  // Filler lines grow the list past 200000 bytes, the header counts them plus the machine, and the
  // machine comes last, so True shows the whole answer was used. The log file stays under 4096 +
  // 1024 bytes because the list is logged cut.
  const std::string vmx = sim_->AddMachine("Flood");
  std::string filler;
  int count = 0;
  for (; filler.size() < 200000; ++count)
    filler += "/vms/other " + std::to_string(count) + ".vmx\n";
  const std::string header = "Total running VMs: " + std::to_string(count + 1);
  const std::string list = header + "\n" + filler + vmx + "\n";
  const std::string note = "[answer cut at 4096 of " + std::to_string(list.size()) + " bytes]";
  FakeVmrun(list);
  EXPECT_TRUE(Tvmrun::CheckVmIsRunning(vmx, false));
  std::string logged = ReadFile(DaemonLogPath + DaemonLogFileName);
  EXPECT_LT(logged.size(), 4096u + 1024u);
  Lines log = TakeLog();
  EXPECT_EQ(log.front(), header);
  EXPECT_THAT(log, ::testing::Contains(note));
  EXPECT_EQ(log.back(), "Check if VM is running " + vmx + " True");

  // A power command's answer: cut in the log, whole to the caller.
  EXPECT_EQ(Tvmrun::suspendVirtualMachine(vmx, false, false), list);
  log = TakeLog();
  EXPECT_EQ(log.front(), "Suspending " + vmx);
  EXPECT_EQ(log.back(), note);

  // 4096 bytes pass unchanged and one more adds the note. With 4095 letters then a two-byte
  // character, a cut at 4096 would split it, so the text stops at 4095 bytes while the note still
  // names the 4096 bound and the total of 4098.
  struct Case {
    std::string answer, logged;
  } cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(4097, 'a'), std::string(4096, 'a') + "\n[answer cut at 4096 of 4097 bytes]"},
      // The cut never halves a character; bytes that are no UTF-8 are shown replaced.
      {std::string(4095, 'a') + "\xC3\xA9" "b", std::string(4095, 'a') + "\n[answer cut at 4096 of 4098 bytes]"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tvmrun::AnswerForLog(c.answer), c.logged);
  // Each of the 5000 bytes is logged in the longer replaced form seen in the caf case, yet the
  // note's line break comes at or before byte 4096, so the bound counts logged bytes.
  EXPECT_LE(Tvmrun::AnswerForLog(std::string(5000, '\xFF')).find('\n'), 4096u);
}

// A NUL inside a path would end it early at exec: vmrun would act on another machine.
TEST_F(VmrunTest, PathWithNulReachesNoChild) {
  // The bad path is the real path, a NUL, then .old; a child would see only the part before the
  // NUL and act on the real machine. None of the five calls may record a run, and the machine
  // started here must still be running.
  const std::string vmx = sim_->AddMachine("Prefix");
  const std::string bad = vmx + std::string("\0", 1) + ".old";
  TakeCalls();
  Tvmrun::startVirtualMachine(bad, false, false);
  Tvmrun::startVirtualMachineAsync(bad, false);
  sim_->SetRunning(vmx);
  Tvmrun::suspendVirtualMachine(bad, false, true);
  Tvmrun::shutdownVirtualMachine(bad, false, true);
  Tvmrun::hasVirtualMachineToolsInstalled(bad, false);
  std::this_thread::sleep_for(200ms);  // a non-waiting start that wrongly ran has been recorded
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_TRUE(sim_->IsRunning(vmx));
}

// The string form returns each of the simulator's four states as is, with a line feed; only
// installed and running count as present. Raw answers are trimmed and compared without case, and a
// second line makes the answer not count.
TEST_F(VmrunTest, ToolsAnswers) {
  const std::string vmx = sim_->AddMachine("T");
  struct Case {
    std::string state;
    bool present;
  } cases[] = {{"installed", true}, {"running", true}, {"notInstalled", false}, {"unknown", false}};
  for (const auto& c : cases) {
    VmSim::SetVmxKey(vmx, "vmsim.toolsState", c.state);
    EXPECT_EQ(Tvmrun::hasVirtualMachineToolsInstalledString(vmx), c.state + "\n");
    EXPECT_EQ(Tvmrun::hasVirtualMachineToolsInstalled(vmx, false), c.present) << c.state;
  }
  struct Raw {
    std::string out;
    bool present;
  } raw[] = {
      {"Installed\r\n", true}, {"  RUNNING \n", true}, {"", false}, {"installed\nextra", false}};
  for (const auto& r : raw) {
    FakeVmrun(r.out);
    EXPECT_EQ(Tvmrun::hasVirtualMachineToolsInstalled(vmx, false), r.present) << r.out;
  }
  EXPECT_TRUE(TakeLog().empty()) << "the Tools test writes no line of its own";
}

// The snapshot verbs run with kSnapshotName in order. The listing logs its count, the names and an
// empty line before the status line; once the snapshot is deleted, reverting returns vmrun's error
// text.
TEST_F(VmrunTest, BackupSnapshotVerbs) {
  const std::string vmx = sim_->AddMachine("S");
  EXPECT_FALSE(Tvmrun::CheckVmHasBackupSnapshot(vmx, false));
  EXPECT_EQ(TakeLog(), (Lines{"Total snapshots: 0", "", "VM backup snapshot status False"}));
  Tvmrun::createVirtualMachineSnapshot(vmx, false);
  EXPECT_TRUE(Tvmrun::CheckVmHasBackupSnapshot(vmx, false));
  EXPECT_EQ(TakeLog(), (Lines{"Total snapshots: 1", Tvmrun::kSnapshotName, "",
                              "VM backup snapshot status True"}));
  EXPECT_EQ(Tvmrun::revertVirtualMachineSnapshot(vmx), "");
  EXPECT_EQ(Tvmrun::deleteVirtualMachineSnapshot(vmx, false), "");
  EXPECT_FALSE(Tvmrun::CheckVmHasBackupSnapshot(vmx, false));
  EXPECT_THAT(Tvmrun::revertVirtualMachineSnapshot(vmx), ::testing::StartsWith("Error: "));
}

// Lock folders ------------------------------------------------------------------------------

TEST_F(VmrunTest, LockFolderRemovedWithoutFollowingLinks) {
  // The lock folder of a machine that is off holds a directory link and a file link into precious.
  // Removal deletes the links themselves, leaves their targets, takes one list to learn the
  // machine is off, returns false and logs nothing.
  const std::string vmx = sim_->AddMachine("L k");
  WriteFile("precious/data.txt", "keep");
  WriteFile("vms/L k/L k.vmx.lck/M1234.lck/data", "lock");
  fs::create_symlink(Path("precious"), vmx + ".lck/dirlink");
  fs::create_symlink(Path("precious/data.txt"), vmx + ".lck/M1234.lck/filelink");
  ASSERT_TRUE(Tvmrun::CheckVmHasLockfolder(vmx));

  EXPECT_FALSE(Tvmrun::RemoveLockFolder(vmx));
  EXPECT_FALSE(fs::exists(fs::symlink_status(vmx + ".lck")));
  EXPECT_EQ(ReadFile(Path("precious/data.txt")), "keep");
  EXPECT_TRUE(TakeLog().empty());
  EXPECT_EQ(TakeCalls(), (std::vector<Lines>{{"-T", "ws", "list"}}));
}

// In each case the folder stays and RemoveLockFolder returns true: a failing list, a list without
// its header, a missing vmrun, and a running machine. The first three log why the list failed,
// then the kept line; the running case logs only its own reason.
TEST_F(VmrunTest, LockFolderKeptWhileTheMachineMayRun) {
  const std::string vmx = sim_->AddMachine("Kept");
  const std::string kept_line =
      "Lock folder of " + vmx + " kept: the running virtual machines could not be listed.";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Lines log;
  } cases[] = {
      {"list fails",
       [&] { sim_->SetGlobal("vmsim.exitCode.list", "255"); },
       {"Error: vmrun list failed (exit code 255): which virtual machines run is unknown.",
        kept_line}},
      {"list prints garbage",
       [&] { sim_->SetGlobal("vmsim.garbage", "list"); },
       {"Error: vmrun list failed (its answer holds no \"Total running VMs:\" header): which "
        "virtual machines run is unknown.",
        kept_line}},
      {"vmrun missing",
       [&] { VmrunPath = Path("missing/vmrun"); },
       {"File " + Path("missing/vmrun") + " does not exist. Unable to list the virtual machines.",
        kept_line}},
      {"machine runs",
       [&] { sim_->SetRunning(vmx); },
       {"Lock folder of " + vmx + " kept: the virtual machine is running."}},
  };
  for (const auto& c : cases) {
    UseSim(VmSim::Install::Workstation);
    // Removing the settings file keeps globals set in an earlier case from carrying over.
    fs::remove(fs::path(sim_->StateDir()) / "settings");
    fs::create_directories(vmx + ".lck");
    c.arrange();
    EXPECT_TRUE(Tvmrun::RemoveLockFolder(vmx)) << c.name;
    EXPECT_TRUE(fs::is_directory(vmx + ".lck")) << c.name;
    EXPECT_EQ(TakeLog(), c.log) << c.name;
    // Stops the running case's machine so the next case starts with it off.
    if (sim_->IsRunning(vmx)) Tvmrun::shutdownVirtualMachine(vmx, false, true);
    TakeLog();
  }
}

// A list that answers and still fails (an exit code or a signal after its header, lines that
// disagree with the header, no end in time) leaves the state unknown: logged with why, the
// machine is neither running nor off, and its lock folder stays.
TEST_F(VmrunTest, ListThatFailsAfterItsHeaderLeavesTheStateUnknown) {
  using State = Tvmrun::TRunningState;
  // Each case breaks the list after a usable header: an exit code, a signal, a header counting
  // three where two are listed, or a hang past the bound. state starts at Running so the call must
  // overwrite it with Unknown. Clearing the settings then lets the same check report Running
  // again.
  const std::string vmx = sim_->AddMachine("Half");
  const std::string other = sim_->AddMachine("Other");
  struct Case {
    std::string key, value, why;
  } cases[] = {
      {"vmsim.listExitCode", "3", "exit code 3"},
      {"vmsim.listSignal", "9", "killed by signal 9"},
      {"vmsim.listSignal", "15", "killed by signal 15"},
      {"vmsim.listHeaderCount", "3",
       "it names 2 machines under the header \"Total running VMs: 3\""},
      {"vmsim.hang", "list", "did not end in time"},
  };
  for (const auto& c : cases) {
    UseSim(VmSim::Install::Workstation);
    Tvmrun::SetRunTimeouts(tolbrin::test::Scaled(300), tolbrin::test::Scaled(400));
    sim_->SetRunning(other);
    sim_->SetRunning(vmx);
    sim_->SetGlobal(c.key, c.value);
    TakeLog();
    State state = State::Running;
    EXPECT_FALSE(Tvmrun::CheckVmIsRunning(vmx, false, state)) << c.why;
    EXPECT_EQ(state, State::Unknown) << c.why;
    Lines log = TakeLog();
    EXPECT_THAT(log, ::testing::Contains("Error: vmrun list failed (" + c.why +
                                         "): which virtual machines run is unknown."));
    EXPECT_EQ(log.back(), "Check if VM is running " + vmx + " Unknown") << c.why;
    EXPECT_EQ(Tvmrun::RunningStateOf(vmx), State::Unknown) << c.why;
    EXPECT_TRUE(Tvmrun::RemoveLockFolder(vmx)) << c.why;
    EXPECT_TRUE(VmSim::HasLockFolder(vmx)) << c.why;
    fs::remove(fs::path(sim_->StateDir()) / "settings");
    EXPECT_TRUE(Tvmrun::CheckVmIsRunning(vmx, false, state)) << c.why;
    EXPECT_EQ(state, State::Running) << c.why;
    // Both machines are stopped hard and the timeouts reset, so the next case starts from
    // defaults.
    for (const auto& m : {vmx, other}) Tvmrun::shutdownVirtualMachine(m, false, true);
    Tvmrun::ResetRunTimeouts();
  }
}

// The running test hands its list on: the lock folder step then takes no list of its own, keeps
// the folder unless that list was taken and did not show the machine, and logs as before.
TEST_F(VmrunTest, RunningTestStateDecidesOnTheLockFolderWithoutASecondList) {
  using State = Tvmrun::TRunningState;
  // CheckVmIsRunning fills state, and RemoveLockFolder(vmx, state) decides from it without a vmrun
  // call: only NotRunning lets the folder go. A missing vmrun takes no list at all and the other
  // cases exactly one; only in that case does the verdict line show the raw path.
  const std::string vmx = sim_->AddMachine("Handed");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    State state;
    bool kept;
  } cases[] = {
      {"machine off", [] {}, State::NotRunning, false},
      {"machine runs", [&] { sim_->SetRunning(vmx); }, State::Running, true},
      {"list fails", [&] { sim_->SetGlobal("vmsim.exitCode.list", "255"); }, State::Unknown, true},
      {"list prints garbage", [&] { sim_->SetGlobal("vmsim.garbage", "list"); }, State::Unknown, true},
      {"vmrun missing", [&] { VmrunPath = Path("missing/vmrun"); }, State::Unknown, true},
  };
  for (const auto& c : cases) {
    UseSim(VmSim::Install::Workstation);
    fs::remove(fs::path(sim_->StateDir()) / "settings");
    fs::create_directories(vmx + ".lck");
    c.arrange();
    TakeCalls();
    // Starts from a value other than the expected one, so a state left untouched fails the check.
    State state = c.state == State::Unknown ? State::NotRunning : State::Unknown;
    const bool running = Tvmrun::CheckVmIsRunning(vmx, false, state);
    EXPECT_EQ(running, c.state == State::Running) << c.name;
    EXPECT_EQ(state, c.state) << c.name;
    Lines log = TakeLog();
    EXPECT_EQ(log.back(), "Check if VM is running " +
                              (c.name == "vmrun missing" ? vmx : Tvmrun::NormalizedPath(vmx)) +
                              " " +
                              (c.state == State::Unknown ? "Unknown"
                               : running                 ? "True"
                                                         : "False"))
        << c.name;
    const size_t lists = TakeCalls().size();

    EXPECT_EQ(Tvmrun::RemoveLockFolder(vmx, state), c.kept) << c.name;
    EXPECT_EQ(fs::is_directory(vmx + ".lck"), c.kept) << c.name;
    EXPECT_TRUE(TakeCalls().empty()) << c.name;
    EXPECT_EQ(lists, c.name == "vmrun missing" ? 0u : 1u) << c.name;
    log = TakeLog();
    // A kept folder writes one line giving the reason; a removal writes none.
    EXPECT_EQ(log.size(), c.kept ? 1u : 0u) << c.name;
    if (sim_->IsRunning(vmx)) Tvmrun::shutdownVirtualMachine(vmx, false, true);
    TakeLog();
  }
}

// A folder whose .vmx is missing, a .lck that is a symbolic link, a .vmx that is itself a link and
// an empty path all answer false, and no vmrun list is taken. The first two lock folders, and what
// the link points to, are left in place.
TEST_F(VmrunTest, LockFolderTestsNeedARealVmxAndARealFolder) {
  WriteFile("vms/gone.vmx.lck/x", "");
  EXPECT_FALSE(Tvmrun::CheckVmHasLockfolder(Path("vms/gone.vmx")));
  EXPECT_FALSE(Tvmrun::RemoveLockFolder(Path("vms/gone.vmx")));
  EXPECT_TRUE(fs::exists(Path("vms/gone.vmx.lck/x")));

  const std::string vmx = sim_->AddMachine("Linked");
  WriteFile("elsewhere/keep", "k");
  fs::create_symlink(Path("elsewhere"), vmx + ".lck");
  EXPECT_FALSE(Tvmrun::CheckVmHasLockfolder(vmx));
  EXPECT_FALSE(Tvmrun::RemoveLockFolder(vmx));
  EXPECT_EQ(ReadFile(Path("elsewhere/keep")), "k");

  fs::create_symlink(vmx, Path("vms/alias.vmx"));
  fs::create_directories(Path("vms/alias.vmx.lck"));
  EXPECT_FALSE(Tvmrun::CheckVmHasLockfolder(Path("vms/alias.vmx")));
  EXPECT_FALSE(Tvmrun::CheckVmHasLockfolder(""));
  EXPECT_TRUE(TakeCalls().empty());
}
// A query without an answer is no "absent": the callers then try the soft command first.
TEST_F(VmrunTest, ToolsStateTellsAnUnansweredQueryFromAnAbsentTools) {
  using S = Tvmrun::TToolsState;
  // running and installed mean Present, notInstalled and unknown mean Absent, and notRunning is
  // Absent even with exit code 3. No output, or an error line, whatever the exit code, gives
  // Unknown.
  const std::string vmx = sim_->AddMachine("T");
  struct Case {
    std::string out;
    int code;
    S state;
  } cases[] = {{"running\n", 0, S::Present},   {"installed\n", 0, S::Present},
               {"notInstalled\n", 0, S::Absent}, {"unknown\n", 0, S::Absent},
               {"notRunning\n", 3, S::Absent},   {"", 0, S::Unknown},
               {"", 255, S::Unknown},
               {"Error: Cannot open VM: " + vmx + ", unknown file\n", 255, S::Unknown}};
  for (const auto& c : cases) {
    FakeVmrun(c.out, c.code);
    EXPECT_EQ(Tvmrun::ToolsStateOf(vmx, false), c.state) << c.out << " " << c.code;
  }
  TakeLog();

  // On the simulator a checkToolsState that hangs past the 300 ms bound is stopped, giving two
  // lines: the stopped run, then the unknown Tools state naming the machine. The state is Unknown
  // although the Tools are set to running.
  UseSim(VmSim::Install::Workstation);
  Tvmrun::SetRunTimeouts(300ms, 400ms);
  VmSim::SetVmxKey(vmx, "vmsim.toolsState", "running");
  VmSim::SetVmxKey(vmx, "vmsim.hang", "checkToolsState");
  EXPECT_EQ(Tvmrun::ToolsStateOf(vmx, false), S::Unknown);
  EXPECT_EQ(TakeLog(),
            (Lines{"vmrun checkToolsState did not end within 300 ms and was stopped.",
                   "VMware Tools state of " + vmx +
                       " is unknown: checkToolsState did not end in time."}));

  // A missing vmrun also answers Unknown.
  VmrunPath = Path("no/vmrun");
  EXPECT_EQ(Tvmrun::ToolsStateOf(vmx, false), S::Unknown);
}


// Bounded waits ------------------------------------------------------------------------------

TEST_F(VmrunTest, HangingRunsAreKilledLoggedAndFail) {
  // The first bound covers list and checkToolsState (300 ms), the second power commands (400 ms),
  // as the log lines show.
  Tvmrun::SetRunTimeouts(300ms, 400ms);
  const std::string vmx = sim_->AddMachine("Hang");
  sim_->SetRunning(vmx);
  sim_->SetGlobal("vmsim.hang", "list");
  EXPECT_EQ(Tvmrun::ListRunningVirtualMachines(false), "");
  EXPECT_EQ(TakeLog(), Lines{"vmrun list did not end within 300 ms and was stopped."});

  VmSim::SetVmxKey(vmx, "vmsim.hang", "suspend, checkToolsState");
  EXPECT_FALSE(Tvmrun::hasVirtualMachineToolsInstalled(vmx, false));
  EXPECT_EQ(TakeLog(), Lines{"vmrun checkToolsState did not end within 300 ms and was stopped."});
  // The stopped suspend logs Error 137, returns an empty string and leaves the machine running.
  EXPECT_EQ(Tvmrun::suspendVirtualMachine(vmx, false, false), "");
  EXPECT_EQ(TakeLog(),
            (Lines{"Suspending " + vmx, "vmrun suspend did not end within 400 ms and was stopped.",
                   "Error 137", ""}));
  EXPECT_TRUE(sim_->IsRunning(vmx));
}

// The quiet list run, on a thread of its own, logs nothing; LogListRun then writes the lines
// TakeRunningList writes for the same run, and both runs give the same answer.
TEST_F(VmrunTest, QuietListRunLogsLaterWhatTheListRunLogs) {
  // Each case runs TakeRunningListQuietly on its own thread under the case's limits and checks
  // that nothing is logged. LogListRun must then write the lines TakeRunningList writes for the
  // same setup, and the two results must agree. Only the whole case gives a whole list, and only
  // the missing case sets vmrunMissing.
  const std::string vmx = sim_->AddMachine("Quiet");
  sim_->SetRunning(vmx);
  platform::TInterrupt raised;
  raised.Raise();
  Tvmrun::TRunLimits interrupted, late;
  interrupted.interrupt = &raised;
  // A deadline one second in the past leaves the pass no time, so the list is not run.
  late.deadline = std::chrono::steady_clock::now() - 1s;
  struct Case {
    std::string name;
    std::function<void()> set;
    Tvmrun::TRunLimits limits;
    Lines log;
  } cases[] = {
      {"whole", [] {}, {}, {}},
      {"missing",
       [&] { VmrunPath = Path("no such/vmrun"); },
       {},
       {"File " + Path("no such/vmrun") + " does not exist. Unable to list the virtual machines."}},
      {"exit code", [&] { sim_->SetGlobal("vmsim.listExitCode", "3"); }, {}, {}},
      {"hang",
       [&] { sim_->SetGlobal("vmsim.hang", "list"); },
       {},
       {"vmrun list did not end within " + std::to_string(tolbrin::test::Scaled(300).count()) +
        " ms and was stopped."}},
      {"interrupted",
       [] {},
       interrupted,
       {"vmrun list not run: a stop or shutdown request is pending."}},
      {"no time left", [] {}, late, {"vmrun list not run: the pass has no time left."}},
  };
  for (const auto& c : cases) {
    UseSim(VmSim::Install::Workstation);
    sim_->SetRunning(vmx);
    Tvmrun::SetRunTimeouts(tolbrin::test::Scaled(300), tolbrin::test::Scaled(400));
    c.set();
    TakeLog();
    Tvmrun::TQuietListRun quiet;
    std::thread([&] {
      const Tvmrun::TRunLimitsScope scope(c.limits);
      quiet = Tvmrun::TakeRunningListQuietly();
    }).join();
    EXPECT_EQ(TakeLog(), Lines{}) << c.name;
    // The whole and exit-code cases expect no lines, so neither the list text nor a failure line
    // is written by these runs.
    Tvmrun::LogListRun(quiet);
    EXPECT_EQ(TakeLog(), c.log) << c.name;
    Tvmrun::TListRun logged;
    {
      const Tvmrun::TRunLimitsScope scope(c.limits);
      logged = Tvmrun::TakeRunningList(false);
    }
    EXPECT_EQ(TakeLog(), c.log) << c.name;
    EXPECT_EQ(quiet.list.whole, c.name == "whole") << c.name;
    EXPECT_EQ(quiet.list.whole, logged.whole) << c.name;
    EXPECT_EQ(quiet.list.failure, logged.failure) << c.name;
    EXPECT_EQ(quiet.list.output, logged.output) << c.name;
    EXPECT_EQ(quiet.list.vmrunMissing, c.name == "missing") << c.name;
    Tvmrun::ResetRunTimeouts();
  }
}

// The script writes kMaxRunOutput + 1 zero bytes, then sleeps 30 s, so only the output bound can
// end the run early. List and stop are both stopped and logged, stop also logs Error 137 and
// returns nothing, and the failed list keeps the lock folder.
TEST_F(VmrunTest, EndlessOutputIsStoppedLoggedAndFails) {
  const std::string vmx = sim_->AddMachine("Chatty");
  // One byte past the bound, then silence: a vmrun that prints without end is cut at the same place.
  std::string script = WriteFile("fake/vmrun", "#!/bin/sh\nhead -c " +
                                                    std::to_string(platform::kMaxRunOutput + 1) +
                                                    " /dev/zero\nexec sleep 30\n");
  chmod(script.c_str(), 0755);
  VmrunPath = script;
  const std::string line = " printed more than 64 MiB and was stopped.";
  EXPECT_EQ(Tvmrun::ListRunningVirtualMachines(false), "");
  EXPECT_EQ(TakeLog(), Lines{"vmrun list" + line});
  EXPECT_EQ(Tvmrun::shutdownVirtualMachine(vmx, false, true), "");
  EXPECT_EQ(TakeLog(),
            (Lines{"Shutting down " + vmx, "vmrun stop" + line, "Error 137", ""}));
  fs::create_directories(vmx + ".lck");
  EXPECT_TRUE(Tvmrun::RemoveLockFolder(vmx));
  EXPECT_TRUE(fs::is_directory(vmx + ".lck"));
}

// Shared requests ------------------------------------------------------------------------------

struct RecordingExchange : ISharedVmrunRequests {
  // Records each request as the vmx, the task's integer value and the log message, and returns the
  // preset answer.
  std::string Exchange(const std::string& sVmx, TSharedVMTask eTask,
                       const std::string& sLogMessage) override {
    requests.push_back({sVmx, std::to_string(static_cast<int>(eTask)), sLogMessage});
    return answer;
  }
  std::vector<Lines> requests;
  std::string answer;
};

// With the shared flag each command hands its request to the installed ISharedVmrunRequests and
// returns its answer, or an empty string when none is installed. The list request carries an empty
// vmx, and no vmrun run is recorded either way.
TEST_F(VmrunTest, SharedPathHandsRequestsOverAndRunsNothing) {
  const std::string vmx = "/vms/shared.vmx";
  struct Case {
    std::function<std::string()> run;
    Lines request;
  } cases[] = {
      {[] { return Tvmrun::ListRunningVirtualMachines(true); },
       {"", "3", "List running VMs request"}},
      {[&] { return Tvmrun::ListVirtualMachineSnapshots(vmx, true); },
       {vmx, "4", "List VM snapshots request"}},
      {[&] { return Tvmrun::startVirtualMachine(vmx, true, true); },
       {vmx, "6", "Starting vm request"}},
      {[&] { return Tvmrun::suspendVirtualMachine(vmx, true, true); },
       {vmx, "7", "Suspending vm request"}},
      {[&] { return Tvmrun::shutdownVirtualMachine(vmx, true, false); },
       {vmx, "8", "Shutdown vm request"}},
      {[&] { return Tvmrun::createVirtualMachineSnapshot(vmx, true); },
       {vmx, "1", "Creating snapshot request"}},
      {[&] { return Tvmrun::deleteVirtualMachineSnapshot(vmx, true); },
       {vmx, "2", "Deleting snapshot request"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), "") << "no exchange installed";
  RecordingExchange exchange;
  exchange.answer = "answer";
  SetSharedVmrunRequests(&exchange);
  for (const auto& c : cases) {
    exchange.requests.clear();
    EXPECT_EQ(c.run(), "answer");
    EXPECT_EQ(exchange.requests, std::vector<Lines>{c.request});
  }
  // A shared Tools answer is read with the same trimming and case rule as vmrun's, so a blank and
  // Running still mean present.
  exchange.answer = " Running\n";
  EXPECT_TRUE(Tvmrun::hasVirtualMachineToolsInstalled(vmx, true));
  EXPECT_EQ(exchange.requests.back(), (Lines{vmx, "5", "Checking VMware Tools State request"}));
  // The shared list ends without a line feed, so no empty log line follows the path.
  exchange.answer = "Total running VMs: 1\n" + vmx;
  EXPECT_TRUE(Tvmrun::CheckVmIsRunning(vmx, true));
  EXPECT_EQ(TakeLog(),
            (Lines{"Total running VMs: 1", vmx, "Check if VM is running " + vmx + " True"}));
  EXPECT_TRUE(TakeCalls().empty());
}

}  // namespace
