// The installation as an administrator meets it: the installed tree, the installer script with a
// fake systemctl under TOLBRIN_SYSROOT, the files that systemd, the desktop and polkit read, and
// the Debian package, checked by lintian and played through install, set-up, removal, upgrade and
// purge by dpkg in a folder of its own (maintainer scripts outside a chroot, under DPKG_ROOT).
#include <gmock/gmock.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "platform/process_runner.h"
#include "platform/run_once.h"
#include "support/install_tree.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tolbrin::platform::RunAndWait;
using tolbrin::platform::RunOptions;
using tolbrin::platform::RunResult;

namespace {

// One installed tree for the whole suite: installing copies every program.
class InstallTest : public tolbrin::test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    dest_ = (fs::temp_directory_path() / ("tolbrin-install-" + std::to_string(getpid()))).string();
    fs::remove_all(dest_);
    install_error_ = tolbrin::test::InstallInto(dest_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(dest_);
    fs::remove_all(dest_ + "-packages");
  }

  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_EQ(install_error_, "");
    app_ = dest_ + tolbrin::test::InstallPrefix() + "/";
    // A fake systemctl that records its arguments, one run a line, keeps the enable link as
    // systemctl does, and fails every run while "systemctl.fail" exists, or the runs of one
    // command while "systemctl.fail-COMMAND" does, printing that file's text as its complaint.
    // It loads the drop-in's owner at daemon-reload and answers what deb-systemd-invoke and
    // set-up ask; "status" prints "systemctl.status". While "systemctl.spawn" exists, a start
    // runs a process as the loaded owner, the service's main process. Each stop notes who owned
    // the data folder at that moment in "systemctl.stop-owner".
    std::string tool = WriteFile("sysroot/usr/bin/systemctl", R"SH(#!/bin/sh
echo "$*" >> "@DIR@/systemctl.log"
verb=""
for a in "$@"; do case "$a" in -*) ;; *) verb="$a"; break ;; esac; done
[ -e "@DIR@/systemctl.fail" ] && exit 1
[ -e "@DIR@/systemctl.fail-$verb" ] && { cat "@DIR@/systemctl.fail-$verb" >&2; exit 1; }
link="@WANTS@/TolbrinSvc.service"
stop() {
  [ -s "@DIR@/systemctl.mainpid" ] && kill -9 "$(cat "@DIR@/systemctl.mainpid")" 2>/dev/null
  rm -f "@DIR@/systemctl.active" "@DIR@/systemctl.mainpid"
}
case "$verb" in
  enable) mkdir -p "@WANTS@" && ln -sfn /lib/systemd/system/TolbrinSvc.service "$link" ;;
  disable) rm -f "$link" ;;
  is-enabled) if [ -L "$link" ]; then echo enabled; else echo disabled; exit 1; fi ;;
  is-active) [ -e "@DIR@/systemctl.active" ] || exit 3 ;;
  daemon-reload)
    sed -n 's/^User=//p' "@DROPIN@" 2>/dev/null | tail -n 1 > "@DIR@/systemctl.loaded" ;;
  stop)
    stat -c %U "@DATA@" >> "@DIR@/systemctl.stop-owner" 2>/dev/null
    stop ;;
  start | restart)
    [ "$verb" = start ] && [ -e "@DIR@/systemctl.active" ] && exit 0
    stop
    touch "@DIR@/systemctl.active"
    user="$(cat "@DIR@/systemctl.loaded" 2>/dev/null)"
    if [ -e "@DIR@/systemctl.spawn" ] && [ -n "$user" ]; then
      uid="$(id -u "$user")"
      setpriv --reuid="$uid" --regid="$(id -g "$user")" --clear-groups \
        sleep 300 < /dev/null > /dev/null 2>&1 &
      echo $! > "@DIR@/systemctl.mainpid"
      # Started once it runs as the user, as systemd's main process does.
      for i in $(seq 500); do
        [ "$(awk '$1 == "Uid:" { print $3 }' "/proc/$!/status")" = "$uid" ] && break
        sleep 0.01
      done
    fi ;;
  status) cat "@DIR@/systemctl.status" 2>/dev/null ;;
  show)
    case "$*" in
      *MainPID*) if [ -s "@DIR@/systemctl.mainpid" ]; then cat "@DIR@/systemctl.mainpid"; else echo 0; fi ;;
      *User*) cat "@DIR@/systemctl.loaded" 2>/dev/null || echo ;;
    esac ;;
esac
exit 0
)SH");
    std::string text = ReadFile(tool);
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"@DIR@", Path("")},
          {"@WANTS@", Sys("/etc/systemd/system/multi-user.target.wants")},
          {"@DROPIN@", DropIn()},
          {"@DATA@", Sys("/var/lib/tolbrin")}})
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    WriteFile("sysroot/usr/bin/systemctl", text);
    chmod(tool.c_str(), 0755);
    // systemd runs the (simulated) system.
    fs::create_directories(Sys("/run/systemd/system"));
    // The owner reaches the configuration and the programs, as on a real system.
    chmod(Path("").c_str(), 0711);
  }

  // The unit the package installs, where set-up looks for it.
  void PlaceUnit() const {
    fs::create_directories(Sys("/lib/systemd/system"));
    fs::copy_file(dest_ + "/lib/systemd/system/TolbrinSvc.service",
                  Sys("/lib/systemd/system/TolbrinSvc.service"),
                  fs::copy_options::overwrite_existing);
  }
  std::string EnableLink() const {
    return Sys("/etc/systemd/system/multi-user.target.wants/TolbrinSvc.service");
  }
  std::string DropIn() const { return Sys("/etc/systemd/system/TolbrinSvc.service.d/owner.conf"); }

  RunResult Setup(const std::vector<std::string>& args) const {
    RunOptions options;
    return RunAndWait(app_ + "tolbrin-setup", args, options);
  }
  void TearDown() override {
    // The service's stand-in main process, if a test started one.
    const std::string pid = ReadFile(Path("systemctl.mainpid"));
    if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
    Sandbox::TearDown();
  }

  // The user the stand-in of the service's main process runs as; "" when none runs.
  std::string RunningAs() const {
    const std::string pid = ReadFile(Path("systemctl.mainpid"));
    if (pid.empty()) return "";
    std::smatch m;
    const std::string status = ReadFile("/proc/" + pid.substr(0, pid.find('\n')) + "/status");
    if (!std::regex_search(status, m, std::regex("\nUid:\t[0-9]+\t([0-9]+)"))) return "";
    struct passwd* pw = getpwuid(static_cast<uid_t>(std::stoul(m[1].str())));
    return pw ? pw->pw_name : "?";
  }

  // What systemctl was told to do; the questions set-up asks (show) are left out.
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> out;
    for (const auto& line : tolbrin::test::LogLines(Path("systemctl.log")))
      if (line.rfind("show ", 0) != 0) out.push_back(line);
    return out;
  }
  std::string Sys(const std::string& path) const { return Path("sysroot") + path; }

  static RunResult Tool(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    return RunAndWait(program, args, options);
  }

  // Every file under the sysroot with its contents, mode and owner: what a run changed (a file
  // written again with the same bytes counts as unchanged).
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(Path("sysroot"))) {
      if (e.path().string() == Path("sysroot/usr/bin/systemctl")) continue;
      struct stat st {};
      lstat(e.path().c_str(), &st);
      std::string desc = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
      if (e.is_regular_file()) desc += " " + ReadFile(e.path().string());
      out[e.path().string()] = desc;
    }
    return out;
  }

  static inline std::string dest_, install_error_;
  std::string app_;
};

bool IsRoot() {
  return geteuid() == 0;
}

