// A simulated VMware install and state folder for tests (tools/vmsim/README.md tells what the
// simulator does). Use it inside a Sandbox test: it reads TOLBRIN_SYSROOT and sets VMSIM_STATE,
// which the Sandbox restores afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tolbrin::test {

// One run of a simulated program as calls.log records it.
struct VmsimCall {
  std::string program;            // "vmrun", "vmware", "vmplayer" or "vmware-kvm"
  std::vector<std::string> args;  // the arguments after the program
  // Program and arguments joined by single blanks: "vmrun -T ws start /p/a b.vmx nogui".
  std::string Text() const;
};

class VmSim {
 public:
  enum class Install {
    Workstation,  // install folder = the built simulator folder (vmrun, vmware, vmplayer, vmware-kvm)
    Player,       // <root>/vmware-player/ with links to vmrun, vmplayer and vmware-kvm only
  };

  // Sets VMSIM_STATE to <root>/vmsim-state and writes $TOLBRIN_SYSROOT/etc/vmware/config with
  // `bindir = "<install folder>"`.
  explicit VmSim(const std::filesystem::path& root, Install install = Install::Workstation);

  std::string InstallDir() const { return install_dir_; }  // ends with '/'
  std::string VmrunPath() const { return install_dir_ + "vmrun"; }
  std::string StateDir() const { return state_dir_; }

  // Writes <root>/vms/<name>/<name>.vmx (displayName = name, then extra_vmx_lines, e.g.
  // "vmsim.startFailures = \"2\"\n") and returns its absolute path. Blanks and non-ASCII are fine.
  std::string AddMachine(const std::string& name, const std::string& extra_vmx_lines = "") const;
  // Sets one `key = "value"` line of a .vmx in place (appended when missing).
  static void SetVmxKey(const std::string& vmx, const std::string& key, const std::string& value);
  // A vmsim.* key for every machine and for "list" (the state folder's "settings" file); a
  // machine's own key wins. Example: SetGlobal("vmsim.hang", "list").
  void SetGlobal(const std::string& key, const std::string& value) const;

  // Makes the machine run as "vmrun start" would (lock folder included), without a calls.log line.
  void SetRunning(const std::string& vmx, bool gui = false) const;

  std::vector<std::string> Running() const;  // .vmx paths in start order
  bool IsRunning(const std::string& vmx) const;
  std::string RunMode(const std::string& vmx) const;  // "gui", "nogui", or "" when not running
  static bool HasLockFolder(const std::string& vmx);   // <vmx>.lck is a folder
  static std::string Checkpoint(const std::string& vmx);  // checkpoint.vmState value, "" when none
  // "running (window)", "running (background)", "suspended" or "powered off".
  std::string PowerState(const std::string& vmx) const;

  std::vector<VmsimCall> Calls() const;
  // Text() of each call, optionally only those of one program.
  std::vector<std::string> CallTexts(const std::string& program = "") const;
  void ClearCalls() const;

  // Runs a simulated program of the install folder (or of the built folder when the install
  // lacks it), waits, and returns its exit code and its output (standard error merged).
  struct RunResult {
    int exit_code = -1;
    std::string output;
  };
  RunResult Run(const std::string& program, const std::vector<std::string>& args) const;

 private:
  std::filesystem::path root_;
  std::string install_dir_, state_dir_;
};

}  // namespace tolbrin::test
