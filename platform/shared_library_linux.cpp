#include <dlfcn.h>

#include "platform/shared_library.h"

namespace tolbrin::platform {

void* LoadSharedLibrary(const std::string& name) {
  // Local: its symbols must not stand in for those of anything loaded later.
  return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* FindLibrarySymbol(void* library, const char* symbol) {
  return library ? ::dlsym(library, symbol) : nullptr;
}

}  // namespace tolbrin::platform
