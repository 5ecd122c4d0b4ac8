/*
 * Drives the service host with a recording module to check how control requests flow. Controller
 * queues a code and answers at once whether it is accepted. The module's handlers run only when
 * the service thread calls ProcessRequests, or when Execute returns and RunServiceThread serves
 * whatever is left. A queued stop or shutdown raises StopRequested immediately, and handler
 * exceptions go to the event log and set failure flags. Later tests cover the signal-to-request
 * mapping, the stop deadline built from unit and job time-outs, switch parsing, and unit
 * installation through a fake systemctl.
 */
#include "platform/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/sandbox.h"

namespace tolbrin::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records each handler call; Execute runs a script against the host.
class RecordingModule : public IServiceModule {
 public:
  // Keeps the host so that ServiceStart can register the session handler on it.
  explicit RecordingModule(TServiceHost& host) : host_(host) {}
  // Hands start_answer back through the out parameter; false stops RunServiceThread from going any
  // further. The session handler is registered here unless assign_session_handler is cleared.
  void ServiceStart(bool& started) override {
    calls.push_back("start");
    started = start_answer;
    if (assign_session_handler)
      host_.SetSessionChangeHandler([this](std::uint32_t type, const std::string& id) {
        calls.push_back("session " + std::to_string(type) + " " + id);
      });
  }
  // Records first, then runs the test's script, which usually posts requests and serves them
  // through ProcessRequests.
  void ServiceExecute() override {
    calls.push_back("execute");
    if (execute) execute();
  }
  void ServicePause(bool& paused) override {
    calls.push_back("pause");
    paused = true;
  }
  void ServiceContinue(bool& continued) override {
    calls.push_back("continue");
    continued = true;
  }
  void ServiceStop(bool& stopped) override {
    calls.push_back("stop");
    // Throws before setting stopped, so a failed stop leaves the service running and ends up in
    // the event log.
    if (throw_on_stop) throw std::runtime_error("tag folder gone");
    stopped = stop_answer;
  }
  void ServiceShutdown() override {
    calls.push_back("shutdown");
    if (throw_on_shutdown) throw std::runtime_error("job list unreadable");
  }
  void ServiceAfterInstall() override { calls.push_back("after install"); }
  // Gives no controller; these tests feed codes straight to TServiceHost::Controller.
  TServiceController GetServiceController() override { return nullptr; }

  TServiceHost& host_;
  // Handler names in call order, compared with ElementsAre by the tests.
  std::vector<std::string> calls;
  // The script run inside ServiceExecute; when empty, execute returns at once.
  std::function<void()> execute;
  // False makes RunServiceThread return false after calling only the start handler.
  bool start_answer = true;
  // False keeps the service Running and StopRequested down after a served stop.
  bool stop_answer = true;
  bool throw_on_stop = false;
  bool throw_on_shutdown = false;
  bool assign_session_handler = true;
};

// Fixture wiring one host to one module, capturing the event log and every status change in order.
class ServiceHostTest : public ::testing::Test {
 protected:
  // The module holds a reference to host, so host must be declared before module to be constructed
  // first.
  ServiceHostTest() : host("TolbrinSvc"), module(host) {
    host.SetEventLog([this](const std::string& line) { event_log.push_back(line); });
    host.SetStatusListener([this](ServiceStatus s) { statuses.push_back(s); });
  }
  TServiceHost host;
  RecordingModule module;
  std::vector<std::string> event_log;
  std::vector<ServiceStatus> statuses;
};

TEST_F(ServiceHostTest, AnswersAcceptedCodesAndRefusesOthers) {
  // No service thread runs here, so each answer reflects only whether the code is accepted; 128
  // and 6 both answer kErrorCallNotImplemented.
  EXPECT_EQ(host.Controller(kControlStop), kNoError);
  EXPECT_EQ(host.Controller(kControlShutdown), kNoError);
  EXPECT_EQ(host.Controller(kControlSessionChange, kSessionLock), kNoError);
  EXPECT_EQ(host.Controller(kControlInterrogate), kNoError);
  EXPECT_EQ(host.Controller(128), kErrorCallNotImplemented);
  EXPECT_EQ(host.Controller(6), kErrorCallNotImplemented);  // param change: not accepted
}

