/*
 * Builds a simulated VMware install for tests and reads the simulator's state folder back. The
 * constructor points VMSIM_STATE at <root>/vmsim-state, picks the install folder (the built
 * simulator folder, or a folder of symlinks for Player) and writes the sysroot's etc/vmware/config
 * with that folder as bindir. The simulated programs and these helpers then share state only
 * through files: SetRunning appends to "running", which Running, RunMode, IsRunning and PowerState
 * parse, Calls reads "calls.log", and Run executes a program with its output captured through a
 * pipe. Fields are split and escaped with vmsim::SplitFields and vmsim::EscapeField.
 */
#include "support/vmsim_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "support/sandbox.h"
#include "vmsim.h"

namespace fs = std::filesystem;

namespace tolbrin::test {

namespace {

// Blank lines are dropped, so a trailing newline or an empty line never reaches SplitFields as an
// empty record.
std::vector<std::string> StateLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(Sandbox::ReadFile(p.string()));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Parent folders are created first, so a machine or state folder that does not exist yet can be
// written into; without `append` the file is replaced.
void WriteText(const fs::path& p, const std::string& text, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

}  // namespace

std::string VmsimCall::Text() const {
  std::string t = program;
  for (const auto& a : args) t += " " + a;
  return t;
}

VmSim::VmSim(const fs::path& root, Install install) : root_(root) {
  state_dir_ = (root_ / "vmsim-state").string();
  fs::create_directories(state_dir_);
  // The last argument 1 overwrites any earlier value, so the last VmSim built in a process decides
  // which state folder the simulated programs use.
  setenv("VMSIM_STATE", state_dir_.c_str(), 1);
  std::string built = TOLBRIN_VMSIM_DIR;
  if (install == Install::Workstation) {
    install_dir_ = built + "/";
  } else {
    fs::path dir = root_ / "vmware-player";
    fs::create_directories(dir);
    // Player gets no "vmware" link. The error code swallows a failed link, as when a second VmSim
    // is built on the same root and the links already exist.
    for (const char* prog : {"vmrun", "vmplayer", "vmware-kvm"}) {
      std::error_code ec;
      fs::create_symlink(fs::path(built) / prog, dir / prog, ec);
    }
    install_dir_ = dir.string() + "/";
  }
  const char* sysroot = getenv("TOLBRIN_SYSROOT");
  // An unset or empty TOLBRIN_SYSROOT falls back to <root>/sysroot.
  fs::path sys = sysroot && *sysroot ? fs::path(sysroot) : root_ / "sysroot";
  // Drops the trailing '/' of install_dir_: "/r/vmware-player/" is written as bindir =
  // "/r/vmware-player".
  std::string bindir = install_dir_.substr(0, install_dir_.size() - 1);
  WriteText(sys / "etc/vmware/config", "libdir = \"/usr/lib/vmware\"\nbindir = \"" + bindir + "\"\n");
}

std::string VmSim::AddMachine(const std::string& name, const std::string& extra_vmx_lines) const {
  fs::path vmx = root_ / "vms" / name / (name + ".vmx");
  // extra_vmx_lines comes after memsize. Adding the same name again truncates the earlier file.
  WriteText(vmx, ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\ndisplayName = \"" +
                     name + "\"\nguestOS = \"ubuntu-64\"\nmemsize = \"2048\"\n" + extra_vmx_lines);
  return vmx.string();
}

void VmSim::SetVmxKey(const std::string& vmx, const std::string& key, const std::string& value) {
  vmsim::SetVmxKey(vmx, key, value);
}

void VmSim::SetGlobal(const std::string& key, const std::string& value) const {
  fs::path p = fs::path(state_dir_) / "settings";
  // An empty settings file is made first, so vmsim::SetVmxKey always has a file to edit and append
  // to.
  if (!fs::exists(p)) WriteText(p, "");
  vmsim::SetVmxKey(p.string(), key, value);
}

void VmSim::SetRunning(const std::string& vmx, bool gui) const {
  // A listed machine keeps its one line and its mode; without this check a second call would
  // append a duplicate line.
  if (IsRunning(vmx)) return;
  fs::create_directories(vmx + ".lck");
  WriteText(fs::path(vmx + ".lck") / "M0.lck", "vmsim\n");
  WriteText(fs::path(state_dir_) / "running",
            std::string(gui ? "gui" : "nogui") + "\t" + vmsim::EscapeField(vmx) + "\n", true);
}

std::vector<std::string> VmSim::Running() const {
  std::vector<std::string> out;
  for (const auto& line : StateLines(fs::path(state_dir_) / "running")) {
    auto f = vmsim::SplitFields(line);
    // The file's order is start order. Lines with fewer than two fields are skipped.
    if (f.size() >= 2) out.push_back(f[1]);
  }
  return out;
}

bool VmSim::IsRunning(const std::string& vmx) const { return !RunMode(vmx).empty(); }

std::string VmSim::RunMode(const std::string& vmx) const {
  for (const auto& line : StateLines(fs::path(state_dir_) / "running")) {
    auto f = vmsim::SplitFields(line);
    // The first matching line wins. The path is compared as a string, so another spelling of the
    // same file gives "".
    if (f.size() >= 2 && f[1] == vmx) return f[0];
  }
  return "";
}

bool VmSim::HasLockFolder(const std::string& vmx) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(vmx + ".lck", ec));
}

