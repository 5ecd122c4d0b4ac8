// The desktop application's start-up gate: it runs before any window exists, fills the start-up
// globals, refuses to start when VMware knows no virtual machine, writes the environment
// settings, creates the general settings and the database when missing, opens the database and
// stores the user's identity. Messages and the request to end go through the dialogs.
#pragma once

#include <string>

namespace tolbrin {

// False only when no registered virtual machine was found; true otherwise, also when a step
// asked the application to end (the gate then stops at that step). Errors of a step (an
// unreadable inventory, the database, a settings file that can't be written) are raised.
bool RunStartupChecks();
// The same for a given program file (its folder holds Library/ and Resources/).
bool RunStartupChecks(const std::string& program_file);

// Whether the last gate asked the application to end; the program block reads it before it
// creates a window.
bool StartupEndRequested();

}  // namespace tolbrin
