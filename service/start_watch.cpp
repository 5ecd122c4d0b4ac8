#include "service/start_watch.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/log_writer.h"
#include "core/qst_app.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "platform/service_host.h"
#include "platform/sysroot.h"

namespace tolbrin {

namespace {

void Log(const std::string& text) { LogMessage(text); }

// vmrun's options that take a value, in lower case.
const std::set<std::string> kVmrunValueOptions = {"-t", "-h", "-p", "-u", "-vp", "-gu", "-gp"};

// A process of the owner that is neither this service nor one of its children (the service's
// own vmrun runs).
bool OthersOfOwner(const platform::ProcessEntry& p) {
  const int self = static_cast<int>(platform::CurrentProcessId());
  return p.uid == platform::CurrentUserId() && p.pid != self && p.parent_pid != self;
}

std::string VmrunName() {
  std::string vmrun = std::filesystem::path(VmrunPath).filename().string();
  return vmrun.empty() ? "vmrun" : vmrun;
}

}  // namespace

TVmrunStart ParseVmrunStart(const std::vector<std::string>& args, const std::string& vmrun_name,
                            const std::string& cwd) {
  // vmrun [options] start VMX [gui|nogui], after the interpreter's words when vmrun is a script;
  // options before the verb, some with a value; letter case counts in none.
  const auto named = [&](const std::string& a) {
    const std::string name = std::filesystem::path(a).filename().string();
    return name == "vmrun" || (!vmrun_name.empty() && name == vmrun_name);
  };
  size_t verb = 0;
  for (size_t k = 0; k < args.size(); ++k)
    if (named(args[k])) {
      verb = k;
      break;
    }
  ++verb;
  while (verb < args.size() && !args[verb].empty() && args[verb][0] == '-')
    verb += kVmrunValueOptions.count(LowerCase(args[verb])) ? 2 : 1;
  TVmrunStart parsed;
  if (verb + 1 >= args.size() || !SameTextAscii(args[verb], "start")) return parsed;
  std::string vmx = Tvmrun::NormalizedPath(args[verb + 1]);
  if (vmx.empty()) return parsed;
  parsed.start = true;
  if (vmx[0] != '/') {
    // From the start's own folder; when that can't be read, any machine may be meant.
    if (cwd.empty()) return parsed;
    vmx = (std::filesystem::path(cwd) / vmx).lexically_normal().string();
  }
  parsed.vmx = std::move(vmx);
  return parsed;
}

TStartWatch::TStartWatch(TSeams seams, std::string machines)
    : seams_(std::move(seams)), machines_text_(std::move(machines)), machines_(machines_text_) {}

std::vector<platform::ProcessEntry> TStartWatch::Processes() const {
  return seams_.processes ? seams_.processes() : platform::SnapshotProcesses();
}

int TStartWatch::StartOfJob(const std::vector<platform::ProcessEntry>& all) const {
  const std::string vmrun = VmrunName();
  for (const platform::ProcessEntry& p : all) {
    if (!OthersOfOwner(p) || (p.exe_file != "vmrun" && p.exe_file != vmrun)) continue;
    const std::vector<std::string> args =
        seams_.arguments ? seams_.arguments(p.pid) : platform::ProcessArguments(p.pid);
    const TVmrunStart parsed = ParseVmrunStart(args, vmrun, "");
    if (!parsed.start) continue;
    std::string vmx = parsed.vmx;
    if (vmx.empty()) {
      // Relative: read the folder only for a start.
      const std::string folder =
          seams_.folder ? seams_.folder(p.pid) : platform::ProcessFolder(p.pid);
      vmx = ParseVmrunStart(args, vmrun, folder).vmx;
      if (vmx.empty()) return p.pid;
    }
    if (machines_.Shows(vmx)) return p.pid;
  }
  return 0;
}

int TStartWatch::OwnProcess(const std::vector<platform::ProcessEntry>& all,
                            const std::string& name) const {
  for (const platform::ProcessEntry& p : all)
    if (OthersOfOwner(p) && SameTextAscii(p.exe_file, name)) return p.pid;
  return 0;
}

void TStartWatch::AddStopped(const std::string& vmx, TimePoint when) {
  stopped_.push_back({Tvmrun::NormalizedPath(vmx), when + kStoppedStartGrace});
}

void TStartWatch::SeenRunning(std::string_view normalized) {
  std::erase_if(stopped_, [&](const TStopped& s) { return s.vmx == normalized; });
}

TStartWatch::TUnderWay TStartWatch::Look() {
  TUnderWay found;
  why_.clear();
  platform::TInstanceLock::Result lock;
  if (seams_.launcher_lock) {
    lock = seams_.launcher_lock(why_);
  } else {
    const std::string path = InstanceLockPath("TolbrinLauncher");
    platform::TInstanceLock probe;
    lock = probe.Acquire(path);
    if (lock == platform::TInstanceLock::Result::kHeld) why_ = path + " is locked";
    if (lock == platform::TInstanceLock::Result::kFailed)
      why_ = path + " can't be locked: " + probe.error();
    // The probe lets go at once: a launcher starting now finds the mark before any start.
  }
  const std::vector<platform::ProcessEntry> all = Processes();
  if (lock == platform::TInstanceLock::Result::kHeld) {
    found.kind = TKind::Launcher;
    found.detail = why_;
    return found;
  }
  if (lock == platform::TInstanceLock::Result::kFailed) {
    // A lock that can't be probed tells nothing: the launcher then goes on without it.
    if (!told_unprobeable_)
      Log("Whether the owner's launcher runs can't be told by its lock (" + why_ +
          "): its process is looked for.");
    told_unprobeable_ = true;
    if (const int pid = OwnProcess(all, "TolbrinLauncher" + std::string(platform::kExeSuffix))) {
      found.kind = TKind::Launcher;
      found.pid = pid;
      found.detail = "process " + std::to_string(pid);
      return found;
    }
  }
  // A start the launcher left behind when it was killed, or one of the window's or a user's.
  if (const int pid = StartOfJob(all)) {
    found.kind = TKind::Start;
    found.pid = pid;
    found.detail = "process " + std::to_string(pid);
    return found;
  }
  // Over once the grace has passed, or the pass has waited that long for it (the waits'
  // sleeper may run ahead of the clock).
  // The grace bounds only the waits: such a start stays possible until its machine is seen.
  const TimePoint now = Now();
  const bool waited = TRunTimeout(waited_ms_) >= kStoppedStartGrace;
  for (const TStopped& s : stopped_)
    if (!waited && s.until > now) {
      found.kind = TKind::Stopped;
      found.detail = s.vmx;
      break;
    }
  return found;
}

void TStartWatch::LogAtStart() {
  const TUnderWay now = Look();
  switch (now.kind) {
    case TKind::None:
      break;
    case TKind::Launcher:
      Log("The owner's launcher may be running (" + now.detail +
          "): the pass looks again at its end.");
      break;
    case TKind::Start:
      Log("A vmrun start of a machine of the job list runs (" + now.detail +
          "): the pass looks again at its end.");
      break;
    case TKind::Stopped:
      Log("The start of " + now.detail +
          " was stopped by the service, VMware may still bring it up: the pass looks again at "
          "its end.");
      break;
  }
}

std::string TStartWatch::Wait(ISleeper& sleeper, TRunTimeout bound) {
  // A launcher's vmrun command ends within the power bound; then it sees the mark and ends.
  const long long polls = bound.count() > 0 ? bound.count() / kPollMs + 1 : 0;
  // Alone, a stopped start is looked at again by a list every few seconds.
  constexpr long long kStoppedPolls = 10;
  int start_seen = 0;
  bool launcher_seen = false;
  std::string stopped_seen;
  for (long long n = 0;; ++n) {
    const TUnderWay now = Look();
    if (now.kind == TKind::Start) start_seen = now.pid;
    if (now.kind == TKind::Launcher) launcher_seen = true;
    if (now.kind == TKind::Stopped) stopped_seen = now.detail;
    if (now.kind == TKind::None) {
      // The closing line names what was waited for.
      if (start_seen)
        Log("The vmrun start of a machine of the job list (process " +
            std::to_string(start_seen) + ") has ended.");
      if (!stopped_seen.empty() && !launcher_seen)
        Log("The start of " + stopped_seen +
            " that the service stopped is waited for no longer.");
      else if (!start_seen || launcher_seen)
        Log("The owner's launcher is not running.");
      return {};
    }
    const std::string after = " after " + std::to_string(bound.count()) + " ms";
    if (n >= polls) {
      switch (now.kind) {
        case TKind::Launcher:
          Log("The owner's launcher still runs" + after + " (" + now.detail + ").");
          return "the owner's launcher still runs";
        case TKind::Start:
          Log("A vmrun start of a machine of the job list still runs" + after + " (" +
              now.detail + ").");
          return "a vmrun start of a machine of the job list still runs";
        default:
          told_stopped_ = true;
          Log("The start of " + now.detail + " that the service stopped may still bring it up.");
          return kStoppedText;
      }
    }
    if (now.kind == TKind::Stopped && n > 0 && n % kStoppedPolls == 0) return "";
    sleeper.Sleep(kPollMs);
    waited_ms_ += kPollMs;
  }
}

std::string TStartWatch::StoppedNotSeen() {
  if (stopped_.empty()) return {};
  if (!told_stopped_)
    Log("The start of " + stopped_.front().vmx + " that the service stopped may still bring it up.");
  told_stopped_ = true;
  return kStoppedText;
}

}  // namespace tolbrin
