// Who is logged on, and the interactive desktop: the stand-in for the security authority's
// logon sessions and for window stations, over logind. A local session counts as interactive,
// a remote one as remote interactive; "WinSta0" is there while seat0 has an active graphical
// session. A station's handle is the uid of the session's owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolbrin::platform {

inline constexpr std::uint32_t kLogonInteractive = 2;
inline constexpr std::uint32_t kLogonRemoteInteractive = 10;
inline constexpr std::uint32_t kLogonCachedInteractive = 11;
inline constexpr std::uint32_t kLogonCachedRemoteInteractive = 12;

struct LogonSessionData {
  std::string logon_domain;  // the host name (a local account's domain)
  std::string user_name;
  std::uint32_t logon_type = 0;
  std::uint32_t user_flags = 0;  // nothing on Linux fills it
  bool is_user_account = false;  // a user's session, not a greeter's or a lock screen's
};

class ILogonSessions {
 public:
  virtual ~ILogonSessions() = default;
  // False when the sessions can't be enumerated at all.
  virtual bool EnumerateLogonSessions(std::vector<LogonSessionData>& sessions) = 0;
  virtual std::vector<std::string> WindowStations() = 0;
  // The process's own window station; none for a process outside any session.
  virtual std::optional<long> ProcessWindowStation() = 0;
  virtual std::optional<long> OpenWindowStation(const std::string& name) = 0;
  // False with an error code when the process can't be moved to that station.
  virtual bool SetProcessWindowStation(long station, std::uint32_t& error) = 0;
  virtual void CloseWindowStation(long station) = 0;
  // Opens and closes the input desktop; whether it opened.
  virtual bool OpenInputDesktop() = 0;
  // Desktops of the process's window station.
  virtual std::vector<std::string> Desktops() = 0;
};

// The real one, over sd-login. Without logind every list is empty.
ILogonSessions& SystemLogonSessions();

}  // namespace tolbrin::platform
