/*
 * Appends one line per interactive user logon session, read from the given session enumerator:
 * upper-cased domain and user, the logon type's name and the user flags; a failed enumeration adds
 * nothing.
 */
#include "service/lsa_nt_sec_api.h"

#include "core/text_ascii.h"

namespace tolbrin {

namespace {

// Gives the four interactive logon types their names and null for any other type, which
// GetActiveUserNames then skips.
const char* LogonTypeName(std::uint32_t type) {
  switch (type) {
    case platform::kLogonInteractive: return "Interactive";
    case platform::kLogonRemoteInteractive: return "RemoteInteractive";
    case platform::kLogonCachedInteractive: return "CachedInteractive";
    case platform::kLogonCachedRemoteInteractive: return "CachedRemoteInteractive";
    default: return nullptr;
  }
}

}  // namespace

void TlsaNtSecAPI::GetActiveUserNames(std::vector<std::string>& list, platform::ILogonSessions& sessions) {
  std::vector<platform::LogonSessionData> all;
  if (!sessions.EnumerateLogonSessions(all)) return;
  for (const auto& s : all) {
    const char* type = LogonTypeName(s.logon_type);
    if (!type || !s.is_user_account) continue;
    // Appends without clearing: domain "dom", user "usr", an interactive logon and flags 0 give
    // "DOM\USR,Interactive|0".
    list.push_back(UpperCase(s.logon_domain) + "\\" + UpperCase(s.user_name) + "," + type + "|" +
                   std::to_string(s.user_flags));
  }
}

}  // namespace tolbrin