// The stop handler runs only at the ProcessRequests call inside execute, and the statuses pass
// StartPending, Running, StopPending, then Stopped.
TEST_F(ServiceHostTest, RequestsWaitUntilTheModuleServesThem) {
  module.execute = [&] {
    host.Controller(kControlStop);
    // Queued, not yet served: the module is busy.
    EXPECT_FALSE(host.Terminated());
    EXPECT_THAT(module.calls, ElementsAre("start", "execute"));
    // Serves the queued stop on this thread; Terminated turns true right after.
    host.ProcessRequests(false);
    EXPECT_TRUE(host.Terminated());
  };
  EXPECT_TRUE(host.RunServiceThread(module));
  EXPECT_THAT(module.calls, ElementsAre("start", "execute", "stop"));
  EXPECT_THAT(statuses, ElementsAre(ServiceStatus::StartPending, ServiceStatus::Running, ServiceStatus::StopPending,
                                    ServiceStatus::Stopped));
}

// Requests still queued when execute returns are served by RunServiceThread in the order posted.
TEST_F(ServiceHostTest, RequestsLeftWhenExecuteReturnsAreServedInOrder) {
  module.execute = [&] {
    host.Controller(kControlSessionChange, kSessionUnlock);
    host.Controller(kControlShutdown);
  };
  // Posted only after RunServiceThread has returned, so the logon never reaches the handler.
  SessionNotification n{"c2"};
  // Runs on the test thread and returns after serving the unlock and then the shutdown.
  host.RunServiceThread(module);
  host.Controller(kControlSessionChange, kSessionLogon, &n);
  EXPECT_THAT(module.calls, ElementsAre("start", "execute", "session 8 ", "shutdown"));
  EXPECT_TRUE(host.Terminated());
}

// When the stop handler answers false, the host stays Running and not terminated. StopRequested,
// raised when the stop was queued, is down again by then.
TEST_F(ServiceHostTest, StopAnsweredNotStoppedKeepsRunning) {
  module.stop_answer = false;
  module.execute = [&] {
    host.Controller(kControlStop);
    host.ProcessRequests(false);
    EXPECT_FALSE(host.Terminated());
    EXPECT_EQ(host.Status(), ServiceStatus::Running);
    EXPECT_FALSE(host.StopRequested().Raised());
  };
  host.RunServiceThread(module);
}

// Long work on the service thread learns of a stop or shutdown the moment it is queued, long
// before the request is served; other requests raise nothing.
TEST_F(ServiceHostTest, StopAndShutdownAreSeenAsSoonAsTheyAreQueued) {
  // Each code gets a fresh host, since a served stop or shutdown terminates it.
  for (std::uint32_t code : {kControlStop, kControlShutdown}) {
    TServiceHost h("TolbrinSvc");
    RecordingModule m(h);
    m.execute = [&] {
      // Pause, continue, session change and interrogate are queued first and must leave
      // StopRequested down.
      h.Controller(kControlPause);
      h.Controller(kControlContinue);
      h.Controller(kControlSessionChange, kSessionLock);
      h.Controller(kControlInterrogate);
      EXPECT_FALSE(h.StopRequested().Raised());
      // Posted from another thread while this one waits, as long work would poll or wait on
      // StopRequested.
      std::thread sender([&] { h.Controller(code); });
      // Returns true well before the 60 s limit while the request is still queued, which is why
      // Terminated stays false below.
      EXPECT_TRUE(h.StopRequested().WaitFor(60000)) << code;
      sender.join();
      EXPECT_FALSE(h.Terminated());
    };
    // The queued stop or shutdown is served only here, after execute returns.
    h.RunServiceThread(m);
    EXPECT_TRUE(h.Terminated()) << code;
  }
}

// A session change served before SetSessionChangeHandler is called is not kept for later. Only the
// logoff posted afterwards reaches the handler, as 'late 6 3'.
TEST_F(ServiceHostTest, SessionEventsBeforeTheHandlerIsAssignedAreDropped) {
  module.assign_session_handler = false;
  module.execute = [&] {
    SessionNotification n{"3"};
    host.Controller(kControlSessionChange, kSessionLock, &n);
    // Served with no handler assigned, so the lock event is dropped.
    host.ProcessRequests(false);
    host.SetSessionChangeHandler([&](std::uint32_t type, const std::string& id) {
      module.calls.push_back("late " + std::to_string(type) + " " + id);
    });
    host.Controller(kControlSessionChange, kSessionLogoff, &n);
    host.ProcessRequests(false);
  };
  host.RunServiceThread(module);
  EXPECT_THAT(module.calls, ElementsAre("start", "execute", "late 6 3"));
}

