// The installation as an administrator meets it: the installed tree, the installer script with a
// fake systemctl under TOLBRIN_SYSROOT, the files that systemd, the desktop and polkit read, and
// the Debian package.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <pugixml.hpp>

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
  static void TearDownTestSuite() { fs::remove_all(dest_); }

  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_EQ(install_error_, "");
    app_ = dest_ + tolbrin::test::InstallPrefix() + "/";
    // A fake systemctl that records its arguments, one run a line.
    std::string tool = WriteFile("sysroot/usr/bin/systemctl",
                                 "#!/bin/sh\necho \"$*\" >> \"" + Path("systemctl.log") + "\"\nexit 0\n");
    chmod(tool.c_str(), 0755);
  }

  RunResult Setup(const std::vector<std::string>& args) const {
    RunOptions options;
    return RunAndWait(app_ + "tolbrin-setup", args, options);
  }
  std::vector<std::string> SystemctlCalls() const { return tolbrin::test::LogLines(Path("systemctl.log")); }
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

bool IsRoot() { return geteuid() == 0; }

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
  auto parsed = doc.load_file((dest_ + "/usr/share/polkit-1/actions/com.dorweck.tolbrin.helper.policy").c_str());
  ASSERT_TRUE(parsed) << parsed.description();
  auto action = doc.child("policyconfig").child("action");
  EXPECT_STREQ(action.attribute("id").value(), "com.dorweck.tolbrin.helper");
  auto exec = action.find_child_by_attribute("annotate", "key", "org.freedesktop.policykit.exec.path");
  EXPECT_EQ(std::string(exec.child_value()), tolbrin::test::InstallPrefix() + "/TolbrinHelper");
}

