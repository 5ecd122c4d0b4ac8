// A shared library loaded when a program first needs it, not at every start.
#pragma once

#include <string>

namespace tolbrin::platform {

// Loads the library by its file name (searched as the system's loader searches) and keeps it
// loaded for the rest of the process. nullptr when it can't be loaded.
void* LoadSharedLibrary(const std::string& name);
// The address of an exported symbol of a loaded library; nullptr when it has none.
void* FindLibrarySymbol(void* library, const char* symbol);

}  // namespace tolbrin::platform