// A served pause sets Paused and blocks ProcessRequests until the next request arrives. The
// continue posted from the test thread releases it, passing through ContinuePending.
TEST_F(ServiceHostTest, PauseHoldsTheServiceThreadUntilTheNextRequest) {
  std::atomic<bool> served{false};
  module.execute = [&] {
    host.Controller(kControlPause);
    host.ProcessRequests(false);  // blocks while paused
    served = true;
  };
  std::thread service([&] { host.RunServiceThread(module); });
  while (host.Status() != ServiceStatus::Paused) std::this_thread::yield();
  EXPECT_FALSE(served.load());
  host.Controller(kControlContinue);
  service.join();
  EXPECT_TRUE(served.load());
  EXPECT_THAT(module.calls, ElementsAre("start", "execute", "pause", "continue"));
  EXPECT_THAT(statuses, ::testing::Contains(ServiceStatus::ContinuePending));
}

TEST_F(ServiceHostTest, WaitingForRequestsEndsWithTheStop) {
  // ProcessRequests(true) waits for requests and serves them as they come, returning once the stop
  // is served.
  module.execute = [&] { host.ProcessRequests(true); };
  std::thread service([&] { host.RunServiceThread(module); });
  host.Controller(kControlSessionChange, kSessionLock);
  host.Controller(kControlStop);
  service.join();
  EXPECT_THAT(module.calls, ElementsAre("start", "execute", "session 7 ", "stop"));
}

// A throwing stop handler is logged and leaves the host not terminated. A throwing execute is
// logged as well and sets ExecuteFailed, yet RunServiceThread still returns true and the status
// reaches Stopped.
TEST_F(ServiceHostTest, FailuresOfHandlersGoToTheEventLog) {
  module.throw_on_stop = true;
  module.execute = [&] {
    host.Controller(kControlStop);
    host.ProcessRequests(false);
    EXPECT_FALSE(host.Terminated());
    throw std::runtime_error("log folder is a file");
  };
  EXPECT_TRUE(host.RunServiceThread(module));
  EXPECT_TRUE(host.ExecuteFailed());
  EXPECT_THAT(event_log, ElementsAre("Service failed on stop: tag folder gone",
                                     "Service failed on execute: log folder is a file"));
  EXPECT_EQ(host.Status(), ServiceStatus::Stopped);
}

// Requests that come in while the service is busy, after a stop or a shutdown, are dropped
// once that is carried out: a pause would otherwise hold the stopped service for good. A
// shutdown after a stop still runs, so its machines are suspended.
TEST_F(ServiceHostTest, RequestsAfterAStopOrShutdownAreDropped) {
  // posted holds the codes queued in one go inside execute; served holds the handler calls
  // expected after 'start' and 'execute'.
  struct Case {
    std::vector<std::uint32_t> posted;
    std::vector<std::string> served;
  };
  // After a shutdown everything is dropped, even a stop, while after a stop only a shutdown still
  // runs. A pause queued before the stop is served, and since the stop is already waiting it does
  // not hold the thread.
  for (const Case& c : std::vector<Case>{
           {{kControlStop, kControlPause}, {"stop"}},
           {{kControlShutdown, kControlPause}, {"shutdown"}},
           {{kControlStop, kControlPause, kControlContinue}, {"stop"}},
           {{kControlShutdown, kControlSessionChange, kControlStop}, {"shutdown"}},
           {{kControlStop, kControlShutdown, kControlPause}, {"stop", "shutdown"}},
           {{kControlPause, kControlStop, kControlPause}, {"pause", "stop"}},
       }) {
    TServiceHost h("TolbrinSvc");
    h.SetEventLog([](const std::string&) {});
    RecordingModule m(h);
    m.execute = [&] {
      // Session changes carry kSessionLock; every other code takes 0 as its event type.
      for (std::uint32_t code : c.posted) h.Controller(code, code == kControlSessionChange ? kSessionLock : 0);
      h.ProcessRequests(false);
    };
    std::atomic<bool> ended{false};
    std::thread service([&] {
      h.RunServiceThread(m);
      ended = true;
    });
    // Waits up to 5 s (500 × 10 ms) for the run to end; any longer counts as hung.
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool hung = !ended;
    if (hung) h.Controller(kControlContinue);  // let the thread go so the test can end
    service.join();
    EXPECT_FALSE(hung) << "the service thread hung after " << c.served.back();
    // Skips 'start' and 'execute', which every case begins with.
    std::vector<std::string> served(m.calls.begin() + 2, m.calls.end());
    EXPECT_EQ(served, c.served);
    EXPECT_EQ(h.Status(), ServiceStatus::Stopped);
  }
}

