#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/user_identity.h"

namespace tolbrin::platform {

UserIdentity CurrentUser() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "getpwuid_r");
    if (!found)
      throw std::system_error(ENOENT, std::generic_category(), "no passwd entry for this user");
    return UserIdentity{pw.pw_name ? pw.pw_name : "", pw.pw_gecos ? pw.pw_gecos : ""};
  }
}

std::string FullNameFromGecos(std::string_view gecos) {
  return std::string(gecos.substr(0, gecos.find(',')));
}

}  // namespace tolbrin::platform