TEST_F(InstallTest, TreeHoldsEveryFileInItsPlace) {
  struct Entry {
    std::string path;
    mode_t mode;  // permission bits; 0: a symbolic link
    std::string link_target;
  } entries[] = {
      {app_ + "TolbrinService", 0755, ""},
      {app_ + "TolbrinLauncher", 0755, ""},
      {app_ + "TolbrinHelper", 0755, ""},
      {app_ + "Tolbrin", 0755, ""},
      {app_ + "tolbrin-setup", 0755, ""},
      {app_ + "Library/tolbrin.db", 0644, ""},
      {app_ + "Library/createSupportBundle.sh", 0755, ""},
      {app_ + "Resources/About.html", 0644, ""},
      {app_ + "Resources/Jet.qss", 0644, ""},
      {app_ + "7za", 0, "/usr/bin/7za"},
      {dest_ + "/usr/sbin/tolbrin-setup", 0, tolbrin::test::InstallPrefix() + "/tolbrin-setup"},
      {dest_ + "/usr/share/applications/tolbrin.desktop", 0644, ""},
      {dest_ + "/usr/share/icons/hicolor/256x256/apps/tolbrin.png", 0644, ""},
      {dest_ + "/usr/share/polkit-1/actions/com.dorweck.tolbrin.helper.policy", 0644, ""},
  };
  for (const auto& e : entries) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path.c_str(), &st), 0) << "missing: " << e.path;
    if (e.mode == 0) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << e.path;
      EXPECT_EQ(fs::read_symlink(e.path).string(), e.link_target) << e.path;
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
  }
  // The state pictures the main window shows come along.
  EXPECT_FALSE(fs::is_empty(app_ + "Resources"));
}

TEST_F(InstallTest, PolkitActionIsWellFormedAndNamesTheInstalledHelper) {
  pugi::xml_document doc;
  auto parsed = doc.load_file(
      (dest_ + "/usr/share/polkit-1/actions/com.dorweck.tolbrin.helper.policy").c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  auto action = doc.child("policyconfig").child("action");
  EXPECT_STREQ(action.attribute("id").value(), "com.dorweck.tolbrin.helper");
  auto exec =
      action.find_child_by_attribute("annotate", "key", "org.freedesktop.policykit.exec.path");
  EXPECT_EQ(std::string(exec.child_value()), tolbrin::test::InstallPrefix() + "/TolbrinHelper");
}

TEST_F(InstallTest, DesktopEntriesPassTheValidator) {
  if (!fs::exists("/usr/bin/desktop-file-validate"))
    GTEST_SKIP() << "desktop-file-validate is not installed";
  const std::string entry = dest_ + "/usr/share/applications/tolbrin.desktop";
  auto r = Tool("/usr/bin/desktop-file-validate", {entry});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(ReadFile(entry),
              HasSubstr("\nExec=" + tolbrin::test::InstallPrefix() + "/Tolbrin\n"));

  // The launcher's one-shot entry at the next logon, with a path that needs escaping.
  tolbrin::platform::WriteRunOnce("TolbrinLauncher", "\"" + app_ + "Tolbrin Launcher\"");
  const std::string once = Path("home/.config/autostart/TolbrinLauncher.desktop");
  ASSERT_TRUE(fs::exists(once));
  r = Tool("/usr/bin/desktop-file-validate", {once});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// The owner's home as the passwd database gives it, under the sysroot.
std::string HomeOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(InstallTest, SetupWritesConfigurationFoldersAndDropInAndASecondRunChangesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  const std::string packaged = ReadFile(Sys("/lib/systemd/system/TolbrinSvc.service"));
  auto r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;

  const std::string data = Sys("/var/lib/tolbrin/"), logs = Sys("/var/log/tolbrin/");
  EXPECT_EQ(ReadFile(Sys("/etc/tolbrin/tolbrin.conf")),
            "UserAppSupportPath=" + data + "\nSystemAppPath=" + app_ +
                "\nSystemAppLogPath=" + logs + "\nAppLibraryPath=" + app_ + "Library/\n");
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const auto& dir : {data, logs}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << dir;
  }
  // The owner goes into a drop-in; the package's unit stays the package's.
  EXPECT_THAT(ReadFile(DropIn()), HasSubstr("\n[Service]\nUser=nobody\n"));
  EXPECT_EQ(ReadFile(Sys("/lib/systemd/system/TolbrinSvc.service")), packaged);
  EXPECT_FALSE(fs::exists(Sys("/etc/systemd/system/TolbrinSvc.service")));
  EXPECT_THAT(SystemctlCalls(), ElementsAre("daemon-reload", "enable TolbrinSvc.service",
                                            "start TolbrinSvc.service"));
  EXPECT_TRUE(fs::is_symlink(EnableLink()));

  // systemd reads the unit with the drop-in (the program path made the installed tree's).
  if (fs::exists("/usr/bin/systemd-analyze")) {
    const std::string units = Path("units");
    fs::create_directories(units + "/TolbrinSvc.service.d");
    fs::copy_file(DropIn(), units + "/TolbrinSvc.service.d/owner.conf");
    std::string unit = packaged;
    const std::string exec = "ExecStart=\"" + tolbrin::test::InstallPrefix() + "/TolbrinService\"";
    ASSERT_NE(unit.find(exec), std::string::npos) << unit;
    unit.replace(unit.find(exec), exec.size(), "ExecStart=\"" + app_ + "TolbrinService\"");
    WriteFile("units/TolbrinSvc.service", unit);
    setenv("SYSTEMD_UNIT_PATH", (units + ":").c_str(), 1);
    auto v = Tool("/usr/bin/systemd-analyze", {"verify", units + "/TolbrinSvc.service"});
    unsetenv("SYSTEMD_UNIT_PATH");
    EXPECT_EQ(v.exit_code, 0) << v.output;
    for (const auto& line : Lines(v.output))
      if (line.find("Special user nobody") == std::string::npos)
        ADD_FAILURE() << "systemd-analyze: " << line;
  }

  // Named again, or by its uid, the same owner changes nothing.
  const auto before = Snapshot();
  for (const std::string& name : {std::string("nobody"), std::to_string(nobody->pw_uid)}) {
    fs::remove(Path("systemctl.log"));
    r = Setup({"--owner", name});
    ASSERT_EQ(r.exit_code, 0) << name << r.output;
    EXPECT_EQ(Snapshot(), before) << name;
    EXPECT_THAT(SystemctlCalls(),
                ElementsAre("enable TolbrinSvc.service", "start TolbrinSvc.service"))
        << name;
  }
}

// A whole unit in /etc (an earlier set-up's, or the install switch's) would hide every later
// release's unit: set-up takes it away. A masked service stays masked.
TEST_F(InstallTest, SetupReplacesAWholeUnitInEtcAndLeavesAMaskedServiceAlone) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  const std::string local =
      WriteFile("sysroot/etc/systemd/system/TolbrinSvc.service",
                "[Unit]\nDescription=Tolbrin Service\n[Service]\nUser=nobody\n");
  auto r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(local));
  EXPECT_THAT(r.output, HasSubstr("Removed " + local));
  EXPECT_THAT(SystemctlCalls(), ElementsAre("daemon-reload", "enable TolbrinSvc.service",
                                            "start TolbrinSvc.service"));

  // Once more with the owner unchanged (the install switch wrote the unit again): no restart,
  // which would run the boot pass again.
  WriteFile("sysroot/etc/systemd/system/TolbrinSvc.service", "[Service]\nUser=nobody\n");
  fs::remove(Path("systemctl.log"));
  r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(SystemctlCalls(), ElementsAre("daemon-reload", "enable TolbrinSvc.service",
                                            "start TolbrinSvc.service"));

  fs::remove(local);
  fs::create_symlink("/dev/null", local);
  fs::remove(Path("systemctl.log"));
  r = Setup({"--owner", "nobody"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.output, HasSubstr("TolbrinSvc.service is masked (" + local +
                                  " links to /dev/null), so it can't run. To set it up, unmask "
                                  "it first: sudo systemctl unmask TolbrinSvc.service"));
  EXPECT_TRUE(fs::is_symlink(local));
  EXPECT_FALSE(fs::exists(Path("systemctl.log")));
}

