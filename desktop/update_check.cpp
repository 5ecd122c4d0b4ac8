#include "desktop/update_check.h"

#include <curl/curl.h>

#include "core/dialogs.h"
#include "core/qst_app.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "core/update_document.h"
#include "platform/interrupt.h"

namespace tolbrin {

namespace {

constexpr char kUserAgent[] = "tolbrin URI Client/1.0";
constexpr char kCrLf[] = "\r\n";

struct Body {
  std::string text;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->text.size() + n > kMaxUpdateDocumentBytes) {
    body->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

bool IsHttpsUrl(std::string_view url) {
  return StartsWithTextAscii(url, "https://") && url.size() > 8;
}

}  // namespace

TUpdateCheck::TUpdateCheck() : TUpdateCheck(TUpdateCheckOptions{}) {}

TUpdateCheck::TUpdateCheck(TUpdateCheckOptions options)
    : options_(std::move(options)), FNetHTTPClient(curl_easy_init()) {}

TUpdateCheck::~TUpdateCheck() {
  if (FNetHTTPClient) curl_easy_cleanup(static_cast<CURL*>(FNetHTTPClient));
}

std::string TUpdateCheck::DocumentUrl() const {
  std::string server = Trim(options_.server);
  if (server.empty()) server = Trim(TQstApp::readProgramParam(kParamUpdateServer));
  if (server.empty()) server = kDefaultUpdateServer;
  while (!server.empty() && server.back() == '/') server.pop_back();
  if (server.find("://") == std::string::npos) server = "https://" + server;
  return server + kUpdateDocumentPath;
}

namespace {

// The transfer through a multi handle, so that the interrupt's descriptor wakes the wait at
// once: a server that accepts and never answers holds nothing but this thread.
CURLcode Perform(CURL* curl, const platform::TInterrupt* stop, bool& abandoned) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_FAILED_INIT;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode code = CURLE_OK;
  const int fd = stop ? stop->Fd() : -1;
  curl_waitfd extra{};
  extra.fd = fd;
  extra.events = CURL_WAIT_POLLIN;
  for (;;) {
    if (stop && stop->Raised()) {
      abandoned = true;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) break;
    // Without a descriptor the flag is looked at every 50 ms.
    const int wait_ms = stop && fd < 0 ? 50 : 1000;
    if (curl_multi_poll(multi, fd >= 0 ? &extra : nullptr, fd >= 0 ? 1u : 0u, wait_ms, nullptr) !=
        CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  if (!abandoned) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued))
      if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return code;
}

}  // namespace

TUpdateFetch TUpdateCheck::FetchDocument(const std::string& url, const platform::TInterrupt* stop) {
  TUpdateFetch result;
  if (!IsHttpsUrl(url)) {
    result.messages.push_back("The update server's address is not an https address: " + url);
    return result;
  }
  auto* curl = static_cast<CURL*>(FNetHTTPClient);
  if (!curl) {
    result.messages.push_back("Unable to start the HTTP client.");
    return result;
  }
  curl_easy_reset(curl);
  Body body;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Only https, also after a redirect; the certificate and the host name are checked.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Every encoding this libcurl decodes is announced and decoded; the size limit applies to
  // the decoded body.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookies allowed, kept for this check only
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  CURLcode code = Perform(curl, stop, result.abandoned);
  // The buffers above live only in this call.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (result.abandoned) return result;
  if (code != CURLE_OK) {
    if (code == CURLE_PEER_FAILED_VERIFICATION) result.messages.push_back(kMsgSecureConnection);
    if (body.too_large)
      result.messages.push_back("The update server sent more than " +
                                std::to_string(kMaxUpdateDocumentBytes / 1024) + " KiB.");
    else
      result.messages.push_back(error[0] ? error : curl_easy_strerror(code));
    return result;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // An error page is no update document, whatever it holds.
    result.messages.push_back("The update server answered with HTTP status " +
                              std::to_string(status) + ".");
    return result;
  }
  result.body = std::move(body.text);
  return result;
}

bool TUpdateCheck::HasNewVersion() { return Conclude(FetchDocument(DocumentUrl(), nullptr)); }

bool TUpdateCheck::Conclude(TUpdateFetch fetched) {
  IDialogs& dialogs = Dialogs();
  if (fetched.abandoned) return false;
  for (const std::string& message : fetched.messages) dialogs.ShowMessage(message);
  FResponseText = std::move(fetched.body);
  if (FResponseText.empty()) {
    dialogs.ShowMessage(kMsgNoData);
    return false;
  }
  bool newer = false;
  TUpdateInfo info;
  std::string version;
  try {
    info = ReadUpdateDocument(FResponseText);
    // A version that can't be read is an error, never "up to date".
    version = ShownVersion(info.version);
    newer = IsNewerVersion(AppVersion, version);
  } catch (const std::exception& e) {
    // The check ends here with the error, as an unhandled error of the command would.
    dialogs.ShowMessage(e.what());
    return false;
  }
  if (newer) {
    std::string question = "Version " + version + " is available." + kCrLf +
                           "Do you want to download this new version to your download folder now?" +
                           kCrLf + kCrLf + "Select Yes to start the download." + kCrLf +
                           "Select No to cancel.";
    if (dialogs.AskYesNo(question)) {
      // Only a secure address goes to the browser.
      if (IsHttpsUrl(Trim(info.DownloadURL)))
        TShell::Open(Trim(info.DownloadURL));
      else
        dialogs.ShowMessage("The download address is not an https address: " + info.DownloadURL);
    } else {
      dialogs.ShowMessage(kMsgDownloadCancelled);
    }
  } else {
    dialogs.ShowMessage(kMsgUpToDate);
  }
  return newer;
}

}  // namespace tolbrin
