// A small web server for the update-check tests: HTTPS (or plain HTTP) on 127.0.0.1 only, a
// port chosen by the system, one connection at a time on its own thread. Each path answers
// with a fixed status, headers and body; a "silent" server accepts connections and never says
// a word. Certificates are made by the tests with the openssl tool.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolbrin::test {

// Makes a self-signed certificate (key and certificate as PEM), by default for localhost and
// 127.0.0.1.
inline void MakeCertificate(const std::string& key_file, const std::string& cert_file,
                            const std::string& names = "DNS:localhost,IP:127.0.0.1") {
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=" +
      names + " -keyout '" + key_file + "' -out '" + cert_file + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate");
}

class HttpsTestServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    // A hostile body: without a length, the body again and again until the client leaves
    // (16 MiB at most), or one byte of it every drip_ms (10 seconds at most).
    bool endless = false;
    int drip_ms = 0;
  };
  enum class Mode { kHttps, kHttp, kSilent };

  // For kHttps, key and certificate files are needed.
  explicit HttpsTestServer(Mode mode, const std::string& key_file = "",
                           const std::string& cert_file = "")
      : mode_(mode) {
    // A client that leaves mid-answer must end a write, not the test program.
    ::signal(SIGPIPE, SIG_IGN);
    if (mode_ == Mode::kHttps) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server certificate not usable");
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("test server cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~HttpsTestServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  int port() const { return port_; }
  std::string Base() const {
    return std::string(mode_ == Mode::kHttp ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_);
  }

  void Route(const std::string& path, Response r) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(r);
  }
  // Request heads seen so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Connections accepted so far (also those that never got to a request).
  int Connections() const { return connections_; }
  // Connections the server is done with (answered, or ended by the client).
  int Served() const { return served_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      if (mode_ == Mode::kSilent) {
        held_.push_back(c);  // open and mute until the server ends
        continue;
      }
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(c);
      close(c);
      ++served_;
    }
  }

  void Serve(int c) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {  // the client refused our certificate
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    auto read = [&](char* buf, int n) {
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(recv(c, buf, n, 0));
    };
    auto write = [&](const std::string& s) {
      size_t done = 0;
      while (done < s.size()) {
        int chunk = static_cast<int>(std::min<size_t>(s.size() - done, 16384));
        int w = ssl ? SSL_write(ssl, s.data() + done, chunk)
                    : static_cast<int>(send(c, s.data() + done, chunk, MSG_NOSIGNAL));
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
      return true;
    };
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = read(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    size_t sp1 = head.find(' '), sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Response r{404, "not found", {}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(head);
      auto it = routes_.find(path);
      if (it != routes_.end()) r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    if (!r.endless && r.drip_ms == 0)
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& h : r.headers) out += h + "\r\n";
    out += "\r\n";
    if (r.endless && !r.body.empty()) {
      bool ok = write(out);
      for (size_t sent = 0; ok && !stop_ && sent < (16u << 20); sent += r.body.size())
        ok = write(r.body);
    } else if (r.drip_ms > 0) {
      bool ok = write(out);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (size_t i = 0; ok && !stop_ && std::chrono::steady_clock::now() < until; ++i) {
        ok = write(std::string(1, r.body.empty() ? ' ' : r.body[i % r.body.size()]));
        std::this_thread::sleep_for(std::chrono::milliseconds(r.drip_ms));
      }
    } else {
      write(out + r.body);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Mode mode_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace tolbrin::test
