/*
 * Simulates vmrun and its sibling programs against a state folder named by VMSIM_STATE. Main
 * appends every call to calls.log; only vmrun then goes on to Vmrun, which parses the options and
 * the verb. Vmrun loads State (the running, start_failures and snapshots files) under StateLock,
 * changes it and saves it back, with each file replaced by rename. Settings take vmsim.* keys from
 * the machine's .vmx before the folder's settings file. Before a verb acts, Injected can hang,
 * force an exit code or print garbage.
 */
#include "vmsim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace vmsim {
namespace {

constexpr int kErrorCode = 255;  // what VMware's vmrun gives for every failure

// Only ASCII letters change; other bytes, including those above 127, are copied as they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strips every byte up to 32 (space and control characters) from both ends, so " \tKey \r" gives
// "Key"; the unsigned cast keeps bytes above 127.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

}  // namespace

// A real tab or newline becomes two characters and a backslash becomes two backslashes, so an
// escaped field never holds a raw tab and SplitFields can cut lines at tabs.
std::string EscapeField(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// An unknown escape keeps its character, so two backslashes give one; a lone backslash at the end
// is kept.
static std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Always yields at least one field: "" gives one empty field, and "a" followed by a tab gives "a"
// and "".
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> f;
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    f.push_back(Unescape(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos)));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  return f;
}

namespace {

// A missing or unreadable file reads as an empty string, so Load and ReadKeys treat an absent file
// as having no lines.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes the CR of CRLF endings and skips blank lines, so a state file holding only newlines has
// no records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Replaces the file by rename so a reader (or a killed writer) never leaves half a state.
bool WriteReplace(const fs::path& p, const std::string& data) {
  // The temporary file sits next to the target so the rename stays on one filesystem; if the
  // rename fails, false is returned and the .vmsim-tmp file stays.
  fs::path tmp = p;
  tmp += ".vmsim-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

// .vmx keys, lower-cased, values without their quotes.
using Keys = std::map<std::string, std::string>;

// Lines without '=' and keys starting with '#' are skipped, and a later duplicate overwrites an
// earlier one; e.g. Vmsim.Hang = "start" gives key vmsim.hang with value start.
Keys ReadKeys(const fs::path& p) {
  Keys keys;
  for (const std::string& line : Lines(ReadWhole(p))) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    // Quotes are removed only when both ends have one; a value of a single '"' is kept as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (!key.empty() && key[0] != '#') keys[key] = value;
  }
  return keys;
}

}  // namespace

// Copies each line with its own ending and rewrites only the first line whose key matches. The new
// line uses CRLF if the file has any CRLF, and the key keeps the caller's casing. A missing file
// reads as empty, so it is created with just this line.
bool SetVmxKey(const std::string& vmx, const std::string& key, const std::string& value) {
  std::string text = ReadWhole(vmx);
  std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out;
  bool done = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
    pos = end == std::string::npos ? text.size() : end + 1;
    size_t eq = line.find('=');
    if (!done && eq != std::string::npos && Lower(Trim(line.substr(0, eq))) == Lower(key)) {
      out += key + " = \"" + value + "\"" + nl;
      done = true;
    } else {
      out += line;
    }
  }
  if (!done) {
    // A last line without a newline gets one, so the added key starts on its own line.
    if (!out.empty() && out.back() != '\n') out += nl;
    out += key + " = \"" + value + "\"" + nl;
  }
  return WriteReplace(vmx, out);
}

