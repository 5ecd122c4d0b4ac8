// One update check per instance: asks the update server for the latest version and offers the
// download. Shows its own messages through the dialogs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolbrin {

namespace platform {
class TInterrupt;
}

// The key of /etc/tolbrin/tolbrin.conf that names the update server, and its default.
inline constexpr char kParamUpdateServer[] = "UpdateServer";
inline constexpr char kDefaultUpdateServer[] = "https://www.tolbrin.example";
// Path of the update document on that server.
inline constexpr char kUpdateDocumentPath[] = "/updates/tbq-ws/1/latest.xml";
// The document is a few hundred bytes; a larger answer is refused.
inline constexpr size_t kMaxUpdateDocumentBytes = 64 * 1024;

inline constexpr char kMsgSecureConnection[] =
    "Error with secure connection to tolbrin servers while trying to get info about the latest "
    "version.";
inline constexpr char kMsgNoData[] = "No data was received from the update server.";
inline constexpr char kMsgDownloadCancelled[] = "Download cancelled.";
inline constexpr char kMsgUpToDate[] = "Your Tolbrin is up to date.";

struct TUpdateCheckOptions {
  // Base address "https://host[:port]"; a bare "host[:port]" means https. Empty: the
  // UpdateServer parameter, else kDefaultUpdateServer.
  std::string server;
  // Tests only: a PEM file of certificates to trust in place of the system's CA bundle. It can
  // add trust, never turn the checks of peer and host name off; the program never sets it.
  std::string ca_file;
  // A stalled server must not hold the window for ever.
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds timeout{30000};
};

// What the transfer gave: the body of a successful (2xx) answer, or the failures to show.
struct TUpdateFetch {
  std::string body;
  std::vector<std::string> messages;
  // The interrupt came first: nothing is to be shown.
  bool abandoned = false;
};

class TUpdateCheck {
 public:
  TUpdateCheck();
  explicit TUpdateCheck(TUpdateCheckOptions options);
  ~TUpdateCheck();
  TUpdateCheck(const TUpdateCheck&) = delete;
  TUpdateCheck& operator=(const TUpdateCheck&) = delete;

  // True when a newer version is offered. Runs the whole check with its messages; a document
  // that is not XML or a version that can't be read ends the check with that error shown.
  bool HasNewVersion();

  // The check in two halves, for a window that must not wait on the network. The transfer
  // shows nothing and may run on any thread; a raised `stop` abandons it at once.
  TUpdateFetch FetchDocument(const std::string& url, const platform::TInterrupt* stop);
  // The rest of the check with its messages, on the UI thread.
  bool Conclude(TUpdateFetch fetched);

  // The address the check asks.
  std::string DocumentUrl() const;

 private:

  TUpdateCheckOptions options_;
  void* FNetHTTPClient = nullptr;  // the libcurl handle
  std::string FResponseText;
};

}  // namespace tolbrin
