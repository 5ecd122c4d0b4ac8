// TolbrinService: the autostart service. "/INSTALL" and "/UNINSTALL" register or remove it;
// without a switch it runs in the foreground, as systemd starts it.
#include <exception>
#include <iostream>

#include "core/sleeper.h"
#include "platform/service_host.h"
#include "service/tolbrin_service_handler.h"

int main(int argc, char** argv) {
  try {
    tolbrin::platform::TServiceHost host(tolbrin::kServiceName);
    tolbrin::RealSleeper sleeper;
    tolbrin::TTolbrinSvc module(host, sleeper);
    tolbrin::platform::ServiceRegistration reg;
    reg.name = tolbrin::kServiceName;
    reg.display_name = tolbrin::kServiceDisplayName;
    return tolbrin::platform::RunServiceApplication(argc, argv, reg, host, module);
  } catch (const std::exception& e) {
    std::cerr << "TolbrinService: " << e.what() << std::endl;
    return 1;
  }
}
