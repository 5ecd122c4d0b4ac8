// The desktop program's main routine after the application object exists: the start-up gate,
// the three windows, then the UI loop. Messages go through the dialogs in use.
#pragma once

#include <string>

namespace tolbrin {

// The program's exit code: 0 after the main window's close road; 1 when the gate found no
// machine or asked the application to end (no window is made and no loop runs), or when a
// start-up step failed with an error (its text is shown).
int RunProgramBlock();
// The same for a given program file (its folder holds Library/ and Resources/).
int RunProgramBlock(const std::string& program_file);

}  // namespace tolbrin
