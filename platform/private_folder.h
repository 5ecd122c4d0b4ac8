// A private folder with a name no one else can take.
#pragma once

#include <string>

namespace tolbrin::platform {

// Creates prefix + six random characters as a folder of mode 0700 and returns it with a trailing
// '/'; "" when it could not be created.
std::string CreatePrivateFolder(const std::string& prefix);

}  // namespace tolbrin::platform
