// Where the running program lives.
#pragma once

#include <string>

namespace tolbrin::platform {

// Full path of the running program file ("" when it can't be read).
std::string ProgramFilePath();

}  // namespace tolbrin::platform
