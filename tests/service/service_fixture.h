// A service installation inside a sandbox: program parameters, data folder with database,
// settings, job list, and the VMware simulator.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_db.h"
#include "core/startup_globals.h"
#include "platform/service_host.h"
#include "service/tolbrin_service_handler.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace tolbrin::test {

// One job for WriteJobs: the machine's vmx path, its IsSelected value (default true) and its
// RunForeground value (default false).
struct JobSpec {
  std::string vmx;
  bool selected = true;
  bool foreground = false;
};

// Tests build on this fixture in a fixed order: SetUp makes the folders and the parameter file,
// the Write helpers or Install fill the data folder, Module builds the host and the service, and
// RunService or Post drive it.
class ServiceFixture : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    sim_ = std::make_unique<VmSim>(root_);
    data_ = Path("data/");
    logs_ = Path("logs/");
    prog_ = Path("prog/");
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(logs_);
    std::filesystem::create_directories(prog_);
    // Path results end in a slash, so file names are appended directly, as in data_ +
    // "tolbrin.db".
    WriteFile("sysroot/etc/tolbrin/tolbrin.conf", "UserAppSupportPath=" + data_ + "\nSystemAppPath=" + prog_ +
                                                       "\nSystemAppLogPath=" + logs_ +
                                                       "\nAppLibraryPath=" + Path("lib/") + "\n");
  }
  void TearDown() override {
    // The database connection is dropped first, then module_ before host_, the host it was built
    // with.
    TAppDB::disconnectSQLDatabase();
    module_.reset();
    host_.reset();
    Sandbox::TearDown();
  }

  // A database of the given version, from the built template.
  void WriteDatabase(int version = 1) {
    // The built template is the version 1 database; an existing copy is overwritten.
    std::filesystem::copy_file(std::string(TOLBRIN_BIN_DIR) + "/Library/tolbrin.db", data_ + "tolbrin.db",
                               std::filesystem::copy_options::overwrite_existing);
    // Any other version edits the copy in place; for example, WriteDatabase(2) runs "UPDATE System
    // SET DatabaseVersion = 2".
    if (version == 1) return;
    sqlite3* db = nullptr;
    sqlite3_open((data_ + "tolbrin.db").c_str(), &db);
    std::string sql = "UPDATE System SET DatabaseVersion = " + std::to_string(version);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // extra_base goes at the end of the [base] section, so it must end with a newline, as
  // "tolbrin.ShutdownNotSuspend=true\n" does.
  void WriteEnvironment(const std::string& extra_base = "") {
    WriteFile("data/tolbrin.ini", "[base]\nhomePath=" + Path("home/") + "\n" + extra_base +
                                      "[vmware]\nworkstation.mainPath=" + sim_->InstallDir() +
                                      "\nworkstation.vmrun=" + sim_->VmrunPath() + "\n");
  }
  void WriteGeneral(bool enabled) {
    WriteFile("data/generalSettings.ini",
              std::string("[General]\nconfig.version=1.0\nautostart.Enabled=") + (enabled ? "true" : "false") + "\n");
  }
  void WriteJobs(const std::vector<JobSpec>& jobs) {
    std::string text = "[jobs]\n";
    // Numbering starts at 1: two jobs give job1= and job2= under [jobs], followed by [job1] and
    // [job2] sections. An empty list writes only "[jobs]".
    for (size_t i = 0; i < jobs.size(); ++i) text += "job" + std::to_string(i + 1) + "=" + jobs[i].vmx + "\n";
    for (size_t i = 0; i < jobs.size(); ++i)
      text += "[job" + std::to_string(i + 1) + "]\nIsSelected=" + (jobs[i].selected ? "true" : "false") +
              "\nRunForeground=" + (jobs[i].foreground ? "true" : "false") + "\n";
    WriteFile("data/vmautorun.ini", text);
  }
  // Everything a service needs to start its pass.
  void Install(const std::vector<JobSpec>& jobs, bool enabled = true) {
    // All four files are written, so a later call to one of the Write helpers replaces just that
    // file.
    WriteDatabase();
    WriteEnvironment();
    WriteGeneral(enabled);
    WriteJobs(jobs);
  }

  // Each call replaces the host and the service. The old module is reset before the new host is
  // assigned, because assigning the host destroys the old one.
  TTolbrinSvc& Module(std::uint32_t pid = 4242) {
    // A service process opens the database once; a new one here starts without a connection.
    TAppDB::disconnectSQLDatabase();
    module_.reset();
    host_ = std::make_unique<platform::TServiceHost>("TolbrinSvc");
    host_->SetEventLog([this](const std::string& line) { event_log_.push_back(line); });
    module_ = std::make_unique<TTolbrinSvc>(*host_, sleeper_, sessions_);
    module_->process_id = [pid] { return pid; };
    // The lambda captures this, so it returns processes_ as it is at each call, not as it was when
    // Module ran.
    module_->process_snapshot = [this] { return processes_; };
    return *module_;
  }
  // Runs the service thread on this thread; `script` runs at each wait with the wait's number.
  bool RunService(std::function<void(int)> script) {
    sleeper_.sleeps.clear();
    sleeper_.on_sleep = std::move(script);
    return host_->RunServiceThread(*module_);
  }
  // event_type is passed on with the code; the session-change tests use it for the session event's
  // type.
  void Post(std::uint32_t code, std::uint32_t event_type = 0) { host_->Controller(code, event_type); }
  // Sets the environment a pass finds after the start-up sequence.
  void PrepareForPass(std::uint32_t pid = 4242) {
    Module(pid);
    DaemonName = "TolbrinService";
    DaemonLogFileName = "TolbrinService.log";
    DaemonLogPath = logs_;
    UserAppSupportPath = data_;
    SystemAppPath = prog_;
    VmrunPath = sim_->VmrunPath();
    module_->FCurrentPID = pid;
  }

  std::vector<std::string> Log() const { return LogLines(logs_ + "TolbrinService.log"); }
  long CountLog(const std::string& line) const {
    auto lines = Log();
    return std::count(lines.begin(), lines.end(), line);
  }
  // Index of the first line equal to `line` at or after `from`, or -1.
  long IndexOf(const std::string& line, long from = 0) const {
    auto lines = Log();
    for (long i = from; i < static_cast<long>(lines.size()); ++i)
      if (lines[i] == line) return i;
    return -1;
  }
  std::string Machine(const std::string& name, const std::string& extra = "") { return sim_->AddMachine(name, extra); }
  // A process of the service's own user, for the fake process list.
  static platform::ProcessEntry Own(int pid, const std::string& name) {
    platform::ProcessEntry e;
    e.pid = pid;
    e.parent_pid = 1;
    e.thread_count = 1;
    e.exe_file = name;
    // The uid is the current user's, which marks the process as the service's own.
    e.uid = platform::CurrentUserId();
    return e;
  }

  // A stub of the logon-session interface that answers from its public fields. OpenWindowStation
  // returns 1000 only for "WinSta0" when winsta0 is set, and SetProcessWindowStation succeeds only
  // when set_error is 0.
  class NoSessions : public platform::ILogonSessions {
   public:
    bool EnumerateLogonSessions(std::vector<platform::LogonSessionData>& out) override {
      out = sessions;
      return true;
    }
    std::vector<std::string> WindowStations() override { return stations; }
    std::optional<long> ProcessWindowStation() override { return process_station; }
    std::optional<long> OpenWindowStation(const std::string& name) override {
      if (name == "WinSta0" && winsta0) return 1000;
      return std::nullopt;
    }
    bool SetProcessWindowStation(long, std::uint32_t& error) override {
      error = set_error;
      return set_error == 0;
    }
    void CloseWindowStation(long) override {}
    bool OpenInputDesktop() override { return input_desktop; }
    std::vector<std::string> Desktops() override { return desktops; }

    std::vector<platform::LogonSessionData> sessions;
    std::vector<std::string> stations;
    std::optional<long> process_station;
    bool winsta0 = false;
    std::uint32_t set_error = 0;
    bool input_desktop = false;
    std::vector<std::string> desktops;
  };

  std::unique_ptr<VmSim> sim_;
  std::string data_, logs_, prog_;
  // The sleeper records each wait's length in sleeps and calls on_sleep with the wait's number.
  FakeSleeper sleeper_;
  NoSessions sessions_;
  std::vector<platform::ProcessEntry> processes_;
  std::vector<std::string> event_log_;
  std::unique_ptr<platform::TServiceHost> host_;
  std::unique_ptr<TTolbrinSvc> module_;
};

}  // namespace tolbrin::test