TEST_F(InstallTest, DesktopEntriesPassTheValidator) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  const std::string entry = dest_ + "/usr/share/applications/tolbrin.desktop";
  auto r = Tool("/usr/bin/desktop-file-validate", {entry});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(ReadFile(entry), HasSubstr("\nExec=" + tolbrin::test::InstallPrefix() + "/Tolbrin\n"));

  // The launcher's one-shot entry at the next logon, with a path that needs escaping.
  tolbrin::platform::WriteRunOnce("TolbrinLauncher", "\"" + app_ + "Tolbrin Launcher\"");
  const std::string once = Path("home/.config/autostart/TolbrinLauncher.desktop");
  ASSERT_TRUE(fs::exists(once));
  r = Tool("/usr/bin/desktop-file-validate", {once});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(InstallTest, SetupWritesConfigurationFoldersAndUnitAndASecondRunChangesNothing) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  auto r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;

  const std::string data = Sys("/var/lib/tolbrin/"), logs = Sys("/var/log/tolbrin/");
  EXPECT_EQ(ReadFile(Sys("/etc/tolbrin/tolbrin.conf")), "UserAppSupportPath=" + data + "\nSystemAppPath=" + app_ +
                                                            "\nSystemAppLogPath=" + logs + "\nAppLibraryPath=" + app_ +
                                                            "Library/\n");
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const auto& dir : {data, logs}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << dir;
  }
  const std::string unit = ReadFile(Sys("/etc/systemd/system/TolbrinSvc.service"));
  EXPECT_THAT(unit, HasSubstr("\nUser=nobody\n"));
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + app_ + "TolbrinService\"\n"));
  EXPECT_THAT(SystemctlCalls(), ElementsAre("daemon-reload", "enable TolbrinSvc.service", "start TolbrinSvc.service"));

  if (fs::exists("/usr/bin/systemd-analyze")) {
    auto v = Tool("/usr/bin/systemd-analyze", {"verify", Sys("/etc/systemd/system/TolbrinSvc.service")});
    EXPECT_EQ(v.exit_code, 0) << v.output;
  }

  const auto before = Snapshot();
  r = Setup({"--owner", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(InstallTest, RemoveKeepsDataAndLogsAndPurgeDeletesThem) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  ASSERT_EQ(Setup({"--owner", "nobody"}).exit_code, 0);
  WriteFile("sysroot/var/lib/tolbrin/vmautorun.ini", "[jobs]\n");
  fs::remove(Path("systemctl.log"));

  auto r = Setup({"--remove"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(Sys("/etc/systemd/system/TolbrinSvc.service")));
  EXPECT_FALSE(fs::exists(Sys("/etc/tolbrin/tolbrin.conf")));
  EXPECT_TRUE(fs::exists(Sys("/var/lib/tolbrin/vmautorun.ini")));
  EXPECT_TRUE(fs::is_directory(Sys("/var/log/tolbrin")));
  EXPECT_THAT(SystemctlCalls(), ElementsAre("stop TolbrinSvc.service", "disable TolbrinSvc.service", "daemon-reload"));

  // Removing twice is harmless; purge then takes the folders.
  ASSERT_EQ(Setup({"--remove"}).exit_code, 0);
  r = Setup({"--remove", "--purge"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(fs::exists(Sys("/var/lib/tolbrin")));
  EXPECT_FALSE(fs::exists(Sys("/var/log/tolbrin")));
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
      {{"--owner"}, "usage:"},
      {{}, "usage:"},
      {{"--purge"}, "usage:"},
      {{"--owner", "nobody", "--remove"}, "usage:"},
  };
  const auto before = Snapshot();
  for (const auto& c : cases) {
    auto r = Setup(c.args);
    EXPECT_NE(r.exit_code, 0) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.output, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(fs::exists(Path("systemctl.log")));
}

TEST_F(InstallTest, SetupRefusesLinkedFolders) {
  if (!IsRoot()) GTEST_SKIP() << "the installer must run as root";
  setenv("TOLBRIN_SYSROOT", Path("sysroot").c_str(), 1);
  fs::create_directories(Path("elsewhere"));
  fs::create_directories(Sys("/var/log"));
  fs::create_directory_symlink(Path("elsewhere"), Sys("/var/log/tolbrin"));
  auto r = Setup({"--owner", "nobody"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.output, HasSubstr("symbolic link"));
  EXPECT_FALSE(fs::exists(Sys("/etc/tolbrin/tolbrin.conf")));
}

// The package holds the installed tree and names what it needs.
TEST_F(InstallTest, DebianPackageListsTheFilesAndItsDependencies) {
#ifdef TOLBRIN_SANITIZED_BUILD
  GTEST_SKIP() << "packages are made from the unsanitized build";
#endif
  for (const char* tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  const std::string out = Path("package");
  fs::create_directories(out);
  RunOptions options;
  options.current_directory = TOLBRIN_BUILD_DIR;
  auto r = RunAndWait(TOLBRIN_CPACK_COMMAND, {"-G", "DEB", "-B", out}, options);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string deb = out + "/tolbrin_1.0.102_amd64.deb";
  ASSERT_TRUE(fs::exists(deb)) << r.output;

  auto contents = Tool("/usr/bin/dpkg-deb", {"--contents", deb});
  ASSERT_EQ(contents.exit_code, 0) << contents.output;
  const std::string prefix = "." + tolbrin::test::InstallPrefix() + "/";
  for (const std::string& f :
       {prefix + "TolbrinService", prefix + "TolbrinLauncher", prefix + "TolbrinHelper", prefix + "Tolbrin",
        prefix + "tolbrin-setup", prefix + "Library/tolbrin.db", prefix + "Library/createSupportBundle.sh",
        prefix + "Resources/Jet.qss", prefix + "7za -> /usr/bin/7za", std::string("./usr/share/applications/tolbrin.desktop"),
        std::string("./usr/share/polkit-1/actions/com.dorweck.tolbrin.helper.policy"),
        std::string("./usr/share/icons/hicolor/256x256/apps/tolbrin.png")})
    EXPECT_THAT(contents.output, HasSubstr(f));

  auto depends = Tool("/usr/bin/dpkg-deb", {"--field", deb, "Depends"});
  ASSERT_EQ(depends.exit_code, 0) << depends.output;
  for (const char* dep : {"p7zip-full", "xdg-utils", "pkexec", "libc6", "libsqlite3-0", "libqt6widgets6"})
    EXPECT_THAT(depends.output, HasSubstr(dep));
  auto prerm = Tool("/usr/bin/dpkg-deb", {"--info", deb, "prerm"});
  EXPECT_THAT(prerm.output, HasSubstr("tolbrin-setup --remove"));
}

}  // namespace
