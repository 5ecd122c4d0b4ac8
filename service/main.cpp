// TolbrinService: the autostart service. "/INSTALL" and "/UNINSTALL" register or remove it;
// without a switch it runs in the foreground, as systemd starts it.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "core/qst_app.h"
#include "core/sleeper.h"
#include "platform/service_host.h"
#include "service/tolbrin_service_handler.h"

namespace {

// Test knob, never set by the installation: "query,power,pass" in milliseconds shortens the
// shutdown pass's bounds so the end-to-end tests can hang vmrun without waiting minutes.
constexpr const char* kTestShutdownLimits = "TOLBRIN_TEST_SHUTDOWN_LIMITS_MS";

void ApplyTestShutdownLimits(tolbrin::TTolbrinSvc& module) {
  const char* text = std::getenv(kTestShutdownLimits);
  if (text == nullptr || *text == '\0') return;
  std::istringstream in(text);
  long long query = 0, power = 0, pass = 0;
  char c1 = 0, c2 = 0;
  if (!(in >> query >> c1 >> power >> c2 >> pass) || c1 != ',' || c2 != ',' || query <= 0 ||
      power <= 0 || pass <= 0) {
    std::cerr << "TolbrinService: " << kTestShutdownLimits << " ignored: not \"query,power,pass\""
              << std::endl;
    return;
  }
  module.shutdown_limits.query = std::chrono::milliseconds(query);
  module.shutdown_limits.power = std::chrono::milliseconds(power);
  module.shutdown_limits.pass = std::chrono::milliseconds(pass);
  module.shutdown_limits.pass_follows_stop_timeout = false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is written: a closed standard error must not end the program.
  tolbrin::PrepareProgramProcess();
  try {
    tolbrin::platform::TServiceHost host(tolbrin::kServiceName);
    tolbrin::RealSleeper sleeper;
    tolbrin::TTolbrinSvc module(host, sleeper);
    ApplyTestShutdownLimits(module);
    tolbrin::platform::ServiceRegistration reg;
    reg.name = tolbrin::kServiceName;
    reg.display_name = tolbrin::kServiceDisplayName;
    return tolbrin::platform::RunServiceApplication(argc, argv, reg, host, module);
  } catch (const std::exception& e) {
    std::cerr << "TolbrinService: " << e.what() << std::endl;
    return 1;
  }
}