// Set-up owns four keys; the administrator's lines, comments and spellings stay as they are.
TEST_F(InstallTest, SetupChangesOnlyItsOwnKeysInTheConfiguration) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  const std::string data = Sys("/var/lib/tolbrin/"), logs = Sys("/var/log/tolbrin/");
  const std::string conf =
      WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
                "# kept by the administrator\n"
                "UpdateServer=https://updates.example.org/tolbrin\n"
                "  systemapppath = /old/place/\n"  // set-up's key, stale
                " UserAppSupportPath = " +
                    data +
                    " \n"  // set-up's key, right
                    "; a comment = with an equals sign\n"
                    "a line without a name\n"
                    "SystemAppPath=/a/second/copy/\n");  // the programs read the first
  chmod(conf.c_str(), 0640);
  // Readable by a group the administrator chose (the owner's): owner and group stay as the
  // mode does.
  const gid_t group = getpwnam("nobody")->pw_gid;
  ASSERT_EQ(chown(conf.c_str(), 0, group), 0);
  auto r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string expected =
      "# kept by the administrator\n"
      "UpdateServer=https://updates.example.org/tolbrin\n"
      "SystemAppPath=" +
      app_ +
      "\n"
      " UserAppSupportPath = " +
      data +
      " \n"
      "; a comment = with an equals sign\n"
      "a line without a name\n"
      "SystemAppPath=/a/second/copy/\n"
      "SystemAppLogPath=" +
      logs +
      "\n"
      "AppLibraryPath=" +
      app_ + "Library/\n";
  EXPECT_EQ(ReadFile(conf), expected);
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, group);

  // Another run, and a run for another owner, keep every line.
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  EXPECT_EQ(ReadFile(conf), expected);
  if (getpwnam("daemon")) {
    ASSERT_EQ(chown(conf.c_str(), 0, getpwnam("daemon")->pw_gid), 0);
    ASSERT_EQ(Setup({"--owner", "daemon"}).exit_code, 0);
    EXPECT_EQ(ReadFile(conf), expected);
  }
}

// A new owner gets the folders with everything in them; links inside are not followed.
TEST_F(InstallTest, ChangingTheOwnerHandsOverTheFoldersAndEverythingInThem) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  struct passwd* pw = getpwnam("daemon");
  if (!pw) GTEST_SKIP() << "no account 'daemon' to hand over to";
  const uid_t daemon_uid = pw->pw_uid;
  const gid_t daemon_gid = pw->pw_gid;
  pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const uid_t nobody_uid = pw->pw_uid;
  const gid_t nobody_gid = pw->pw_gid;
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);

  // What the old owner's programs wrote, and a root-owned file a link inside points at.
  const std::string outside = WriteFile("outside.txt", "not Tolbrin's\n");
  std::vector<std::string> written = {
      WriteFile("sysroot/var/lib/tolbrin/tolbrin.db", "db"),
      WriteFile("sysroot/var/lib/tolbrin/vmautorun.ini", "[jobs]\n"),
      WriteFile("sysroot/var/lib/tolbrin/Support Bundles/ä b.7z", "7z"),
      WriteFile("sysroot/var/log/tolbrin/TolbrinService.log", "log\n"),
  };
  written.push_back(Sys("/var/lib/tolbrin/Support Bundles"));
  for (const auto& f : written) ASSERT_EQ(lchown(f.c_str(), nobody_uid, nobody_gid), 0) << f;
  fs::create_symlink(outside, Sys("/var/lib/tolbrin/link"));
  written.push_back(Sys("/var/lib/tolbrin/link"));
  fs::remove(Path("systemctl.log"));

  auto r = Setup({"--owner", "daemon"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Everything in " + Sys("/var/lib/tolbrin/") +
                                  " now belongs to daemon (it belonged to nobody)"));
  EXPECT_THAT(r.output,
              HasSubstr("Everything in " + Sys("/var/log/tolbrin/") + " now belongs to daemon"));
  written.push_back(Sys("/var/lib/tolbrin"));
  written.push_back(Sys("/var/log/tolbrin"));
  for (const auto& f : written) {
    struct stat st {};
    ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, daemon_uid) << f;
    EXPECT_EQ(st.st_gid, daemon_gid) << f;
  }
  struct stat st {};
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link's target was handed over";
  EXPECT_THAT(ReadFile(DropIn()), HasSubstr("\nUser=daemon\n"));
  // The old owner's service stopped before its folders changed hands; the new one's started.
  EXPECT_THAT(SystemctlCalls(),
              ElementsAre("daemon-reload", "is-active --quiet TolbrinSvc.service",
                          "stop TolbrinSvc.service", "enable TolbrinSvc.service",
                          "start TolbrinSvc.service"));
  EXPECT_EQ(ReadFile(Path("systemctl.stop-owner")), "nobody\n");
}

