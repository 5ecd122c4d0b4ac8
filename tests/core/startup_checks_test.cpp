#include "core/startup_checks.h"

#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "core/startup_globals.h"
#include "support/named_process.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using namespace tolbrin;
using tolbrin::test::NamedProcess;

namespace {

class StartupChecksTest : public tolbrin::test::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // Only this test's own children count: other tests and programs may run a TolbrinService.
    SetProcessSnapshot([] {
      auto all = platform::SnapshotProcesses();
      std::erase_if(all, [](const platform::ProcessEntry& e) { return e.parent_pid != getpid(); });
      return all;
    });
  }
  void TearDown() override {
    SetProcessSnapshot(nullptr);
    Sandbox::TearDown();
  }
  std::string SysFile(const std::string& abs, const std::string& contents) {
    return WriteFile("sysroot" + abs, contents);
  }
};

TEST_F(StartupChecksTest, InstallPathFromVMwareConfig) {
  EXPECT_EQ(GetWorkstationInstallPath(), "") << "no config file";
  const std::pair<std::string, std::string> cases[] = {
      {"bindir = \"/opt/vm ware/bin\"\n", "/opt/vm ware/bin/"},
      {"libdir = \"/usr/lib/vmware\"\r\nbindir=/usr/bin/\r\n", "/usr/bin/"},
      {"# bindir = \"/nope\"\nbindirx = \"/nope\"\n", ""},
      {"bindir = \"\"\n", ""},
      {"bindir = \"/first\"\nbindir = \"/second\"\n", "/second/"},
  };
  for (const auto& [config, expected] : cases) {
    SysFile("/etc/vmware/config", config);
    EXPECT_EQ(GetWorkstationInstallPath(), expected) << config;
  }
}

TEST_F(StartupChecksTest, PlayerModeFromTheInstallFolder) {
  // vmware, vmplayer present -> Player mode?
  const std::tuple<bool, bool, bool> cases[] = {
      {true, true, false}, {false, true, true}, {false, false, false}, {true, false, false}};
  int n = 0;
  for (const auto& [vmware, vmplayer, player] : cases) {
    std::string folder = Path("vmware " + std::to_string(++n));
    fs::create_directories(folder);
    if (vmware) WriteFile("vmware " + std::to_string(n) + "/vmware", "");
    if (vmplayer) WriteFile("vmware " + std::to_string(n) + "/vmplayer", "");
    EXPECT_EQ(IsPlayerInstall(folder), player) << n;
    EXPECT_EQ(IsPlayerInstall(folder + "/"), player) << n;
  }
}

TEST_F(StartupChecksTest, ProductName) {
  EXPECT_EQ(VMwareProductName(), "VMware Workstation");
  PlayerMode = true;
  EXPECT_EQ(VMwareProductName(), "VMware Player");
}

TEST_F(StartupChecksTest, ProcessIsRunningIgnoresAsciiCase) {
  NamedProcess service(Path("bin"), "TolbrinService");
  EXPECT_TRUE(ProcessIsRunning("TolbrinService"));
  EXPECT_TRUE(ProcessIsRunning("tolbrinSERVICE"));
  EXPECT_FALSE(ProcessIsRunning("TolbrinServic"));
  EXPECT_FALSE(ProcessIsRunning("TolbrinService.exe"));
}

TEST_F(StartupChecksTest, ServiceIsRunningNeedsUnitAndProcess) {
  const std::string unit = "/etc/systemd/system/TolbrinSvc.service";
  for (bool unit_present : {false, true}) {
    for (bool running : {false, true}) {
      fs::remove_all(Path("sysroot/etc"));
      if (unit_present) SysFile(unit, "[Unit]\nDescription=Tolbrin Service\n\n[Service]\nType=notify\n");
      std::unique_ptr<NamedProcess> proc;
      if (running) proc = std::make_unique<NamedProcess>(Path("bin"), "TolbrinService");
      EXPECT_EQ(ServiceIsRunning(), unit_present && running)
          << "unit " << unit_present << ", running " << running;
    }
  }
  NamedProcess proc(Path("bin"), "TolbrinService");
  // A unit without a display name does not count.
  for (const char* text : {"[Unit]\nDescription=\n", "[Unit]\nDescription=   \n",
                           "[Service]\nDescription=Tolbrin Service\n", "[Unit]\nX-Description=x\n"}) {
    SysFile(unit, text);
    EXPECT_FALSE(ServiceIsRunning()) << text;
  }
}

TEST_F(StartupChecksTest, FormatByteSize) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 kB"},
      {1023, "0 kB"},
      {1048575, "1023 kB"},
      {1048576, "1 MB"},
      {1572864, "1 MB"},          // rest 512 kB: tenth 5 is not shown
      {1677721, "1.6 MB"},
      {1073741823, "1023.9 MB"},  // rest 1023 kB: capped at 9
      {1073741824, "1 GB"},
      {1181116006, "1 GB"},       // rest 102 MiB: tenth 1 is not shown
      {1288490188, "1.2 GB"},     // rest 204 MiB
      {2146435072, "1.9 GB"},     // 2047 MiB: tenth capped at 9
      {1099511627776ULL, "1 TB"},
      {1649267441664ULL, "1.5 TB"},
      {UINT64_MAX, "16777215.9 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatByteSize(bytes), text) << bytes;
}

TEST_F(StartupChecksTest, VersionText) {
  EXPECT_EQ(GetExeVersionText(), "1.0.102");
  TExeVersion v = GetExeVersion();
  EXPECT_EQ(v.Release, 0);
  EXPECT_EQ(GetExeVersionText(TExeVersion{2, 3, 4, 5}), "2.3.5");
  EXPECT_EQ(GetExeVersionText(TExeVersion{}), "0.0.0");
}

}  // namespace
