// What a main window under test reads, in a fresh sandbox with the simulated VMware.
#pragma once

#include <filesystem>
#include <string>

#include "core/app_db.h"
#include "core/general_settings.h"
#include "core/startup_globals.h"
#include "support/sandbox.h"
#include "support/vmsim_fixture.h"

namespace tolbrin::test {

// The data folder holds the template database (connected) and default settings; logs, pictures
// and vmrun come from the sandbox and the build.
inline void PrepareMainWindowSandbox(SandboxEnv& env, VmSim& sim) {
  UserAppSupportPath = env.Path("data/");
  UserAppLogPath = env.Path("logs/");
  LogFileName = "TolbrinGUI.log";
  ResourcesPath = std::string(TOLBRIN_BIN_DIR) + "/Resources/";
  VmrunPath = sim.VmrunPath();
  std::filesystem::create_directories(UserAppSupportPath);
  std::filesystem::copy_file(TOLBRIN_TEMPLATE_DB, UserAppSupportPath + "tolbrin.db");
  TAppDB::connectToSQLDatabase();
  TZelkSettings::CreateDefaults();
}

}  // namespace tolbrin::test