std::string VmSim::Checkpoint(const std::string& vmx) {
  std::istringstream in(Sandbox::ReadFile(vmx));
  std::string line, value;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Trailing blanks are cut from the key and ASCII capitals lowered, so "checkpoint.vmState"
    // matches. The loop does not stop at a match, so the last matching line gives the value.
    key.erase(key.find_last_not_of(" \t") + 1);
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    if (key != "checkpoint.vmstate") continue;
    value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    // Surrounding quotes are stripped: `checkpoint.vmState = "a.vmss"` gives a.vmss.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string VmSim::PowerState(const std::string& vmx) const {
  std::string mode = RunMode(vmx);
  if (mode == "gui") return "running (window)";
  if (mode == "nogui") return "running (background)";
  // A machine that is not running counts as suspended exactly when it has a checkpoint.
  return Checkpoint(vmx).empty() ? "powered off" : "suspended";
}

std::vector<VmsimCall> VmSim::Calls() const {
  std::vector<VmsimCall> calls;
  for (const auto& line : StateLines(fs::path(state_dir_) / "calls.log")) {
    auto f = vmsim::SplitFields(line);
    VmsimCall c;
    c.program = f[0];
    c.args.assign(f.begin() + 1, f.end());
    calls.push_back(std::move(c));
  }
  return calls;
}

std::vector<std::string> VmSim::CallTexts(const std::string& program) const {
  std::vector<std::string> out;
  for (const auto& c : Calls())
    if (program.empty() || c.program == program) out.push_back(c.Text());
  return out;
}

void VmSim::ClearCalls() const {
  std::error_code ec;
  // The error code makes a missing log no error.
  fs::remove(fs::path(state_dir_) / "calls.log", ec);
}

VmSim::RunResult VmSim::Run(const std::string& program, const std::vector<std::string>& args) const {
  std::string path = install_dir_ + program;
  // Falls back to the built folder, e.g. for "vmware" under a Player install, which has no link
  // for it.
  if (!fs::exists(path)) path = std::string(TOLBRIN_VMSIM_DIR) + "/" + program;
  int fds[2];
  RunResult r;
  // Without a pipe the result keeps exit_code -1 and empty output.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Standard output and error both go to the pipe. The pipe's own descriptors are close-on-exec,
    // so only 0, 1 and 2 stay open in the program.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(path.c_str(), argv.data());
    // 127 reports a failed exec.
    _exit(127);
  }
  // The parent must drop its write end, or read would never see end of file.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  // Output is read to the end before waiting, so a program that fills the pipe is never stuck
  // while the parent waits. EINTR retries the read.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus the signal: SIGKILL (9) gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace tolbrin::test