// A failed start, execute, stop or shutdown handler makes the program end with an error; a
// failed session-change handler does not.
TEST_F(ServiceHostTest, FailedHandlersAreRemembered) {
  // The shutdown posted in execute is served after it returns. Its throw sets HandlerFailed but
  // not ExecuteFailed, which only a throwing execute sets.
  module.throw_on_shutdown = true;
  module.execute = [&] { host.Controller(kControlShutdown); };
  host.RunServiceThread(module);
  EXPECT_TRUE(host.HandlerFailed());
  EXPECT_FALSE(host.ExecuteFailed());
  EXPECT_THAT(event_log, ElementsAre("Service failed on shutdown: job list unreadable"));

  TServiceHost h("TolbrinSvc");
  h.SetEventLog([](const std::string&) {});
  RecordingModule m(h);
  m.assign_session_handler = false;
  m.execute = [&] {
    // Throws on every session event; the stop queued after it is still served, so the run ends.
    h.SetSessionChangeHandler([](std::uint32_t, const std::string&) { throw std::runtime_error("x"); });
    h.Controller(kControlSessionChange, kSessionLock);
    h.Controller(kControlStop);
  };
  h.RunServiceThread(m);
  EXPECT_FALSE(h.HandlerFailed());
}

// With the start answered false, neither execute nor any request handler runs.
TEST_F(ServiceHostTest, StartNotAnsweredRunsNothing) {
  module.start_answer = false;
  EXPECT_FALSE(host.RunServiceThread(module));
  EXPECT_THAT(module.calls, ElementsAre("start"));
}

// SIGTERM maps to a stop, or to a shutdown when the flag is true. SIGPWR maps to a shutdown,
// SIGUSR1 to a pause and SIGUSR2 to a continue, while SIGHUP gives 0, meaning no request.
TEST(ControlForSignalTest, SignalsAndTheirRequests) {
  EXPECT_EQ(ControlForSignal(SIGTERM, false), kControlStop);
  EXPECT_EQ(ControlForSignal(SIGTERM, true), kControlShutdown);
  EXPECT_EQ(ControlForSignal(SIGPWR, false), kControlShutdown);
  EXPECT_EQ(ControlForSignal(SIGUSR1, false), kControlPause);
  EXPECT_EQ(ControlForSignal(SIGUSR2, true), kControlContinue);
  EXPECT_EQ(ControlForSignal(SIGHUP, true), 0u);
}

