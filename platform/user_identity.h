// The user the program runs as: the stand-in for the Windows user-name calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolbrin::platform {

struct UserIdentity {
  std::string login;  // passwd name, as stored
  std::string gecos;  // passwd comment field, whole
};

// The passwd entry of the effective user; std::system_error when there is none.
UserIdentity CurrentUser();

// The passwd name of uid; "" when there is no entry or it can't be read.
std::string UserName(std::uint32_t uid);

// The full name of a GECOS field: the text before its first comma ("" when none).
std::string FullNameFromGecos(std::string_view gecos);

}  // namespace tolbrin::platform
