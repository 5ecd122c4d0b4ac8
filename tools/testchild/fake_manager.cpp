// Stands for systemd's manager on a test's private system bus: owns "org.freedesktop.systemd1"
// and answers the property "SystemState" of "org.freedesktop.systemd1.Manager" with the first
// line of STATE_FILE, read anew at each call. Once the name is owned it creates
// STATE_FILE.ready; it ends when the bus goes away.
//
// Usage: tolbrin_fake_manager STATE_FILE
#include <systemd/sd-bus.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

int GetState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  std::ifstream in(static_cast<const char*>(userdata));
  std::string state;
  std::getline(in, state);
  return sd_bus_message_append(reply, "s", state.c_str());
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("SystemState", "s", GetState, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATE_FILE\n", argv[0]);
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", kManager, argv[1]) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0)
    return 1;
  std::ofstream(std::string(argv[1]) + ".ready") << "ready\n";
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