// The stop's bound is the tightest of what ends the service: its own stop time-out from the
// SIGTERM, and the job time-out of the shutdown under way from when its job began.
TEST(StopBoundTest, TheTightestOfWhatEndsTheService) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  using Job = TStopLimits::TTargetJob;
  // A base far from the clock's epoch, so that t0 minus an announcement of up to 31 minutes stays
  // representable.
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(100);
  const std::uint64_t infinity = UINT64_MAX;
  // Time-outs are in microseconds: 1800000000 µs is 30 min, 3600000000 µs is 60 min and 90000000
  // µs is 90 s.
  const std::uint64_t min30 = 1800000000, min60 = 3600000000, s90 = 90000000;
  // A shutdown job with a 30-minute time-out and a forcing action, so its time-out bounds the
  // stop.
  const Job poweroff{"poweroff.target", min30, "poweroff-force"};
  struct Case {
    const char* name;
    // The unit's stop time-out in µs; nullopt means unknown, while UINT64_MAX and 0 both mean
    // none.
    std::optional<std::uint64_t> stop;
    std::vector<Job> jobs;
    std::optional<std::chrono::steady_clock::duration> announced;  // before the SIGTERM
    std::optional<std::chrono::steady_clock::duration> ends;       // after the SIGTERM
    // Text naming what set the bound, empty when there is no bound.
    std::string source;
  } cases[] = {
      {"nothing known", std::nullopt, {}, std::nullopt, std::nullopt, ""},
      {"no stop time-out, no job", infinity, {}, std::nullopt, std::nullopt, ""},
      {"zero is none",
       0,
       {{"poweroff.target", 0, "poweroff-force"}},
       std::nullopt,
       std::nullopt,
       ""},
      {"the stop time-out alone",
       s90,
       {},
       std::nullopt,
       seconds(90),
       "the unit's stop time-out of 90 s"},
      {"infinity bounded by the shutdown's job",
       infinity,
       {poweroff},
       std::nullopt,
       minutes(30),
       "poweroff.target's job time-out of 1800 s, counted from the stop"},
      {"a longer stop time-out bounded by the job",
       min60,
       {poweroff},
       std::nullopt,
       minutes(30),
       "poweroff.target's job time-out of 1800 s, counted from the stop"},
      {"a shorter stop time-out wins",
       s90,
       {poweroff},
       std::nullopt,
       seconds(90),
       "the unit's stop time-out of 90 s"},
      {"the job began at the announcement",
       min60,
       {poweroff},
       seconds(70),
       minutes(30) - seconds(70),
       "poweroff.target's job time-out of 1800 s, counted from the shutdown's announcement "
       "70 s before the stop"},
      {"an announcement older than the job time-out was of another shutdown",
       min60,
       {poweroff},
       minutes(31),
       minutes(30),
       "poweroff.target's job time-out of 1800 s, counted from the stop"},
      {"a job time-out whose action is none ends only the job",
       min60,
       {{"reboot.target", min30, "none"}},
       std::nullopt,
       minutes(60),
       "the unit's stop time-out of 3600 s"},
      {"an unknown action counts",
       infinity,
       {{"reboot.target", min30, ""}},
       std::nullopt,
       minutes(30),
       "reboot.target's job time-out of 1800 s, counted from the stop"},
      {"the tightest of two jobs",
       infinity,
       {{"halt.target", infinity, "halt-force"}, {"kexec.target", 600500000, "kexec-force"}},
       std::nullopt,
       std::chrono::milliseconds(600500),
       "kexec.target's job time-out of 600500 ms, counted from the stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStopLimits limits;
    limits.stop_began = t0;
    limits.stop_usec = c.stop;
    limits.jobs = c.jobs;
    // The announcement is placed that long before the stop. For 70 s, the job's 30 minutes count
    // from t0 − 70 s, so the bound ends 28 min 50 s after t0. At 31 min the announcement is older
    // than the job time-out and is ignored, which leaves 30 min.
    if (c.announced) limits.announced = t0 - *c.announced;
    // Picks the earliest end among the unit's stop time-out and each job whose action is not
    // 'none'. The kexec job's 600500000 µs is reported as 600500 ms.
    const TStopBound bound = StopBoundOf(limits);
    ASSERT_EQ(bound.ends.has_value(), c.ends.has_value());
    if (c.ends) {
      // Compared as a duration from t0, so the chosen base cancels out.
      EXPECT_EQ(*bound.ends - t0, *c.ends);
    }
    EXPECT_EQ(bound.source, c.source);
  }
}

// ---------------------------------------------------------------------------------------------
// Install switches.

TEST(ServiceSwitchesTest, PrefixesAndCase) {
  // A switch may start with '/', '-' or '--' in any letter case. A bare word, or a longer word
  // such as /installed, sets nothing.
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent;
  } cases[] = {
      {{"/INSTALL"}, true, false, false},
      {{"-install"}, true, false, false},
      {{"--Install", "/silent"}, true, false, true},
      {{"/UnInstall", "-SILENT"}, false, true, true},
      {{"install"}, false, false, false},
      {{"/installed", "/silently"}, false, false, false},
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    // argv[0] is the program name, as in a real argv, and must not count as a switch.
    std::vector<char*> argv{const_cast<char*>("TolbrinService")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    ServiceSwitches s = ParseServiceSwitches(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(s.install, c.install) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.uninstall, c.uninstall) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.silent, c.silent) << ::testing::PrintToString(c.args);
  }
}

