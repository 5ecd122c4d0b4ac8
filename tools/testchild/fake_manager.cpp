// Stands for systemd's manager on a test's private system bus: owns "org.freedesktop.systemd1"
// and answers the property "SystemState" of "org.freedesktop.systemd1.Manager" with the first
// line of STATE_FILE, and "TimeoutStopUSec" of the unit TolbrinSvc.service with the first line
// of STATE_FILE.stop (an error when that file is missing), both read anew at each call.
// "ListJobs" answers a start job for each shutdown target named on a line of STATE_FILE.jobs,
// and each target answers "JobTimeoutUSec" and "JobTimeoutAction" with the two lines of
// STATE_FILE.<target> (errors when it is missing). Once the name is owned it creates
// STATE_FILE.ready; it ends when the bus goes away. With "--silent" it owns the name and never
// answers a call, as a hung manager.
//
// Usage: tolbrin_fake_manager STATE_FILE [--silent]
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string FirstLine(const std::string& path, bool& found) {
  std::ifstream in(path);
  found = static_cast<bool>(in);
  std::string line;
  std::getline(in, line);
  return line;
}

int GetState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
             sd_bus_error*) {
  bool found = false;
  const std::string state = FirstLine(static_cast<const char*>(userdata), found);
  return sd_bus_message_append(reply, "s", state.c_str());
}

int GetStopTimeout(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                   void* userdata, sd_bus_error* error) {
  bool found = false;
  const std::string text =
      FirstLine(std::string(static_cast<const char*>(userdata)) + ".stop", found);
  if (!found)
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty",
                            "no stop time-out here");
  return sd_bus_message_append(reply, "t", static_cast<std::uint64_t>(std::stoull(text)));
}

const char* const kTargets[] = {"poweroff.target", "reboot.target", "halt.target", "kexec.target"};

std::string TargetPath(const std::string& target) {
  char* path = nullptr;
  if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", target.c_str(), &path) < 0) return "";
  std::string out = path;
  free(path);
  return out;
}

int ListJobs(sd_bus_message* call, void* userdata, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r < 0) return r;
  r = sd_bus_message_open_container(reply, 'a', "(usssoo)");
  std::ifstream in(std::string(static_cast<const char*>(userdata)) + ".jobs");
  std::string unit;
  std::uint32_t id = 100;
  while (r >= 0 && std::getline(in, unit)) {
    if (unit.empty()) continue;
    const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(++id);
    r = sd_bus_message_append(reply, "(usssoo)", id, unit.c_str(), "start", "waiting", job.c_str(),
                              TargetPath(unit).c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

// The target's file holds its job time-out, then its action; `line` 0 or 1 gives one of them.
int TargetLine(const char* path, void* userdata, int line, std::string& value,
               sd_bus_error* error) {
  char* target = nullptr;
  if (sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &target) <= 0)
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownObject", "no unit");
  std::ifstream in(std::string(static_cast<const char*>(userdata)) + "." + target);
  free(target);
  for (int i = 0; i <= line; ++i)
    if (!std::getline(in, value))
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownProperty",
                              line == 0 ? "no job time-out here" : "no job time-out action here");
  return 0;
}

int GetJobTimeout(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                  void* userdata, sd_bus_error* error) {
  std::string usec;
  if (const int r = TargetLine(path, userdata, 0, usec, error); r < 0) return r;
  return sd_bus_message_append(reply, "t", static_cast<std::uint64_t>(std::stoull(usec)));
}

int GetJobTimeoutAction(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error* error) {
  std::string action;
  if (const int r = TargetLine(path, userdata, 1, action, error); r < 0) return r;
  return sd_bus_message_append(reply, "s", action.c_str());
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("SystemState", "s", GetState, 0, 0),
    SD_BUS_METHOD("ListJobs", "", "a(usssoo)", ListJobs, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kTarget[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("JobTimeoutUSec", "t", GetJobTimeout, 0, 0),
    SD_BUS_PROPERTY("JobTimeoutAction", "s", GetJobTimeoutAction, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kService[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("TimeoutStopUSec", "t", GetStopTimeout, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  const bool silent = argc == 3 && std::strcmp(argv[2], "--silent") == 0;
  if (argc != 2 && !silent) {
    std::fprintf(stderr, "usage: %s STATE_FILE [--silent]\n", argv[0]);
    return 2;
  }
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
                               "org.freedesktop.systemd1.Manager", kManager, argv[1]) < 0 ||
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1/unit/TolbrinSvc_2eservice",
                               "org.freedesktop.systemd1.Service", kService, argv[1]) < 0)
    return 1;
  for (const char* target : kTargets)
    if (sd_bus_add_object_vtable(bus, nullptr, TargetPath(target).c_str(),
                                 "org.freedesktop.systemd1.Unit", kTarget, argv[1]) < 0)
      return 1;
  if (sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) return 1;
  std::ofstream(std::string(argv[1]) + ".ready") << "ready\n";
  if (silent) {
    // Calls pile up unread; the connection stays, so the bus never says the name is gone.
    for (;;) pause();
  }
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
