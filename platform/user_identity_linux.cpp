#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/user_identity.h"

namespace tolbrin::platform {

namespace {

// getpwuid_r with a buffer that grows while the entry does not fit; its result code, and
// found set when there is an entry (its texts live in buf).
int LookUpUid(uid_t uid, passwd& pw, passwd*& found, std::vector<char>& buf) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    pw = passwd{};
    found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc;
  }
}

}  // namespace

UserIdentity CurrentUser() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf;
  int rc = LookUpUid(geteuid(), pw, found, buf);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "getpwuid_r");
  if (!found)
    throw std::system_error(ENOENT, std::generic_category(), "no passwd entry for this user");
  return UserIdentity{pw.pw_name ? pw.pw_name : "", pw.pw_gecos ? pw.pw_gecos : ""};
}

std::string UserName(std::uint32_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf;
  if (LookUpUid(static_cast<uid_t>(uid), pw, found, buf) != 0 || !found || !found->pw_name)
    return {};
  return found->pw_name;
}

std::string FullNameFromGecos(std::string_view gecos) {
  return std::string(gecos.substr(0, gecos.find(',')));
}

}  // namespace tolbrin::platform
