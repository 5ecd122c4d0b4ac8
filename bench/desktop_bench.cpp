// The main window's speed goals, as ratios of medians over interleaved rounds:
// - UI-thread time of one power-state poll with 100, 1,000 and 10,000 jobs (the poll's start on
//   the UI thread plus the handling of the list's answer there; the "list" run itself runs beside
//   it), against each other;
// - the File menu's opening while a "list" run hangs, against the same with no list running;
// - the start of Tolbrin (20 jobs) to its main window's first paint on an X server (Xvfb),
//   against an empty QMainWindow and against a QMainWindow with one text label and a table of
//   20 rows (what any window with this content pays), built with the same Qt and started the
//   same way: the same environment, the same pause before each start, in a shuffled order.
// Run by hand: cmake --preset bench && cmake --build --preset bench &&
// build/bench/bin/desktop_bench (rounds: first argument, default 21).
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/startup_globals.h"
#include "core/vmrun.h"
#include "desktop/main_window.h"
#include "platform/process_runner.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using Clock = std::chrono::steady_clock;

namespace {

std::string g_root;  // the sandbox
const int kSizes[] = {100, 1000, 10000};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Vmx(int i) {
  const std::string name = "Machine " + std::to_string(i);
  return g_root + "vms/" + name + "/" + name + ".vmx";
}

// Machines 1..10,000; per size a job list of the first N and a simulator state in which every
// second of them runs; a system of 20 jobs for the start.
void SetUpSandbox() {
  std::string tmpl = (fs::temp_directory_path() / "tolbrin-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_root = tmpl + "/";
  setenv("HOME", (g_root + "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (g_root + "home/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (g_root + "home/.config").c_str(), 1);
  setenv("TOLBRIN_SYSROOT", (g_root + "sysroot").c_str(), 1);
  setenv("TMPDIR", (g_root + "tmp").c_str(), 1);
  fs::create_directories(g_root + "tmp");
  Write(g_root + "sysroot/etc/vmware/config", "bindir = \"" TOLBRIN_VMSIM_DIR "/\"\n");
  for (int i = 1; i <= 10000; ++i) {
    Write(Vmx(i),
          ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nvirtualHW.version = \"19\"\ndisplayName "
          "= \"Machine " +
              std::to_string(i) + "\"\nguestOS = \"ubuntu-64\"\nmemsize = \"2048\"\n" +
              std::string(i % 3 == 0 ? "checkpoint.vmState = \"s.vmss\"\n" : ""));
  }
  for (int n : kSizes) {
    std::string jobs = "[jobs]\n", sections, running;
    for (int i = 1; i <= n; ++i) {
      jobs += "job" + std::to_string(i) + "=" + Vmx(i) + "\n";
      sections += "[job" + std::to_string(i) + "]\nIsSelected=true\nRunForeground=false\n";
      if (i % 2 == 0) running += "nogui\t" + Vmx(i) + "\n";
    }
    const std::string data = g_root + "data" + std::to_string(n) + "/";
    Write(data + "vmautorun.ini", jobs + sections);
    fs::copy_file(TOLBRIN_BIN_DIR "/Library/tolbrin.db", data + "tolbrin.db");
    Write(g_root + "state" + std::to_string(n) + "/running", running);
  }
  fs::create_directories(g_root + "statehung");
  Write(g_root + "statehung/settings", "vmsim.hang = \"list\"\n");

  // The start: an installed system on a desktop, so a start pays what a user's does (the
  // service's unit is there, so the switch's check scans the processes; the desktop's settings
  // tool tells the colour scheme).
  std::string jobs = "[jobs]\n", inventory;
  for (int i = 1; i <= 20; ++i) {
    jobs += "job" + std::to_string(i) + "=" + Vmx(i) + "\n";
    inventory += "vmlist" + std::to_string(i) + ".config = \"" + Vmx(i) + "\"\n";
  }
  Write(g_root + "data20/vmautorun.ini", jobs);
  fs::copy_file(TOLBRIN_BIN_DIR "/Library/tolbrin.db", g_root + "data20/tolbrin.db");
  Write(g_root + "data20/generalSettings.ini",
        "[General]\nconfig.version=1.0\nautostart.Enabled=true\n");
  Write(g_root + "home/.vmware/inventory.vmls", inventory);
  Write(g_root + "program/7za", "#!/bin/sh\nexit 0\n");
  fs::permissions(g_root + "program/7za", fs::perms::owner_all);
  const std::string sys = g_root + "sysroot20";
  Write(sys + "/etc/vmware/config", "bindir = \"" TOLBRIN_VMSIM_DIR "/\"\n");
  Write(sys + "/etc/systemd/system/TolbrinSvc.service",
        "[Unit]\nDescription=Tolbrin Service\n\n[Service]\nExecStart=/usr/bin/true\n");
  if (fs::exists("/usr/bin/gsettings")) {
    fs::create_directories(sys + "/usr/bin");
    fs::create_symlink("/usr/bin/gsettings", sys + "/usr/bin/gsettings");
  }
  Write(sys + "/etc/tolbrin/tolbrin.conf", "UserAppSupportPath=" + g_root +
                                               "data20/\nSystemAppPath=" + g_root +
                                               "program/\nSystemAppLogPath=" + g_root + "logs/\n");
}

// Times what the UI thread does for the answers of list runs: the queued calls the runs post
// to the window.
class TimedApp : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (event->type() != QEvent::MetaCall || receiver != watched)
      return QApplication::notify(receiver, event);
    const auto start = Clock::now();
    const bool r = QApplication::notify(receiver, event);
    handled += Clock::now() - start;
    return r;
  }
  QObject* watched = nullptr;
  Clock::duration handled{};
};

TimedApp* App() {
  return static_cast<TimedApp*>(qApp);
}

struct Sized {
  std::unique_ptr<TfrmRODorozaStart> window;
  std::string state;
};
std::map<int, Sized> g_windows;

TfrmRODorozaStart& WindowOf(int n) {
  Sized& s = g_windows[n];
  if (!s.window) {
    UserAppSupportPath = g_root + "data" + std::to_string(n) + "/";
    TAppDB::disconnectSQLDatabase();
    TAppDB::connectToSQLDatabase();
    TZelkSettings::CreateDefaults();
    s.state = g_root + "state" + std::to_string(n);
    setenv("VMSIM_STATE", s.state.c_str(), 1);
    s.window = std::make_unique<TfrmRODorozaStart>();
    s.window->show();
    // The timer's own polls would fall into the measured ones.
    s.window->PowerStatusTimer->stop();
    while (s.window->RunningListPending())
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    s.window->JobGridBox->setCurrentCell(n - 1, 1);
  }
  return *s.window;
}

// One poll to its end; gives the UI thread's part of it and its longest single stretch.
std::pair<double, double> UiTimeOfOnePoll(int n) {
  TfrmRODorozaStart& w = WindowOf(n);
  setenv("VMSIM_STATE", g_windows[n].state.c_str(), 1);
  App()->watched = &w;
  App()->handled = {};
  const auto start = Clock::now();
  w.PowerStatusTimerUpdate();
  const Clock::duration started = Clock::now() - start;
  if (!w.RunningListPending()) std::abort();
  while (w.RunningListPending()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  App()->watched = nullptr;
  return {Ms(started + App()->handled), std::max(Ms(started), Ms(App()->handled))};
}

// From the File menu's popup to its window on the screen, with the events of the loop.
double FileMenuOpenMs(TfrmRODorozaStart& w) {
  QMenu* menu = w.FileMenuItem;
  const auto start = Clock::now();
  menu->popup(w.mapToGlobal(QPoint(0, 24)));
  while (!(menu->isVisible() && menu->windowHandle() && menu->windowHandle()->isExposed()))
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  const double ms = Ms(Clock::now() - start);
  menu->close();
  QApplication::processEvents();
  return ms;
}

// The File menu with a list that never answers, against no list at all.
std::pair<double, double> FileMenuWithHungList() {
  TfrmRODorozaStart& w = WindowOf(100);
  const double idle = FileMenuOpenMs(w);
  setenv("VMSIM_STATE", (g_root + "statehung").c_str(), 1);
  w.PowerStatusTimerUpdate();
  // The list has started (its call is on record) and hangs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!w.RunningListPending()) std::abort();
  const double hung = FileMenuOpenMs(w);
  w.EndRunningList();
  return {hung, idle};
}

// Start to the first paint on the X server: each program makes the file named by
// TOLBRIN_PAINTED once its main window's first paint is handled; the time is taken when the
// file appears. What the program does after that is not counted but is waited for.
double StartToFirstPaint(const std::string& program) {
  const std::string mark = g_root + "painted";
  fs::remove(mark);
  setenv("TOLBRIN_PAINTED", mark.c_str(), 1);
  setenv("TOLBRIN_SYSROOT", (g_root + "sysroot20").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // What the program before left to the X server and the disk (its windows torn down, its
  // files written) is done before the next start, whichever program that is.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  platform::RunResult result;
  std::atomic<bool> ended{false};
  const auto start = Clock::now();
  std::thread runner([&] {
    platform::RunOptions options;
    options.capture = false;
    options.timeout = std::chrono::seconds(60);
    result = platform::RunAndWait(program, {}, options);
    ended = true;
  });
  std::error_code ec;
  while (!fs::exists(mark, ec) && !ended)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto painted = Clock::now();
  runner.join();
  unsetenv("TOLBRIN_PAINTED");
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TOLBRIN_SYSROOT", (g_root + "sysroot").c_str(), 1);
  if (!result.started || result.exit_code != 0 || !fs::exists(mark)) {
    std::fprintf(stderr, "%s failed (exit %d)\n", program.c_str(), result.exit_code);
    std::abort();
  }
  return Ms(painted - start);
}

// An X server of our own unless one is given in TOLBRIN_BENCH_DISPLAY.
struct XServer {
  int pid = 0;
  std::string display;
  XServer() {
    display = qEnvironmentVariable("TOLBRIN_BENCH_DISPLAY").toStdString();
    if (!display.empty()) return;
    display = ":87";
    auto r = platform::RunDetached("/usr/bin/Xvfb",
                                   {display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!r.started) {
      std::fprintf(stderr, "Xvfb did not start\n");
      std::abort();
    }
    pid = r.pid;
    for (int i = 0; i < 500 && !fs::exists("/tmp/.X11-unix/X87"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~XServer() {
    if (pid > 0) platform::RunAndWait("/bin/kill", {std::to_string(pid)}, {});
  }
};

struct Stats {
  double median, p25, p75, min, max;
};
Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
  };
  return {at(0.5), at(0.25), at(0.75), v.front(), v.back()};
}
void Print(const char* what, const std::vector<double>& v, const char* unit) {
  const Stats s = Of(v);
  std::printf("  %-58s median %9.3f %s  (p25 %.3f, p75 %.3f, min %.3f, max %.3f; %zu rounds)\n",
              what, s.median, unit, s.p25, s.p75, s.min, s.max, v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(15, std::atoi(argv[1])) : 21;
  SetUpSandbox();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TimedApp app(argc, argv);
  UserAppLogPath = g_root + "guilogs/";
  LogFileName = "TolbrinGUI.log";
  ResourcesPath = TOLBRIN_BIN_DIR "/Resources/";
  VmrunPath = TOLBRIN_VMSIM_DIR "/vmrun";
  std::printf("filling the windows of 100, 1,000 and 10,000 jobs...\n");
  for (int n : kSizes) WindowOf(n);
  XServer x;
  setenv("DISPLAY", x.display.c_str(), 1);

  std::map<int, std::vector<double>> ui, longest;
  std::vector<double> hung, idle, menu_ratio, tolbrin, empty, table, empty_ratio, table_ratio;
  std::mt19937 random(12345);
  std::vector<int> order = {0, 1, 2, 3, 4};
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), random);
    for (int step : order) {
      if (step < 3) {
        auto [total, stretch] = UiTimeOfOnePoll(kSizes[step]);
        ui[kSizes[step]].push_back(total);
        longest[kSizes[step]].push_back(stretch);
      } else if (step == 3) {
        auto [h, i] = FileMenuWithHungList();
        hung.push_back(h);
        idle.push_back(i);
        menu_ratio.push_back(h / i);
      } else {
        // The three programs back to back, in a random order.
        const std::string programs[] = {TOLBRIN_BIN_DIR "/Tolbrin", TOLBRIN_EMPTY_WINDOW,
                                        TOLBRIN_TABLE_WINDOW};
        std::vector<int> starts = {0, 1, 2};
        std::shuffle(starts.begin(), starts.end(), random);
        double ms[3] = {0, 0, 0};
        for (int p : starts) ms[p] = StartToFirstPaint(programs[p]);
        tolbrin.push_back(ms[0]);
        empty.push_back(ms[1]);
        table.push_back(ms[2]);
        empty_ratio.push_back(ms[0] / ms[1]);
        table_ratio.push_back(ms[0] / ms[2]);
      }
    }
  }
  std::vector<double> r1000, r10000;
  for (int i = 0; i < rounds; ++i) {
    r1000.push_back(ui[1000][static_cast<size_t>(i)] / ui[100][static_cast<size_t>(i)]);
    r10000.push_back(ui[10000][static_cast<size_t>(i)] / ui[1000][static_cast<size_t>(i)]);
  }
  std::printf(
      "\nPower-state poll, UI-thread time of one poll (its start and the handling of the list's "
      "answer):\n");
  for (int n : kSizes) Print(("poll with " + std::to_string(n) + " jobs").c_str(), ui[n], "ms");
  Print("longest single UI stretch of a poll with 10,000 jobs", longest[10000], "ms");
  Print("ratio 1,000 / 100 jobs (per round)", r1000, "x ");
  Print("ratio 10,000 / 1,000 jobs (per round)", r10000, "x ");
  std::printf("File menu while a list run hangs:\n");
  Print("open with a hung list", hung, "ms");
  Print("open with no list running", idle, "ms");
  Print("ratio hung / no list (per round)", menu_ratio, "x ");
  std::printf("Start to the main window's first paint on Xvfb (20 jobs):\n");
  Print("Tolbrin", tolbrin, "ms");
  Print("empty QMainWindow", empty, "ms");
  Print("QMainWindow with a text label and a 20-row table", table, "ms");
  Print("ratio Tolbrin / empty (per round)", empty_ratio, "x ");
  Print("ratio Tolbrin / text and table (per round)", table_ratio, "x ");
  std::printf(
      "\nGoals: poll with 100 jobs %.3f ms (at most 5); 1,000/100 %.2fx (at most 12); 10,000/1,000 "
      "%.2fx (at most "
      "12); longest stretch at 10,000 %.1f ms (a click answered within 100); File menu with a hung "
      "list %.1f "
      "ms (within 100); first paint %.2fx the text-and-table window (at most 1.3; ratio of "
      "medians %.2f), %.2fx the empty window (ratio of medians %.2f)\n",
      Of(ui[100]).median, Of(r1000).median, Of(r10000).median, Of(longest[10000]).median,
      Of(hung).median, Of(table_ratio).median, Of(tolbrin).median / Of(table).median,
      Of(empty_ratio).median, Of(tolbrin).median / Of(empty).median);

  g_windows.clear();
  TAppDB::disconnectSQLDatabase();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
