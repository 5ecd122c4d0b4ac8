// The users of the interactive logon sessions.
#pragma once

#include <string>
#include <vector>

#include "platform/logon_sessions.h"

namespace tolbrin {

class TlsaNtSecAPI {
 public:
  TlsaNtSecAPI() = delete;
  // Adds one entry per interactive user session: DOMAIN\USER,LogonTypeName|UserFlags.
  static void GetActiveUserNames(std::vector<std::string>& list,
                                 platform::ILogonSessions& sessions = platform::SystemLogonSessions());
};

}  // namespace tolbrin