// Sandbox whose sysroot holds a fake systemctl; the unit is read back from
// sysroot/etc/systemd/system.
class ServiceInstallTest : public test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // A fake systemctl that records its arguments, one run a line.
    std::string tool = WriteFile("sysroot/usr/bin/systemctl",
                                 "#!/bin/sh\necho \"$*\" >> \"" + Path("systemctl.log") + "\"\nexit ${FAKE_RC:-0}\n");
    // Made executable so that it can be run as systemctl.
    chmod(tool.c_str(), 0755);
    // A registration that is valid unless a test changes it: an absolute program path and the
    // existing account 'nobody'.
    reg.name = "TolbrinSvc";
    reg.display_name = "Tolbrin Service";
    reg.program_path = "/opt/tolbrin/TolbrinService";
    reg.user = "nobody";
  }
  // Empty when no unit file exists, as after an uninstall.
  std::string Unit() const { return ReadFile(Path("sysroot/etc/systemd/system/TolbrinSvc.service")); }
  ServiceRegistration reg;
};

// The unit runs as the given user with Type=notify, a 30-minute stop time-out and
// KillMode=process. It is ordered after vmware, dbus, the remote mounts and the online network.
TEST_F(ServiceInstallTest, UnitCarriesWhatSystemdNeeds) {
  std::string error;
  ASSERT_TRUE(WriteServiceUnit(reg, error)) << error;
  std::string unit = Unit();
  EXPECT_THAT(unit, HasSubstr("\nDescription=Tolbrin Service\n"));
  EXPECT_THAT(unit, HasSubstr("\nUser=nobody\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/tolbrin/TolbrinService\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nKillMode=process\n"));
  EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(unit, HasSubstr("\nTimeoutStopSec=30min\n"));
  EXPECT_THAT(unit, HasSubstr("\nAfter=vmware.service"));
  EXPECT_THAT(unit, HasSubstr("\nWants=vmware.service"));
  EXPECT_THAT(unit, HasSubstr("\nAfter=dbus.service\n"));
  // Machines on network shares: started after the mounts, saved before they go.
  EXPECT_THAT(unit, HasSubstr("\nAfter=remote-fs.target network-online.target\n"));
  EXPECT_THAT(unit, HasSubstr("\nWants=network-online.target\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));

  // A second description replaces the X-Description line rather than adding another, and it sits
  // right after Description=.
  ASSERT_TRUE(SetServiceDescription("TolbrinSvc", "Manages the start."));
  ASSERT_TRUE(SetServiceDescription("TolbrinSvc", "Manages the start process."));
  unit = Unit();
  EXPECT_THAT(unit, HasSubstr("Description=Tolbrin Service\nX-Description=Manages the start process.\n"));
  EXPECT_EQ(unit.find("X-Description=Manages the start.\n"), std::string::npos);
}

// A path with blanks is put in double quotes, and % is doubled because systemd expands %
// specifiers. Quotes, apostrophes, backslashes, line breaks, tabs, $ and relative paths are
// refused.
TEST_F(ServiceInstallTest, ProgramPathIsQuotedForSystemd) {
  struct Case {
    std::string path;
    std::string exec;  // empty: refused
  } cases[] = {
      {"/opt/my apps/Tolbrin Service", "\"/opt/my apps/Tolbrin Service\""},
      {"/opt/100%/TolbrinService", "\"/opt/100%%/TolbrinService\""},
      {"/opt/a\"b/TolbrinService", ""},
      {"/opt/a'b/TolbrinService", ""},
      {"/opt/a\\b/TolbrinService", ""},
      {"/opt/x\nExecStartPre=/bin/evil", ""},
      {"/opt/tab\there/TolbrinService", ""},
      {"/opt/$HOME/TolbrinService", ""},
      {"relative/TolbrinService", ""},
  };
  for (const auto& c : cases) {
    reg.program_path = c.path;
    std::string error;
    bool ok = WriteServiceUnit(reg, error);
    EXPECT_EQ(ok, !c.exec.empty()) << c.path;
    if (ok) {
      EXPECT_THAT(Unit(), HasSubstr("\nExecStart=" + c.exec + "\n"));
    }
    // Removed so that each case starts without a unit.
    std::filesystem::remove(Path("sysroot/etc/systemd/system/TolbrinSvc.service"));
  }
}

// With no user in the registration, SUDO_USER names the account. A name without a passwd entry
// makes the write fail, and the error names that account.
TEST_F(ServiceInstallTest, UserIsTheAccountBehindSudoAndMustExist) {
  reg.user.clear();
  setenv("SUDO_USER", "nobody", 1);
  std::string error;
  ASSERT_TRUE(WriteServiceUnit(reg, error)) << error;
  EXPECT_THAT(Unit(), HasSubstr("\nUser=nobody\n"));
  setenv("SUDO_USER", "no-such-user-here", 1);
  EXPECT_FALSE(WriteServiceUnit(reg, error));
  EXPECT_THAT(error, HasSubstr("no-such-user-here"));
  unsetenv("SUDO_USER");
}

// Root is refused whether it comes from SUDO_USER or, when running as root with neither SUDO_USER
// nor PKEXEC_UID set, from the current account; no unit is written in either case.
TEST_F(ServiceInstallTest, RootIsNeverTheServiceAccount) {
  std::filesystem::remove(Path("sysroot/etc/systemd/system/TolbrinSvc.service"));
  for (const char* sudo_user : {"root", ""}) {
    reg.user.clear();
    setenv("SUDO_USER", sudo_user, 1);
    unsetenv("PKEXEC_UID");
    std::string error;
    if (geteuid() != 0 && *sudo_user == '\0') continue;  // our own account is no root then
    EXPECT_FALSE(WriteServiceUnit(reg, error)) << sudo_user;
    EXPECT_THAT(error, HasSubstr("Name the user who owns the virtual machines")) << sudo_user;
    EXPECT_TRUE(Unit().empty());
  }
  unsetenv("SUDO_USER");
}

// With no unit file the description is refused, and no file is created.
TEST_F(ServiceInstallTest, DescriptionNeedsAnInstalledUnit) {
  EXPECT_FALSE(SetServiceDescription("TolbrinSvc", "text"));
  EXPECT_FALSE(std::filesystem::exists(Path("sysroot/etc/systemd/system/TolbrinSvc.service")));
}

// Install writes the unit, runs daemon-reload then enable, and calls ServiceAfterInstall.
// Uninstall runs disable then daemon-reload and removes the unit. Both return 0.
TEST_F(ServiceInstallTest, SwitchesInstallAndUninstallThroughSystemctl) {
  TServiceHost host("TolbrinSvc");
  RecordingModule module(host);
  char prog[] = "TolbrinService";
  char install[] = "/INSTALL";
  char silent[] = "/SILENT";
  char uninstall[] = "-uninstall";
  char* inst_argv[] = {prog, install, silent};
  EXPECT_EQ(RunServiceApplication(3, inst_argv, reg, host, module), 0);
  EXPECT_THAT(module.calls, ElementsAre("after install"));
  EXPECT_FALSE(Unit().empty());
  char* uninst_argv[] = {prog, uninstall, silent};
  EXPECT_EQ(RunServiceApplication(3, uninst_argv, reg, host, module), 0);
  EXPECT_TRUE(Unit().empty());
  EXPECT_THAT(test::LogLines(Path("systemctl.log")),
              ElementsAre("daemon-reload", "enable TolbrinSvc.service", "disable TolbrinSvc.service", "daemon-reload"));

  // A failing systemctl is reported, never taken for success.
  setenv("FAKE_RC", "3", 1);
  // A systemctl exiting with 3 makes the install return 1.
  EXPECT_EQ(RunServiceApplication(3, inst_argv, reg, host, module), 1);
  unsetenv("FAKE_RC");
  // Uninstalling what is not installed fails too.
  std::filesystem::remove(Path("sysroot/etc/systemd/system/TolbrinSvc.service"));
  // With the unit already gone, the uninstall returns 1.
  EXPECT_EQ(RunServiceApplication(3, uninst_argv, reg, host, module), 1);
}

}  // namespace
}  // namespace tolbrin::platform
