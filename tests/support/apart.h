// Keeps the processes of one test program out of sight of the test programs run beside it. A
// service's autostart pass leaves foreground machines to any launcher process of its user, so a
// test that runs a real program, or a process named like one, must not see another test's.
#pragma once

#include <string>

namespace tolbrin::test {

enum class Apartness {
  kShared,        // RunApart was not called: the program sees the whole machine
  kOwnNamespace,  // this process is in a PID namespace of its own, with a /proc of that namespace
  kTakingTurns,   // no namespace could be made; this process holds the turn lock
};

// Moves the rest of the run into a PID and mount namespace of its own (root only): a first
// process of the namespace reaps its orphans and takes every process left behind with it when
// the tests end. Returns in the process that runs the tests; the calling process then ends
// with their status and never returns. When no namespace can be made, it waits for an exclusive
// lock on `turn_lock` instead and returns in the calling process.
Apartness RunApart(const std::string& turn_lock);
// What RunApart gave in this process.
Apartness CurrentApartness();

}  // namespace tolbrin::test
