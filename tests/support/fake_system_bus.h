// A private system bus for one test (dbus-daemon on a socket in the sandbox) with a stand-in
// for systemd's manager on it. The sandbox points DBUS_SYSTEM_BUS_ADDRESS at that socket, so a
// program started by the test talks to this bus or, while none runs, to no bus at all.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolbrin::test {

class FakeSystemBus {
 public:
  // `folder`: a sandbox folder for the bus's files.
  explicit FakeSystemBus(std::string folder);
  ~FakeSystemBus();
  FakeSystemBus(const FakeSystemBus&) = delete;
  FakeSystemBus& operator=(const FakeSystemBus&) = delete;

  // Whether dbus-daemon is installed.
  static bool Available();

  // Starts the bus daemon on the sandbox's socket; "" or why it could not.
  std::string Start();
  // Starts the manager stand-in, which answers "SystemState" with `state`; "" or why not.
  // A silent one owns the manager's name and never answers.
  std::string StartManager(const std::string& state, bool silent = false);
  // What the manager answers from now on.
  void SetState(const std::string& state);
  // The unit's "TimeoutStopUSec" the manager answers from now on; empty: it has none.
  void SetStopTimeout(const std::string& usec);
  // A start job of each shutdown target named, and what the target answers for its
  // "JobTimeoutUSec" and "JobTimeoutAction" (empty: the target has no job).
  void SetTargetJob(const std::string& target, const std::string& usec, const std::string& action);
  // In place of the bus daemon: a socket that takes every connection and never answers.
  // "" or why it could not be made.
  std::string StartMute();
  // Ends the bus daemon (the manager goes with it): the connections drop.
  void Stop();

 private:
  std::string folder_;
  pid_t daemon_ = -1;
  pid_t manager_ = -1;
  int mute_ = -1;
};

}  // namespace tolbrin::test