// A change of owner that fails at any step leaves a service that can run as the owner its
// drop-in names: the drop-in is written and loaded and the old owner's service stopped before
// the folders change hands, and what was done is put back. Set-up names the step and why, and
// running it again finishes the change, also one that stopped half-way (killed after the reload).
TEST_F(InstallTest, AFailedChangeOfOwnerLeavesAWorkingServiceAndTheNextRunFinishesIt) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  if (!getpwnam("daemon")) GTEST_SKIP() << "no account 'daemon' to hand over to";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  const std::string data = Sys("/var/lib/tolbrin/"), logs = Sys("/var/log/tolbrin/");
  const std::string db = Sys("/var/lib/tolbrin/tolbrin.db");
  auto chattr = [](const char* flag, const std::string& path) {
    return Tool("/usr/bin/chattr", {flag, path}).exit_code == 0;
  };
  auto owner_of = [](const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::string("?");
    struct passwd* pw = getpwuid(st.st_uid);
    return std::string(pw ? pw->pw_name : "?");
  };
  struct Case {
    std::string name;
    std::function<bool()> damage;  // false: this system can't make the fault
    std::function<void()> repair;
    std::string message;
  } cases[] = {
      {"the drop-in's folder is immutable",
       [&] { return chattr("+i", Sys("/etc/systemd/system/TolbrinSvc.service.d")); },
       [&] { chattr("-i", Sys("/etc/systemd/system/TolbrinSvc.service.d")); },
       "could not write the drop-in " + DropIn() +
           ": Operation not permitted. Nothing was changed; the service runs as nobody."},
      {"systemd can't reload",
       [&] {
         WriteFile("systemctl.fail-daemon-reload", "Failed to reload daemon: Access denied\n");
         return true;
       },
       [&] { fs::remove(Path("systemctl.fail-daemon-reload")); },
       "systemd could not reload its units (Failed to reload daemon: Access denied), so the "
       "owner stays as it was"},
      {"the old owner's service does not stop",
       [&] {
         WriteFile("systemctl.fail-stop", "Failed to stop TolbrinSvc.service: Timeout\n");
         return true;
       },
       [&] { fs::remove(Path("systemctl.fail-stop")); },
       "the service could not be stopped (Failed to stop TolbrinSvc.service: Timeout)"},
      {"a file in the data folder is immutable", [&] { return chattr("+i", db); },
       [&] { chattr("-i", db); },
       "could not hand " + data + " over to daemon: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool(Sys("/usr/bin/systemctl"), {"stop", "TolbrinSvc.service"});
    fs::remove_all(Path("sysroot/etc"));
    fs::remove_all(Path("sysroot/var"));
    PlaceUnit();
    WriteFile("systemctl.spawn", "");
    ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
    ASSERT_EQ(RunningAs(), "nobody");
    WriteFile("sysroot/var/lib/tolbrin/tolbrin.db", "db");
    WriteFile("sysroot/var/log/tolbrin/TolbrinService.log", "log\n");
    ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
    fs::remove(Path("systemctl.stop-owner"));
    if (!c.damage()) {
      c.repair();
      continue;
    }

    auto r = Setup({"--owner", "daemon"});
    c.repair();
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Tolbrin is set up")));
    // The drop-in, what systemd loaded, the running service and the folders agree: nobody.
    EXPECT_THAT(ReadFile(DropIn()), HasSubstr("\nUser=nobody\n"));
    EXPECT_EQ(ReadFile(Path("systemctl.loaded")), "nobody\n");
    EXPECT_EQ(RunningAs(), "nobody");
    for (const auto& f : {data, logs, db, logs + "TolbrinService.log"})
      EXPECT_EQ(owner_of(f), "nobody") << f;

    r = Setup({"--owner", "daemon"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(RunningAs(), "daemon");
    EXPECT_THAT(ReadFile(DropIn()), HasSubstr("\nUser=daemon\n"));
    for (const auto& f : {data, logs, db}) EXPECT_EQ(owner_of(f), "daemon") << f;
    // Every stop found the folders still the old owner's.
    for (const auto& line : tolbrin::test::LogLines(Path("systemctl.stop-owner")))
      EXPECT_EQ(line, "nobody");
  }

  // Killed after the reload: the drop-in names daemon, the service still runs as nobody.
  WriteFile("systemctl.spawn", "");
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  ASSERT_EQ(RunningAs(), "nobody");
  WriteFile("sysroot/etc/systemd/system/TolbrinSvc.service.d/owner.conf",
            "[Service]\nUser=daemon\n");
  Tool(Sys("/usr/bin/systemctl"), {"daemon-reload"});
  fs::remove(Path("systemctl.log"));
  fs::remove(Path("systemctl.stop-owner"));
  auto r = Setup({"--owner", "daemon"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("The service runs as nobody; restarting it for daemon."));
  EXPECT_EQ(ReadFile(Path("systemctl.stop-owner")), "nobody\n");
  EXPECT_EQ(RunningAs(), "daemon");
  // Once finished, a further run changes nothing.
  fs::remove(Path("systemctl.log"));
  ASSERT_EQ(Setup({"--owner", "daemon"}).exit_code, 0);
  EXPECT_THAT(SystemctlCalls(), ElementsAre("enable TolbrinSvc.service", "start TolbrinSvc.service"));
}

// Set-up says what keeps the service from running as the owner instead of reporting success:
// a configuration the owner can't read (checked before anything changes), and a start that
// fails, with what systemd says of it.
TEST_F(InstallTest, SetupFailsWhenTheOwnerCantReadTheConfigurationOrTheServiceDoesNotStart) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  const std::string conf = Sys("/etc/tolbrin/tolbrin.conf");
  ASSERT_EQ(chmod(conf.c_str(), 0640), 0);
  const auto before = Snapshot();
  fs::remove(Path("systemctl.log"));
  auto r = Setup({"--owner", "nobody"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("nobody can't read " + conf + " (640 root:root)"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Tolbrin is set up")));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(fs::exists(Path("systemctl.log")));
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);

  Tool(Sys("/usr/bin/systemctl"), {"stop", "TolbrinSvc.service"});
  WriteFile("systemctl.fail-start",
            "Job for TolbrinSvc.service failed because the control process exited with error "
            "code.\n");
  WriteFile("systemctl.status",
            "x TolbrinSvc.service - Tolbrin Service\n     Active: failed (Result: exit-code)\n");
  r = Setup({"--owner", "nobody"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("the service could not be started: Job for TolbrinSvc.service "
                                  "failed because the control process exited with error code."));
  EXPECT_THAT(r.output, HasSubstr("  Active: failed (Result: exit-code)"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("Tolbrin is set up")));

  // An enable that fails still leaves the service running, and is said.
  fs::remove(Path("systemctl.fail-start"));
  WriteFile("systemctl.fail-enable", "Failed to enable unit: Read-only file system\n");
  r = Setup({"--owner", "nobody"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("the service could not be enabled (Failed to enable unit: "
                                  "Read-only file system), so it does not start at the next boot"));
  EXPECT_TRUE(fs::exists(Path("systemctl.active")));
}

// The former owner's run-once entry would start a launcher at their next logon: a change of
// owner takes it, and names it when it can't.
TEST_F(InstallTest, AChangeOfOwnerRemovesTheFormerOwnersLauncherEntry) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  if (!getpwnam("daemon")) GTEST_SKIP() << "no account 'daemon' to hand over to";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  const std::string entry = WriteFile(
      "sysroot" + HomeOf("nobody") + "/.config/autostart/TolbrinLauncher.desktop", "[Desktop Entry]\n");
  const std::string other =
      WriteFile("sysroot" + HomeOf("nobody") + "/.config/autostart/other.desktop", "[Desktop Entry]\n");
  auto r = Setup({"--owner", "daemon"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_THAT(r.output, HasSubstr("Removed nobody's launcher entry " + entry));

  // daemon's entry in a folder not even root may change (a home on a share stands so).
  const std::string autostart = Sys(HomeOf("daemon") + "/.config/autostart");
  const std::string kept =
      WriteFile("sysroot" + HomeOf("daemon") + "/.config/autostart/TolbrinLauncher.desktop",
                "[Desktop Entry]\n");
  if (Tool("/usr/bin/chattr", {"+i", autostart}).exit_code != 0)
    GTEST_SKIP() << "this file system can't make a folder immutable";
  r = Setup({"--owner", "nobody"});
  Tool("/usr/bin/chattr", {"-i", autostart});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_THAT(r.output, HasSubstr("could not remove the former owner's launcher entry " + kept +
                                  ": Operation not permitted"));
  EXPECT_THAT(ReadFile(DropIn()), HasSubstr("\nUser=nobody\n"));
}

// Machines on a file system that is mounted "nofail", or not mounted now, may be reached after
// the boot pass and gone before the shutdown pass: set-up names the selected ones.
TEST_F(InstallTest, SetupNamesTheChosenMachinesOnLateFileSystems) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  const std::string late = "/tolbrin-test-never-mounted-" + std::to_string(getpid());
  WriteFile("sysroot/etc/fstab",
            "# <file system> <mount point> <type> <options> <dump> <pass>\n"
            "UUID=1234 / ext4 errors=remount-ro 0 1\n"
            "nas:/vms /srv/vm\\040share nfs defaults,nofail 0 0\n"
            "nas:/more " + late + " nfs defaults 0 0\n"
            "/dev/sdb1 /srv/vm\\040share/local ext4 defaults 0 2\n"
            "proc /proc proc defaults 0 0\n");
  WriteFile("sysroot/var/lib/tolbrin/vmautorun.ini",
            "[jobs]\n"
            "job1=/srv/vm share/A/A.vmx\n"
            "job2=\"" + late + "/B/B.vmx\"\n"
            "job3=/srv/vm share/C/C.vmx\n"
            "job4=/home/nobody/D/D.vmx\n"
            "job5=/srv/vm share/local/E/E.vmx\n"
            "job6=/proc/F/F.vmx\n"
            "[job1]\nIsSelected=true\n"
            "[job2]\nIsSelected=Yes\n"
            "[job3]\nIsSelected=false\n"
            "[job4]\nIsSelected=true\n"
            "[job5]\nIsSelected=true\n"
            "[job6]\nIsSelected=true\n");
  auto r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // A machine counts by the file system that holds it: the innermost mount point.
  EXPECT_THAT(r.output,
              HasSubstr("  /srv/vm share/A/A.vmx (/srv/vm share is mounted with nofail)\n"
                        "  " + late + "/B/B.vmx (" + late + " is not mounted)\n"
                        "  /srv/vm share/local/E/E.vmx (/srv/vm share/local is not mounted)\n"));
  EXPECT_THAT(r.output, HasSubstr("RequiresMountsFor="));
  for (const char* absent : {"C.vmx", "D.vmx", "F.vmx"})
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr(absent)));

  // Nothing on such a file system: nothing is said.
  WriteFile("sysroot/etc/fstab", "UUID=1234 / ext4 errors=remount-ro 0 1\n");
  r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("RequiresMountsFor=")));
}

TEST_F(InstallTest, RemoveKeepsConfigurationDataAndLogsAndPurgeDeletesThem) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  const std::string conf = Sys("/etc/tolbrin/tolbrin.conf");
  std::ofstream(conf, std::ios::app) << "UpdateServer=https://updates.example.org/\n";
  const std::string kept = ReadFile(conf);
  WriteFile("sysroot/var/lib/tolbrin/vmautorun.ini", "[jobs]\n");
  // The launcher's entry for the owner's next logon, beside an entry of another program.
  const std::string autostart = "sysroot" + HomeOf("nobody") + "/.config/autostart/";
  const std::string run_once =
      WriteFile(autostart + "TolbrinLauncher.desktop", "[Desktop Entry]\n");
  const std::string other = WriteFile(autostart + "other.desktop", "[Desktop Entry]\n");
  fs::remove(Path("systemctl.log"));

  auto r = Setup({"--remove"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(DropIn()));
  EXPECT_FALSE(fs::exists(Sys("/etc/systemd/system/TolbrinSvc.service.d")));
  EXPECT_FALSE(fs::is_symlink(EnableLink()));
  EXPECT_TRUE(fs::exists(Sys("/lib/systemd/system/TolbrinSvc.service")))
      << "the package's unit is the package's";
  EXPECT_EQ(ReadFile(conf), kept);
  EXPECT_TRUE(fs::exists(Sys("/var/lib/tolbrin/vmautorun.ini")));
  EXPECT_TRUE(fs::is_directory(Sys("/var/log/tolbrin")));
  EXPECT_TRUE(fs::exists(run_once));
  EXPECT_THAT(SystemctlCalls(), ElementsAre("stop TolbrinSvc.service", "disable TolbrinSvc.service",
                                            "daemon-reload"));

  // Removing twice is harmless; purge then takes the configuration, folders and run-once entry.
  ASSERT_EQ(Setup({"--remove"}).exit_code, 0);
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  r = Setup({"--remove", "--purge"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_FALSE(fs::exists(Sys("/etc/tolbrin")));
  EXPECT_FALSE(fs::exists(Sys("/var/lib/tolbrin")));
  EXPECT_FALSE(fs::exists(Sys("/var/log/tolbrin")));
  EXPECT_FALSE(fs::exists(run_once));
  EXPECT_TRUE(fs::exists(other));
}

// Whatever is left of a set-up is taken by the unit's name; what can't be done is said, and the
// exit code tells.
TEST_F(InstallTest, RemoveTakesWhatIsLeftAndTellsWhatItCouldNotDo) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  struct Case {
    std::string name;
    std::function<void()> damage;
    int exit_code;
    std::vector<std::string> messages;
    std::vector<std::string> calls;
  } cases[] = {
      {"unit file deleted by hand",
       [&] { fs::remove(Sys("/lib/systemd/system/TolbrinSvc.service")); },
       0,
       {"Removed the enable link " + EnableLink()},
       {"is-active --quiet TolbrinSvc.service", "stop TolbrinSvc.service", "daemon-reload"}},
      {"an earlier set-up's unit in /etc instead of the package's",
       [&] {
         fs::rename(Sys("/lib/systemd/system/TolbrinSvc.service"),
                    Sys("/etc/systemd/system/TolbrinSvc.service"));
       },
       0,
       {},
       {"stop TolbrinSvc.service", "disable TolbrinSvc.service", "daemon-reload"}},
      {"systemctl fails",
       [&] { WriteFile("systemctl.fail", ""); },
       1,
       {"could not stop TolbrinSvc.service", "could not disable TolbrinSvc.service",
        "could not reload", "removed only in part"},
       {"stop TolbrinSvc.service", "disable TolbrinSvc.service", "daemon-reload"}},
      {"systemctl missing",
       [&] { fs::rename(Sys("/usr/bin/systemctl"), Path("systemctl.away")); },
       1,
       {"/usr/bin/systemctl not found; could not run systemctl stop",
        "could not stop TolbrinSvc.service", "removed only in part"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Path("sysroot/etc"));
    fs::remove(Path("systemctl.fail"));
    if (fs::exists(Path("systemctl.away")))
      fs::rename(Path("systemctl.away"), Sys("/usr/bin/systemctl"));
    PlaceUnit();
    ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
    ASSERT_TRUE(fs::is_symlink(EnableLink()));
    fs::remove(Path("systemctl.log"));
    c.damage();

    auto r = Setup({"--remove", "--purge"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    for (const auto& m : c.messages) EXPECT_THAT(r.output, HasSubstr(m));
    EXPECT_THAT(SystemctlCalls(), ::testing::ElementsAreArray(c.calls));
    // Nothing of the set-up stays behind, whatever failed.
    EXPECT_FALSE(fs::is_symlink(EnableLink()));
    EXPECT_FALSE(fs::exists(DropIn()));
    EXPECT_FALSE(fs::exists(Sys("/etc/systemd/system/TolbrinSvc.service")));
    EXPECT_FALSE(fs::exists(Sys("/etc/tolbrin/tolbrin.conf")));
    EXPECT_FALSE(fs::exists(Sys("/var/lib/tolbrin")));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("stoped")));
  }
}

// The package's unit says what the service's own install switch writes, the owner aside.
TEST_F(InstallTest, PackagedUnitMatchesTheInstallSwitch) {
  if (!IsRoot()) GTEST_SKIP() << "the install switch writes as root";
  const std::string root = Path("switch");
  std::string tool = WriteFile("switch/usr/bin/systemctl", "#!/bin/sh\nexit 0\n");
  chmod(tool.c_str(), 0755);
  setenv("TOLBRIN_SYSROOT", root.c_str(), 1);
  setenv("SUDO_USER", "nobody", 1);
  unsetenv("PKEXEC_UID");
  auto r = Tool(app_ + "TolbrinService", {"/INSTALL", "/SILENT"});
  unsetenv("SUDO_USER");
  ASSERT_EQ(r.exit_code, 0) << r.output;

  auto keys = [](const std::string& text, const std::string& app) {
    std::vector<std::string> out;
    for (std::string line : Lines(text)) {
      if (line.empty() || line[0] == '#' || line.rfind("User=", 0) == 0 ||
          line.rfind("AssertPathExists=", 0) == 0)
        continue;
      if (!app.empty() && line.find(app) != std::string::npos)
        line.replace(line.find(app), app.size(), "APP/");
      out.push_back(line);
    }
    return out;
  };
  const std::string by_switch = ReadFile(root + "/etc/systemd/system/TolbrinSvc.service");
  const std::string packaged = ReadFile(dest_ + "/lib/systemd/system/TolbrinSvc.service");
  ASSERT_THAT(by_switch, HasSubstr("\nUser=nobody\n"));
  EXPECT_EQ(keys(packaged, tolbrin::test::InstallPrefix() + "/"), keys(by_switch, app_));
  // Without set-up the package's unit has no owner and must not run as root.
  EXPECT_THAT(
      packaged,
      HasSubstr("\nAssertPathExists=/etc/systemd/system/TolbrinSvc.service.d/owner.conf\n"));
  EXPECT_THAT(packaged, ::testing::Not(HasSubstr("User=")));
}

TEST_F(InstallTest, BadOwnersAndArgumentsAreRefusedAndChangeNothing) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--owner", "no-such-user-here"}, "no such user: no-such-user-here"},
      {{"--owner", "root"}, "cannot be root"},
      {{"--owner", ""}, "usage:"},
      {{"--owner", "-x"}, "not a valid user name"},
      {{"--owner", "../../etc"}, "not a valid user name"},
      // What the passwd line or the drop-in's User= line would read otherwise.
      {{"--owner", "eve%n"}, "not a valid user name"},
      {{"--owner", "eve:x:0:0"}, "not a valid user name"},
      // A directory user's name is looked up like any other.
      {{"--owner", "no-such@corp.example"}, "no such user: no-such@corp.example"},
      {{"--owner"}, "usage:"},
      {{}, "usage:"},
      {{"--purge"}, "usage:"},
      {{"--owner", "nobody", "--remove"}, "usage:"},
  };
  PlaceUnit();
  const auto before = Snapshot();
  for (const auto& c : cases) {
    auto r = Setup(c.args);
    EXPECT_NE(r.exit_code, 0) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.output, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(fs::exists(Path("systemctl.log")));
}

// A directory user's name ("eve@corp") is a user name like any other: set-up writes it into the
// drop-in, reads it back at the next run, and finds that user's home at a change of owner. The
// user is in a passwd file that set-up sees in a mount namespace of its own.
TEST_F(InstallTest, SetupTakesADirectoryUsersName) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  uid_t uid = 60000;
  while (getpwuid(uid) && uid < 65000) ++uid;
  const std::string passwd =
      WriteFile("passwd", ReadFile("/etc/passwd") + "eve@corp:x:" + std::to_string(uid) + ":" +
                              std::to_string(nobody->pw_gid) + "::/home/eve@corp:/bin/sh\n");
  chmod(passwd.c_str(), 0644);
  const auto with_eve = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--mount", "/bin/sh", "-c",
                               "mount --bind \"$0\" /etc/passwd && exec \"$@\"", passwd});
    return Tool("/usr/bin/unshare", args);
  };
  auto probe = with_eve({"/usr/bin/getent", "passwd", "eve@corp"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.output;

  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  PlaceUnit();
  WriteFile("systemctl.spawn", "");
  const std::string setup = app_ + "tolbrin-setup";
  auto r = with_eve({setup, "--owner", "eve@corp"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("Tolbrin is set up for eve@corp"));
  EXPECT_THAT(ReadFile(DropIn()), HasSubstr("\n[Service]\nUser=eve@corp\n"));
  EXPECT_EQ(ReadFile(Path("systemctl.loaded")), "eve@corp\n");
  struct stat st {};
  ASSERT_EQ(stat(Sys("/var/lib/tolbrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);

  // Read back from the drop-in and the running service: nothing to change.
  const auto before = Snapshot();
  fs::remove(Path("systemctl.log"));
  r = with_eve({setup, "--owner", "eve@corp"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(SystemctlCalls(),
              ElementsAre("enable TolbrinSvc.service", "start TolbrinSvc.service"));

  const std::string entry =
      WriteFile("sysroot/home/eve@corp/.config/autostart/TolbrinLauncher.desktop", "[Desktop Entry]\n");
  r = with_eve({setup, "--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THAT(r.output, HasSubstr("Removed eve@corp's launcher entry " + entry));
  EXPECT_EQ(RunningAs(), "nobody");
}

TEST_F(InstallTest, SetupRefusesLinkedFolders) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  fs::create_directories(Path("elsewhere"));
  fs::create_directories(Sys("/var/log"));
  fs::create_directory_symlink(Path("elsewhere"), Sys("/var/log/tolbrin"));
  PlaceUnit();
  auto r = Setup({"--owner", "nobody"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.output, HasSubstr("symbolic link"));
  EXPECT_FALSE(fs::exists(Sys("/etc/tolbrin/tolbrin.conf")));
}

// The Debian package of the build, made once for the package tests (in the suite's folder);
// `version` other than the project's makes an upgrade.
std::string MakePackage(const std::string& out, const std::string& version, std::string& error) {
  const std::string deb =
      out + "/tolbrin_" + (version.empty() ? "1.0.102" : version) + "_amd64.deb";
  if (fs::exists(deb)) return deb;
  fs::create_directories(out);
  RunOptions options;
  options.current_directory = TOLBRIN_BUILD_DIR;
  std::vector<std::string> args = {"-G", "DEB", "-B", out};
  if (!version.empty()) args.insert(args.end(), {"-D", "CPACK_PACKAGE_VERSION=" + version});
  // Made under the strictest umask a builder may have (sudo keeps the caller's): the package's
  // modes must not depend on it.
  const mode_t umask_before = umask(077);
  auto r = RunAndWait(TOLBRIN_CPACK_COMMAND, args, options);
  umask(umask_before);
  if (r.exit_code != 0 || !fs::exists(deb)) error = "cpack failed:\n" + r.output;
  return deb;
}

#ifdef TOLBRIN_SANITIZED_BUILD
#define SKIP_IF_SANITIZED() GTEST_SKIP() << "packages are made from the unsanitized build"
#else
#define SKIP_IF_SANITIZED() (void)0
#endif

// The package holds the installed tree, names what it needs, and is made as Debian makes
// packages: lintian finds nothing but what an add-on in /opt carries by choice.
TEST_F(InstallTest, DebianPackageListsTheFilesAndItsDependencies) {
  SKIP_IF_SANITIZED();
  for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  std::string error;
  const std::string deb = MakePackage(dest_ + "-packages", "", error);
  ASSERT_EQ(error, "");

  auto contents = Tool("/usr/bin/dpkg-deb", {"--contents", deb});
  ASSERT_EQ(contents.exit_code, 0) << contents.output;
  const std::string prefix = "." + tolbrin::test::InstallPrefix() + "/";
  for (const std::string& f :
       {prefix + "TolbrinService", prefix + "TolbrinLauncher", prefix + "TolbrinHelper",
        prefix + "Tolbrin", prefix + "tolbrin-setup", prefix + "Library/tolbrin.db",
        prefix + "Library/createSupportBundle.sh", prefix + "Resources/Jet.qss",
        prefix + "7za -> /usr/bin/7za", std::string("./usr/share/applications/tolbrin.desktop"),
        std::string("./usr/share/polkit-1/actions/com.dorweck.tolbrin.helper.policy"),
        std::string("./usr/share/icons/hicolor/256x256/apps/tolbrin.png"),
        std::string("./lib/systemd/system/TolbrinSvc.service"),
        std::string("./etc/tolbrin/tolbrin.conf"), std::string("./usr/share/doc/tolbrin/copyright"),
        std::string("./usr/share/doc/tolbrin/changelog.gz"),
        std::string("./usr/share/man/man8/tolbrin-setup.8.gz")})
    EXPECT_THAT(contents.output, HasSubstr(f));
  // Only its own folders: /opt belongs to the system, and dpkg would delete it with the package.
  for (const auto& line : Lines(contents.output)) {
    EXPECT_FALSE(line.size() >= 6 && line.compare(line.size() - 6, 6, " ./opt") == 0) << line;
    EXPECT_FALSE(line.size() >= 7 && line.compare(line.size() - 7, 7, " ./opt/") == 0) << line;
  }

  auto depends = Tool("/usr/bin/dpkg-deb", {"--field", deb, "Depends"});
  ASSERT_EQ(depends.exit_code, 0) << depends.output;
  for (const char* dep :
       {"p7zip-full", "xdg-utils", "pkexec", "libc6", "libsqlite3-0", "libqt6widgets6"})
    EXPECT_THAT(depends.output, HasSubstr(dep));
  EXPECT_EQ(Tool("/usr/bin/dpkg-deb", {"--info", deb, "conffiles"}).output,
            "/etc/tolbrin/tolbrin.conf\n");

  // A synopsis, then the long text with one leading blank a line (more would show it verbatim).
  auto description = Tool("/usr/bin/dpkg-deb", {"--field", deb, "Description"});
  const auto text = Lines(description.output);
  ASSERT_GE(text.size(), 3u) << description.output;
  for (size_t i = 1; i < text.size(); ++i) {
    EXPECT_TRUE(text[i].size() >= 2 && text[i][0] == ' ' && text[i][1] != ' ') << text[i];
    EXPECT_NE(text[i].substr(1), text[0]) << "the synopsis stands twice";
  }
  auto maintainer = Tool("/usr/bin/dpkg-deb", {"--field", deb, "Maintainer"});
  EXPECT_TRUE(std::regex_match(maintainer.output,
                               std::regex("[^<>]+ <[^@<> ]+@[a-z0-9-]+(\\.[a-z0-9-]+)+>\n")))
      << maintainer.output;
  EXPECT_THAT(maintainer.output, ::testing::Not(HasSubstr("localhost")));

  // Stripped programs; a machine-readable copyright naming the files of others; the changelog.
  const std::string unpacked = Path("unpacked");
  ASSERT_EQ(Tool("/usr/bin/dpkg-deb", {"-x", deb, unpacked}).exit_code, 0);
  if (fs::exists("/usr/bin/file")) {
    for (const char* program : {"TolbrinService", "TolbrinLauncher", "TolbrinHelper", "Tolbrin"}) {
      auto f = Tool("/usr/bin/file", {"-b", unpacked + prefix.substr(1) + program});
      EXPECT_THAT(f.output, HasSubstr(", stripped")) << program;
    }
  }
  const std::string copyright = ReadFile(unpacked + "/usr/share/doc/tolbrin/copyright");
  EXPECT_EQ(copyright.rfind(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u);
  EXPECT_THAT(copyright, HasSubstr("/usr/share/common-licenses/GPL-3"));
  int named = 0;
  for (const auto& line : Lines(copyright)) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(opt/tolbrin/Resources/[^ ]+\\.png)"))) continue;
    ++named;
    EXPECT_TRUE(fs::exists(unpacked + "/" + m[1].str())) << m[1];
  }
  EXPECT_GE(named, 14);
  auto changelog =
      Tool("/bin/sh", {"-c", "gzip -dc \"$0\"", unpacked + "/usr/share/doc/tolbrin/changelog.gz"});
  EXPECT_EQ(changelog.output.rfind("tolbrin (1.0.102) ", 0), 0u) << changelog.output;

  // Every entry has the mode Debian gives it, though the package was made under umask 077:
  // folders and programs 0755, other files 0644.
  const std::set<std::string> programs = {
      prefix + "TolbrinService", prefix + "TolbrinLauncher",
      prefix + "TolbrinHelper",  prefix + "Tolbrin",
      prefix + "tolbrin-setup",  prefix + "Library/createSupportBundle.sh"};
  int entries = 0;
  for (const auto& line : Lines(contents.output)) {
    std::istringstream fields(line);
    std::string mode, owner, size, day, time, name;
    fields >> mode >> owner >> size >> day >> time >> name;
    ++entries;
    EXPECT_TRUE(owner == "0/0" || owner == "root/root") << line;
    if (mode[0] == 'l') continue;
    if (mode[0] == 'd' || programs.count(name))
      EXPECT_EQ(mode.substr(1), "rwxr-xr-x") << line;
    else
      EXPECT_EQ(mode.substr(1), "rw-r--r--") << line;
  }
  EXPECT_GT(entries, 30);

  // lintian finds nothing but what the README names as chosen.
  if (!fs::exists("/usr/bin/lintian")) GTEST_SKIP() << "lintian is not installed";
  const std::string readme = ReadFile(std::string(TOLBRIN_TEST_SOURCE_DIR) + "/../README.md");
  ASSERT_FALSE(readme.empty());
  auto lint = Tool("/usr/bin/lintian", {"--no-tag-display-limit", deb});
  for (const auto& line : Lines(lint.output)) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("^[EW]: [^:]+: ([^ ]+)"))) continue;
    if (readme.find("`" + m[1].str() + "`") == std::string::npos)
      ADD_FAILURE() << "lintian: " << line;
  }
}

// dpkg plays the package into a folder of its own (maintainer scripts run outside a chroot with
// DPKG_ROOT, deb-systemd-helper keeps its state there, systemctl is the fake that
// deb-systemd-invoke finds first on PATH): install, set-up, removal, reinstall, upgrade and purge
// each leave what an administrator expects, as Debian's service packages do.
TEST_F(InstallTest, PackageInstallRemoveReinstallUpgradeAndPurge) {
  SKIP_IF_SANITIZED();
  if (!IsRoot()) GTEST_SKIP() << "dpkg installs as root";
  for (const char* tool : {"/usr/bin/dpkg", "/usr/bin/dpkg-shlibdeps",
                           "/usr/bin/deb-systemd-helper", "/usr/bin/deb-systemd-invoke"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  if (!getpwnam("daemon")) GTEST_SKIP() << "no account 'daemon' to hand over to";
  std::string error;
  const std::string deb = MakePackage(dest_ + "-packages", "", error);
  ASSERT_EQ(error, "");
  const std::string newer = MakePackage(dest_ + "-packages/newer", "1.0.103", error);
  ASSERT_EQ(error, "");

  const std::string root = Path("sysroot");
  setenv("TOLBRIN_SYSROOT", root.c_str(), 1);
  for (const char* dir : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/opt"})
    fs::create_directories(root + dir);
  WriteFile("sysroot/var/lib/dpkg/status", "");
  WriteFile("sysroot/var/lib/dpkg/available", "");
  const std::string path = Sys("/usr/bin") + ":" + getenv("PATH");
  // A maintainer script as dpkg runs it outside a chroot.
  auto run_script = [&](const std::string& script, std::vector<std::string> args) {
    args.insert(args.begin(), {"DPKG_ROOT=" + root, "DPKG_MAINTSCRIPT_PACKAGE=tolbrin",
                               "DPKG_MAINTSCRIPT_NAME=" + script, "PATH=" + path,
                               root + "/var/lib/dpkg/info/tolbrin." + script});
    return Tool("/usr/bin/env", args);
  };
  auto dpkg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"PATH=" + path, "/usr/bin/dpkg", "--root=" + root,
                               "--force-script-chrootless", "--force-depends"});
    return Tool("/usr/bin/env", args);
  };
  auto status = [&] {
    return Tool("/usr/bin/dpkg-query", {"--admindir=" + root + "/var/lib/dpkg", "-W", "-f",
                                        "${Status} ${Version}", "tolbrin"})
        .output;
  };
  auto setup = [&](const std::vector<std::string>& args) {
    return Tool(root + tolbrin::test::InstallPrefix() + "/tolbrin-setup", args);
  };
  auto active = [&] { return fs::exists(Path("systemctl.active")); };
  const std::string conf = Sys("/etc/tolbrin/tolbrin.conf");
  const std::string program = Sys(tolbrin::test::InstallPrefix() + "/TolbrinService");
  const std::string mask = Sys("/etc/systemd/system/TolbrinSvc.service");
  const std::string state =
      Sys("/var/lib/systemd/deb-systemd-helper-enabled/TolbrinSvc.service.dsh-also");
  const std::vector<std::string> started = {"--system daemon-reload",
                                            "--system is-enabled -- TolbrinSvc.service",
                                            "--system --quiet is-active -- TolbrinSvc.service",
                                            "--quiet --system start TolbrinSvc.service"};

  // Installed: nothing is enabled or started until set-up, which the package says.
  auto r = dpkg({"-i", deb});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("sudo tolbrin-setup --owner USER"));
  EXPECT_EQ(status(), "install ok installed 1.0.102");
  EXPECT_THAT(SystemctlCalls(), ElementsAre("--system daemon-reload"));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(Sys("/lib/systemd/system/TolbrinSvc.service")));
  EXPECT_FALSE(fs::is_symlink(EnableLink()));
  // deb-systemd-helper knows the unit's link, so that purge takes it.
  EXPECT_THAT(ReadFile(state), HasSubstr("multi-user.target.wants/TolbrinSvc.service"));

  // Set up, the administrator adds a line, set up again and for another owner.
  r = setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::ofstream(conf, std::ios::app) << "UpdateServer=https://updates.example.org/\n";
  const std::string administered = ReadFile(conf);
  ASSERT_EQ(setup({"--owner", "nobody"}).exit_code, 0);
  WriteFile("sysroot/var/lib/tolbrin/vmautorun.ini", "[jobs]\n");
  ASSERT_EQ(lchown(Sys("/var/lib/tolbrin/vmautorun.ini").c_str(), getpwnam("nobody")->pw_uid,
                   getpwnam("nobody")->pw_gid),
            0);
  r = setup({"--owner", "daemon"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadFile(conf), administered);
  struct stat st {};
  ASSERT_EQ(lstat(Sys("/var/lib/tolbrin/vmautorun.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam("daemon")->pw_uid);
  ASSERT_TRUE(fs::is_symlink(EnableLink()));
  ASSERT_TRUE(active());

  // A stop that fails does not hold the removal up: it is said, and the package goes.
  WriteFile("systemctl.fail-stop", "");
  fs::remove(Path("systemctl.log"));
  r = dpkg({"-r", "tolbrin"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("TolbrinSvc.service could not be stopped"));
  EXPECT_EQ(status(), "deinstall ok config-files 1.0.102");
  EXPECT_FALSE(fs::exists(program));
  fs::remove(Path("systemctl.fail-stop"));

  // Reinstalled: the enabled state came through the removal, the service is started (it runs
  // still, so the start changes nothing), and the configuration is the administrator's.
  fs::remove(Path("systemctl.log"));
  r = dpkg({"-i", deb});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(SystemctlCalls(), ::testing::ElementsAreArray(started));
  EXPECT_FALSE(fs::is_symlink(mask)) << "the mask of the removal is gone";
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("tolbrin-setup")));
  EXPECT_EQ(ReadFile(conf), administered);

  // Removed: the service stops; it stays enabled, and the configuration, owner, data and logs
  // stay, and dpkg still knows the package (for purge). It is not masked: a masked unit with
  // the owner's drop-in stays "changed on disk" for systemd. /opt stays the system's.
  fs::remove(Path("systemctl.log"));
  r = dpkg({"-r", "tolbrin"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(SystemctlCalls(), ElementsAre("stop TolbrinSvc.service", "--system daemon-reload"));
  EXPECT_FALSE(active());
  EXPECT_EQ(status(), "deinstall ok config-files 1.0.102");
  EXPECT_FALSE(fs::exists(program));
  EXPECT_TRUE(fs::is_symlink(EnableLink()));
  EXPECT_FALSE(fs::is_symlink(mask));
  EXPECT_EQ(ReadFile(conf), administered);
  EXPECT_THAT(ReadFile(DropIn()), HasSubstr("User=daemon"));
  EXPECT_TRUE(fs::exists(Sys("/var/lib/tolbrin/vmautorun.ini")));
  EXPECT_TRUE(fs::is_directory(Sys("/var/log/tolbrin")));
  EXPECT_TRUE(fs::is_directory(Sys("/opt")));

  // Reinstalled while policy-rc.d forbids starting services (as in a chroot being built): the
  // service stays stopped, and enabled.
  const std::string policy = WriteFile("sysroot/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
  chmod(policy.c_str(), 0755);
  fs::remove(Path("systemctl.log"));
  r = dpkg({"-i", deb});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(SystemctlCalls(), ElementsAre("--system daemon-reload"));
  EXPECT_THAT(r.output, HasSubstr("policy-rc.d returned 101"));
  EXPECT_FALSE(active());
  EXPECT_TRUE(fs::is_symlink(EnableLink()));
  fs::remove(policy);

  // A removal that dpkg abandons after the stop starts the service again.
  fs::remove(Path("systemctl.log"));
  r = run_script("prerm", {"remove"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  r = run_script("postinst", {"abort-remove"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> stop_then_start = {"stop TolbrinSvc.service"};
  stop_then_start.insert(stop_then_start.end(), started.begin(), started.end());
  EXPECT_THAT(SystemctlCalls(), ::testing::ElementsAreArray(stop_then_start));
  EXPECT_TRUE(active());

  // Upgraded: the new unit is loaded, the running service is left alone (no stop, no restart).
  fs::remove(Path("systemctl.log"));
  r = dpkg({"-i", newer});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(status(), "install ok installed 1.0.103");
  EXPECT_THAT(SystemctlCalls(), ::testing::ElementsAreArray(started));
  EXPECT_TRUE(active());
  EXPECT_EQ(ReadFile(conf), administered);
  EXPECT_TRUE(fs::is_symlink(EnableLink()));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("tolbrin-setup")));

  // The administrator masks the service; installing again says so and how to unmask it, and
  // starts nothing.
  Tool(Sys("/usr/bin/systemctl"), {"stop", "TolbrinSvc.service"});
  fs::create_symlink("/dev/null", mask);
  fs::remove(Path("systemctl.log"));
  r = dpkg({"-i", newer});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("tolbrin: TolbrinSvc.service is masked, so it does not run. "
                                  "To unmask it:\n  sudo systemctl unmask TolbrinSvc.service\n"));
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr("tolbrin-setup")));
  EXPECT_THAT(SystemctlCalls(), ElementsAre("--system daemon-reload"));
  EXPECT_EQ(fs::read_symlink(mask), "/dev/null");
  EXPECT_FALSE(active());

  // Purged while the owner's autostart folder can't be written, even by root (a home on a share
  // with root_squash; an immutable folder stands in): everything else of Tolbrin goes, the
  // entry left is named, and dpkg forgets the package.
  const std::string autostart = Sys(HomeOf("daemon") + "/.config/autostart");
  const std::string run_once =
      WriteFile("sysroot" + HomeOf("daemon") + "/.config/autostart/TolbrinLauncher.desktop",
                "[Desktop Entry]\n");
  const bool immutable = Tool("/usr/bin/chattr", {"+i", autostart}).exit_code == 0;
  r = dpkg({"-P", "tolbrin"});
  if (immutable) Tool("/usr/bin/chattr", {"-i", autostart});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_THAT(status(), HasSubstr("no packages found matching tolbrin"));
  for (const std::string& gone :
       {conf, Sys("/etc/tolbrin"), Sys("/etc/systemd/system/TolbrinSvc.service.d"),
        Sys("/var/lib/tolbrin"), Sys("/var/log/tolbrin"), EnableLink(), state,
        Sys(tolbrin::test::InstallPrefix()), Sys("/lib/systemd/system/TolbrinSvc.service")})
    EXPECT_FALSE(fs::exists(gone) || fs::is_symlink(gone)) << gone;
  EXPECT_TRUE(fs::is_directory(Sys("/opt")));
  EXPECT_EQ(fs::read_symlink(mask), "/dev/null") << "the administrator's mask stays";
  if (immutable) {
    EXPECT_TRUE(fs::exists(run_once));
    EXPECT_THAT(r.output, HasSubstr("could not remove " + run_once));
  } else {
    EXPECT_FALSE(fs::exists(run_once));
  }
}

// The administrator's round where systemd itself answers: the package in a Debian 12 system
// that systemd-nspawn boots (a copy of the one scripts/make-test-container.sh makes, so every
// run starts alike), played by tests/install/container_round.sh as a unit inside it. Where no
// such system is at hand or none can boot, the test says so and is skipped.
TEST_F(InstallTest, PackageRoundInAContainerBootedBySystemd) {
  SKIP_IF_SANITIZED();
  if (!IsRoot()) GTEST_SKIP() << "systemd-nspawn boots containers as root";
  const char* named = getenv("TOLBRIN_TEST_CONTAINER");
  const std::string image = named ? named : "/var/tmp/tolbrin-test-container";
  if (!fs::exists("/usr/bin/systemd-nspawn"))
    GTEST_SKIP() << "systemd-nspawn is not installed (Debian's systemd-container)";
  if (!fs::exists(image + "/lib/systemd/systemd"))
    GTEST_SKIP() << "no system to boot at " << image
                 << " (scripts/make-test-container.sh makes one; TOLBRIN_TEST_CONTAINER names "
                    "another)";
  std::string error;
  const std::string deb = MakePackage(dest_ + "-packages", "", error);
  ASSERT_EQ(error, "");

  const std::string root = Path("container");
  auto copied = Tool("/bin/cp", {"-a", "--reflink=auto", image, root});
  ASSERT_EQ(copied.exit_code, 0) << copied.output;
  fs::create_directories(root + "/tolbrin-test");
  fs::copy_file(deb, root + "/tolbrin-test/tolbrin.deb");
  fs::copy_file(std::string(TOLBRIN_TEST_SOURCE_DIR) + "/install/container_round.sh",
                root + "/tolbrin-test/round.sh");
  chmod((root + "/tolbrin-test/round.sh").c_str(), 0755);
  WriteFile("container/etc/systemd/system/tolbrin-round.service",
            "[Unit]\nDescription=The package's round\nAfter=multi-user.target\n"
            "[Service]\nType=oneshot\nExecStart=/tolbrin-test/round.sh\nTimeoutStartSec=10min\n"
            "[Install]\nWantedBy=default.target\n");
  fs::create_directories(root + "/etc/systemd/system/default.target.wants");
  fs::create_symlink("/etc/systemd/system/tolbrin-round.service",
                     root + "/etc/systemd/system/default.target.wants/tolbrin-round.service");

  // Generous: a busy machine boots slowly; the round powers the container off when it ends.
  auto booted = Tool("/usr/bin/timeout",
                     {"900", "/usr/bin/systemd-nspawn", "--quiet", "--directory=" + root, "--boot",
                      "--register=no", "--keep-unit", "--private-network"});
  const auto results = tolbrin::test::LogLines(root + "/tolbrin-test/results");
  if (results.empty()) {
    const std::string tail =
        booted.output.size() > 2000 ? booted.output.substr(booted.output.size() - 2000) : booted.output;
    GTEST_SKIP() << "the container did not boot here (exit " << booted.exit_code << "):\n" << tail;
  }
  for (const auto& line : results)
    if (line.rfind("FAIL ", 0) == 0) ADD_FAILURE() << line;
  // The round came to its last check.
  ASSERT_GE(results.size(), 2u);
  EXPECT_THAT(results[results.size() - 2], HasSubstr(" purge takes the data")) << results.back();
  EXPECT_EQ(results.back(), "done");
  fs::remove_all(root);
}

}  // namespace
