/*
 * Serves ILogonSessions from logind through sd-login. Sessions come from sd_get_sessions, each
 * named by its owner's user name and the upper-cased host name. The one window station, "WinSta0",
 * exists only while seat0's active session is graphical, and its handle is that session's owner
 * uid. Moving to a station or closing it does nothing.
 */
#include "platform/logon_sessions.h"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/user_identity.h"

namespace tolbrin::platform {

namespace {

// Takes a string that sd-login allocated, copies it and frees it; null gives "".
std::string Take(char* s) {
  std::string out = s ? s : "";
  free(s);
  return out;
}

bool IsGraphical(const std::string& session) {
  char* type = nullptr;
  if (sd_session_get_type(session.c_str(), &type) < 0) return false;
  std::string t = Take(type);
  // Only these session types count as graphical; a text console's does not.
  return t == "x11" || t == "wayland" || t == "mir";
}

std::optional<long> Handle(const std::string& session) {
  uid_t uid = 0;
  if (sd_session_get_uid(session.c_str(), &uid) < 0) return std::nullopt;
  return static_cast<long>(uid);
}

// The active session of seat0 when it is graphical.
std::optional<std::string> ActiveGraphicalSession(uid_t* uid_out = nullptr) {
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) < 0) return std::nullopt;
  std::string s = Take(session);
  if (!IsGraphical(s)) return std::nullopt;
  // uid_out is written only when the session is graphical.
  if (uid_out) *uid_out = uid;
  return s;
}

std::optional<std::string> OwnSession() {
  char* session = nullptr;
  // Pid 0 asks for the calling process's own session.
  if (sd_pid_get_session(0, &session) < 0) return std::nullopt;
  return Take(session);
}

std::string UpperAscii(std::string s) {
  // ASCII letters only, so "myhost" becomes "MYHOST" and other bytes stay.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

class LogindSessions : public ILogonSessions {
 public:
  bool EnumerateLogonSessions(std::vector<LogonSessionData>& out) override {
    char** ids = nullptr;
    int n = sd_get_sessions(&ids);
    if (n < 0) return false;
    char host[256] = {};
    // The zeroed buffer and the size one short of it keep the name terminated even when it is cut.
    gethostname(host, sizeof host - 1);
    for (int i = 0; i < n; ++i) {
      std::string id = ids[i];
      // Each id is freed right after its copy, even when the session is then skipped.
      free(ids[i]);
      uid_t uid = 0;
      if (sd_session_get_uid(id.c_str(), &uid) < 0) continue;
      LogonSessionData d;
      d.user_name = UserName(uid);
      // A uid without a user name leaves its session out.
      if (d.user_name.empty()) continue;
      d.logon_domain = UpperAscii(host);
      // Only types 2 and 10 are produced; the cached types never are.
      d.logon_type = sd_session_is_remote(id.c_str()) > 0 ? kLogonRemoteInteractive : kLogonInteractive;
      char* cls = nullptr;
      // Any class other than "user", such as a greeter's, or a failed lookup gives false.
      d.is_user_account = sd_session_get_class(id.c_str(), &cls) >= 0 && Take(cls) == "user";
      out.push_back(std::move(d));
    }
    free(ids);
    return true;
  }

  std::vector<std::string> WindowStations() override {
    if (ActiveGraphicalSession()) return {"WinSta0"};
    return {};
  }

  std::optional<long> ProcessWindowStation() override {
    auto s = OwnSession();
    if (!s) return std::nullopt;
    return Handle(*s);
  }

  std::optional<long> OpenWindowStation(const std::string& name) override {
    if (name != "WinSta0") return std::nullopt;
    auto s = ActiveGraphicalSession();
    if (!s) return std::nullopt;
    return Handle(*s);
  }

  // A process can't change its session; the station stays what it is.
  bool SetProcessWindowStation(long, std::uint32_t&) override { return true; }
  void CloseWindowStation(long) override {}

  bool OpenInputDesktop() override {
    uid_t uid = 0;
    if (!ActiveGraphicalSession(&uid)) return false;
    // Only root or the owner of the active graphical session counts as able to open it.
    return geteuid() == 0 || geteuid() == uid;
  }

  std::vector<std::string> Desktops() override {
    auto s = OwnSession();
    if (s && IsGraphical(*s)) return {"Default"};
    return {};
  }
};

}  // namespace

ILogonSessions& SystemLogonSessions() {
  // Function-local static: one shared object, built on the first call.
  static LogindSessions sessions;
  return sessions;
}

}  // namespace tolbrin::platform