namespace {

// A machine's settings: its own vmsim.* keys, then the state folder's "settings" file.
struct Settings {
  Keys machine, global;
  // A machine key is found even when its value is empty, so it then hides the global key and "" is
  // returned.
  std::string Get(const std::string& key) const {
    std::string k = Lower(key);
    if (auto it = machine.find(k); it != machine.end()) return it->second;
    if (auto it = global.find(k); it != global.end()) return it->second;
    return "";
  }
  // A flag whose value is a list of verbs ("start,suspend") or TRUE/all/* for every verb.
  bool VerbListed(const std::string& key, const std::string& verb) const {
    // E.g. "Start, suspend" lowercases to "start, suspend". Commas, spaces and semicolons split
    // items, empty items are skipped, and the verb is compared lowercased.
    std::string v = Lower(Get(key));
    if (v == "true" || v == "all" || v == "*" || v == "yes" || v == "1") return true;
    std::string item;
    for (char c : v + ",") {
      if (c == ',' || c == ' ' || c == ';') {
        if (!item.empty() && item == Lower(verb)) return true;
        item.clear();
      } else {
        item += c;
      }
    }
    return false;
  }
};

// Exclusive lock on the state folder for the whole read-modify-write of one run.
class StateLock {
 public:
  // If the lock file can't be opened, no lock is held and the run goes on without one; flock is
  // retried only when a signal interrupts it.
  explicit StateLock(const fs::path& dir) {
    fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

struct State {
  fs::path dir;
  std::vector<std::pair<std::string, std::string>> running;  // vmx, "gui"/"nogui"
  std::map<std::string, int> start_failures;                 // vmx -> failed starts so far
  std::vector<std::pair<std::string, std::string>> snapshots;  // vmx, name

  // Load appends to the vectors, so it is called once on a fresh State. Running lines are mode
  // then vmx, start_failures lines are count then vmx, and snapshot lines are vmx then name. Lines
  // with fewer than two fields are dropped.
  void Load() {
    for (const auto& line : Lines(ReadWhole(dir / "running"))) {
      auto f = SplitFields(line);
      if (f.size() >= 2) running.emplace_back(f[1], f[0]);
    }
    for (const auto& line : Lines(ReadWhole(dir / "start_failures"))) {
      auto f = SplitFields(line);
      if (f.size() >= 2) start_failures[f[1]] = std::atoi(f[0].c_str());
    }
    for (const auto& line : Lines(ReadWhole(dir / "snapshots"))) {
      auto f = SplitFields(line);
      if (f.size() >= 2) snapshots.emplace_back(f[0], f[1]);
    }
  }
  // Writes all three files even when nothing changed, and ignores write failures; callers hold the
  // StateLock so no other run reads between the three renames.
  void Save() const {
    std::string r, s, n;
    for (const auto& [vmx, mode] : running) r += mode + "\t" + EscapeField(vmx) + "\n";
    for (const auto& [vmx, count] : start_failures) s += std::to_string(count) + "\t" + EscapeField(vmx) + "\n";
    for (const auto& [vmx, name] : snapshots) n += EscapeField(vmx) + "\t" + EscapeField(name) + "\n";
    WriteReplace(dir / "running", r);
    WriteReplace(dir / "start_failures", s);
    WriteReplace(dir / "snapshots", n);
  }
  // One machine is one .vmx file, as VMware tells it: a path spelled otherwise (a folder reached
  // through a link) names the same running machine.
  auto Find(const std::string& vmx) {
    // An exact spelling wins. fs::equivalent reports an error when either path doesn't exist, so
    // an entry whose file is gone matches only by exact string.
    auto it =
        std::find_if(running.begin(), running.end(), [&](const auto& e) { return e.first == vmx; });
    if (it != running.end()) return it;
    return std::find_if(running.begin(), running.end(), [&](const auto& e) {
      std::error_code ec;
      return fs::equivalent(e.first, vmx, ec) && !ec;
    });
  }
  bool IsRunning(const std::string& vmx) { return Find(vmx) != running.end(); }
};

// The state lock is held for the append and released when it is destroyed after close; a short
// write silently loses the rest of the line.
void AppendCall(const fs::path& dir, const std::string& line) {
  StateLock lock(dir);
  int fd = ::open((dir / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string data = line + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  (void)n;
  ::close(fd);
}

// Errors go to standard output with an "Error: " prefix, not to standard error.
int Fail(const std::string& message) {
  std::cout << "Error: " << message << "\n";
  return kErrorCode;
}

const char kGarbage[] =
    "\xff\xfe\x01 vmsim garbage \x80\x81\xc3(\r\n"
    "?? 0x7f \x1b[31m not a path \x1b[0m\r\r\n"
    "\xe2\x82 truncated multibyte\n"
    "################################################################\n";

// Defaults to an hour. A fraction such as "0.5" is allowed, and text atof can't read gives 0, so
// there is no sleep.
void Hang(const Settings& settings) {
  double seconds = 3600;
  std::string v = settings.Get("vmsim.hangSeconds");
  if (!v.empty()) seconds = std::atof(v.c_str());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Settings that act before the verb: hang, chosen exit code, garbage. Empty: go on.
std::optional<int> Injected(const Settings& settings, const std::string& verb) {
  // Hang first, then the exit code, then garbage, so a hang can still end in a forced code. A code
  // of "0", or text atoi reads as 0, returns 0 silently and the verb never runs.
  if (settings.VerbListed("vmsim.hang", verb)) Hang(settings);
  std::string code = settings.Get("vmsim.exitCode." + verb);
  if (!code.empty()) {
    int c = std::atoi(code.c_str());
    if (c != 0) std::cout << "Error: Simulated failure of " << verb << " (exit code " << c << ")\n";
    return c;
  }
  if (settings.VerbListed("vmsim.garbage", verb)) {
    // sizeof minus one leaves out the array's closing NUL.
    std::cout.write(kGarbage, sizeof(kGarbage) - 1);
    return 0;
  }
  return std::nullopt;
}

void RemoveLockFolder(const std::string& vmx) {
  std::error_code ec;
  fs::remove_all(vmx + ".lck", ec);
}

int Vmrun(const fs::path& state_dir, std::vector<std::string> args) {
  // Options before the verb: -T host type, and the guest/password options VMware also takes.
  size_t i = 0;
  // Each option takes one value, so i steps by two; for "-T ws list" the verb is at index 2. An
  // empty argument ends the scan and then fails as an unrecognized command.
  while (i < args.size() && !args[i].empty() && args[i][0] == '-') {
    std::string opt = Lower(args[i]);
    if (i + 1 >= args.size()) return Fail("Invalid argument: " + args[i]);
    if (opt == "-t") {
      std::string host = Lower(args[i + 1]);
      if (host != "ws" && host != "player") return Fail("Unsupported host type: " + args[i + 1]);
    } else if (opt != "-gu" && opt != "-gp" && opt != "-vp" && opt != "-h" && opt != "-u" && opt != "-p") {
      return Fail("Unrecognized option: " + args[i]);
    }
    i += 2;
  }
  if (i >= args.size()) {
    std::cout << "vmrun (simulated): vmrun [-T ws|player] COMMAND [PARAMETERS]\n";
    return kErrorCode;
  }
  const std::string verb = Lower(args[i]);
  std::vector<std::string> p(args.begin() + static_cast<long>(i) + 1, args.end());

  Settings settings;
  settings.global = ReadKeys(state_dir / "settings");

  // list names no machine, so only the folder's settings apply; any extra arguments are ignored.
  if (verb == "list") {
    if (auto r = Injected(settings, verb)) return *r;
    StateLock lock(state_dir);
    State st;
    st.dir = state_dir;
    st.Load();
    // A list that answers and still fails: a header that lies about the count, an exit code
    // or a signal after the whole answer.
    std::string count = settings.Get("vmsim.listHeaderCount");
    // E.g. vmsim.listHeaderCount "5" with two machines running prints a count of 5 followed by two
    // paths.
    if (count.empty()) count = std::to_string(st.running.size());
    std::cout << "Total running VMs: " << count << "\n";
    for (const auto& e : st.running) std::cout << e.first << "\n";
    std::cout.flush();
    // Raised only after the flush, so the reader already has the whole answer; if the signal
    // doesn't end the process, the exit code setting still applies.
    if (std::string sig = settings.Get("vmsim.listSignal"); !sig.empty())
      std::raise(std::atoi(sig.c_str()));
    if (std::string code = settings.Get("vmsim.listExitCode"); !code.empty())
      return std::atoi(code.c_str());
    return 0;
  }

  static const char* kMachineVerbs[] = {"start",          "stop",     "suspend",        "checktoolsstate",
                                        "listsnapshots", "snapshot", "reverttosnapshot", "deletesnapshot"};
  if (std::find(std::begin(kMachineVerbs), std::end(kMachineVerbs), verb) == std::end(kMachineVerbs))
    return Fail("Unrecognized command: " + args[i]);
  if (p.empty()) return Fail("Invalid number of arguments for " + args[i]);
  const std::string vmx = p[0];
  std::error_code fec;
  // Machine keys are read before Injected so per-machine hangs and codes apply; with no file, only
  // global settings count.
  if (fs::is_regular_file(vmx, fec)) settings.machine = ReadKeys(vmx);

  if (auto r = Injected(settings, verb)) return *r;
  // Looked at after a hang: the machine's folder may have gone meanwhile.
  if (!fs::is_regular_file(vmx, fec))
    return Fail("Cannot open VM: " + vmx + ", The virtual machine cannot be found");

  // The lock is taken only after Injected, so a simulated hang never blocks other runs.
  StateLock lock(state_dir);
  State st;
    st.dir = state_dir;
  st.Load();
  const std::string mode = p.size() > 1 ? Lower(p[1]) : "";

  if (verb == "start") {
    if (!mode.empty() && mode != "gui" && mode != "nogui") return Fail("Invalid argument: " + p[1]);
    const std::string run_mode = mode.empty() ? "gui" : mode;
    // With vmsim.startFailures 2, the first start fails as "1 of 2", the second as "2 of 2", and
    // the third goes on. The count is kept per exact vmx string and never reset. operator[] adds a
    // zero entry that the next Save writes out.
    int fails = std::atoi(settings.Get("vmsim.startFailures").c_str());
    int& done = st.start_failures[vmx];
    if (done < fails) {
      ++done;
      st.Save();
      return Fail("The virtual machine could not be started (simulated failure " + std::to_string(done) + " of " +
                  std::to_string(fails) + ")");
    }
    // Running already, under this spelling or another: no second machine on the same files.
    if (auto it = st.Find(vmx); it != st.running.end()) {
      // A nogui start on a machine in gui mode leaves it in gui mode.
      if (run_mode == "gui") it->second = "gui";  // a window opens on the running machine
      st.Save();
      return 0;
    }
    std::error_code ec;
    fs::create_directories(vmx + ".lck", ec);
    // The lock file is named after this process id; failures to create it are ignored.
    std::ofstream(fs::path(vmx + ".lck") / ("M" + std::to_string(::getpid()) + ".lck")) << "vmsim\n";
    // A start resumes a suspended machine and drops its checkpoint, as VMware does.
    Keys keys = ReadKeys(vmx);
    // The checkpoint value is a file name relative to the .vmx folder; that file is deleted and
    // the key set to empty.
    if (auto it = keys.find("checkpoint.vmstate"); it != keys.end() && !it->second.empty()) {
      fs::remove(fs::path(vmx).parent_path() / it->second, ec);
      SetVmxKey(vmx, "checkpoint.vmState", "");
    }
    st.running.emplace_back(vmx, run_mode);
    st.Save();
    return 0;
  }

  if (verb == "stop" || verb == "suspend") {
    if (!mode.empty() && mode != "hard" && mode != "soft") return Fail("Invalid argument: " + p[1]);
    auto it = st.Find(vmx);
    if (it == st.running.end()) return Fail("The virtual machine is not powered on: " + vmx);
    // With staysRunning the verb reports success but changes nothing, and the machine stays
    // listed.
    if (settings.VerbListed("vmsim.staysRunning", verb)) return 0;
    // A suspend whose state can't be written leaves the machine running, as VMware does.
    bool written = true;
    if (verb == "suspend") {
      // E.g. /vms/a/a.vmx gets /vms/a/a.vmss and checkpoint.vmState "a.vmss", which a later start
      // deletes.
      std::string vmss = fs::path(vmx).stem().string() + ".vmss";
      std::ofstream state(fs::path(vmx).parent_path() / vmss);
      written = static_cast<bool>(state << "vmsim suspended state\n") &&
                static_cast<bool>(state.flush()) && SetVmxKey(vmx, "checkpoint.vmState", vmss);
    } else {
      // A stop discards any checkpoint so the next start boots fresh.
      Keys keys = ReadKeys(vmx);
      if (auto k = keys.find("checkpoint.vmstate"); k != keys.end() && !k->second.empty())
        written = SetVmxKey(vmx, "checkpoint.vmState", "");
    }
    if (!written) return Fail("Cannot write the state of " + vmx);
    // Erased only after the state was written, so a failed suspend leaves the machine in the
    // running list.
    st.running.erase(it);
    if (!settings.VerbListed("vmsim.keepLockFolder", verb)) RemoveLockFolder(vmx);
    st.Save();
    return 0;
  }

  if (verb == "checktoolsstate") {
    std::string answer = settings.Get("vmsim.toolsState");
    // vmsim.toolsState overrides the answer whether or not the machine runs.
    if (answer.empty()) answer = st.IsRunning(vmx) ? "running" : "unknown";
    std::cout << answer << "\n";
    return 0;
  }

  if (verb == "listsnapshots") {
    std::vector<std::string> names;
    // Matched by exact string, unlike Find, so another spelling of the path lists no snapshots.
    for (const auto& [m, name] : st.snapshots)
      if (m == vmx) names.push_back(name);
    std::cout << "Total snapshots: " << names.size() << "\n";
    for (const auto& n : names) std::cout << n << "\n";
    return 0;
  }

  // snapshot, revertToSnapshot, deleteSnapshot: all name a snapshot.
  if (p.size() < 2) return Fail("Invalid number of arguments for " + args[i]);
  const std::string name = p[1];
  if (verb == "snapshot") {
    // Duplicate names are kept; delete and revert use the first match.
    st.snapshots.emplace_back(vmx, name);
    st.Save();
    return 0;
  }
  auto snap = std::find_if(st.snapshots.begin(), st.snapshots.end(),
                           [&](const auto& e) { return e.first == vmx && e.second == name; });
  if (snap == st.snapshots.end()) return Fail("Invalid snapshot name '" + name + "'");
  if (verb == "deletesnapshot") {
    st.snapshots.erase(snap);
    st.Save();
  }
  return 0;  // revertToSnapshot: nothing else to change in the simulated state
}

}  // namespace

// E.g. "vmrun" with "start" and "a b" gives vmrun, start and "a b" joined by real tabs, with
// spaces left as they are.
std::string FormatCall(const std::string& program, const std::vector<std::string>& args) {
  std::string line = EscapeField(program);
  for (const auto& a : args) line += "\t" + EscapeField(a);
  return line;
}

// Programs other than vmrun only log the call and return 0, and without VMSIM_STATE they do
// nothing at all. A call is logged before it runs, so failing vmrun calls appear in calls.log too.
int Main(const std::string& program, const std::vector<std::string>& args) {
  const char* state = std::getenv("VMSIM_STATE");
  if (state == nullptr || *state == '\0') {
    if (program != "vmrun") return 0;
    return Fail("VMSIM_STATE is not set");
  }
  fs::path dir(state);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir)) return program == "vmrun" ? Fail("State folder not usable: " + dir.string()) : 0;
  AppendCall(dir, FormatCall(program, args));
  if (program != "vmrun") return 0;
  int code;
  try {
    code = Vmrun(dir, args);
  } catch (const std::exception& e) {
    // Any std::exception from the simulation becomes an ordinary vmrun failure with code 255.
    code = Fail(std::string("Simulator failure: ") + e.what());
  }
  std::cout.flush();
  return code;
}

}  // namespace vmsim
