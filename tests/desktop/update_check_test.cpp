// The update check against local HTTPS servers with certificates made here.
#include "desktop/update_check.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/startup_globals.h"
#include "https_test_server.h"
#include "support/sandbox.h"

using namespace tolbrin;
using test::HttpsTestServer;
using Strings = std::vector<std::string>;

Q_DECLARE_METATYPE(Strings)

namespace {

const std::string kCrLf = "\r\n";

std::string Question(const std::string& version) {
  return "Version " + version + " is available." + kCrLf +
         "Do you want to download this new version to your download folder now?" + kCrLf + kCrLf +
         "Select Yes to start the download." + kCrLf + "Select No to cancel.";
}

std::string Doc(const std::string& version,
                const std::string& url = "https://127.0.0.1/dl/Tolbrin.zip") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n  <latest>" + version +
         "</latest>\n  <latest-url>" + url +
         "</latest-url>\n  <latest-notes>https://127.0.0.1/notes</latest-notes>\n</update>\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

class UpdateCheckTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::SandboxEnv> env_;
  std::string certs_;
  std::unique_ptr<HttpsTestServer> server_;  // trusted through the test's own CA file
  std::string opened_;                       // what the fake xdg-open was given

  test::RecordingDialogs& dialogs() { return env_->dialogs(); }

  TUpdateCheckOptions Options() {
    TUpdateCheckOptions o;
    o.server = server_->Base();
    o.ca_file = certs_ + "/trusted.pem";
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.timeout = std::chrono::milliseconds(20000);
    return o;
  }
  bool Run(const std::string& body, int status = 200, std::vector<std::string> headers = {}) {
    server_->Route(kUpdateDocumentPath, {status, body, std::move(headers)});
    TUpdateCheck check(Options());
    return check.HasNewVersion();
  }

 private slots:
  void initTestCase() {
    // The tests' servers are on this machine: a proxy named by the environment is never asked.
    setenv("no_proxy", "*", 1);
    setenv("NO_PROXY", "*", 1);
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolbrin-certs-XXXXXX").string();
    QVERIFY(mkdtemp(tmpl.data()));
    certs_ = tmpl;
    test::MakeCertificate(certs_ + "/trusted.key", certs_ + "/trusted.pem");
    test::MakeCertificate(certs_ + "/unknown.key", certs_ + "/unknown.pem");
    test::MakeCertificate(certs_ + "/other.key", certs_ + "/other.pem",
                          "DNS:updates.other.example");
    server_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Mode::kHttps,
                                                certs_ + "/trusted.key", certs_ + "/trusted.pem");
  }
  void cleanupTestCase() {
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(certs_, ec);
  }
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    AppVersion = "1.0.102";
    opened_ = env_->Path("opened.txt");
    std::string script = env_->WriteFile(
        "sysroot/usr/bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened_ + ".tmp'\nmv '" +
                                        opened_ + ".tmp' '" + opened_ + "'\n");
    chmod(script.c_str(), 0755);
  }
  void cleanup() { env_.reset(); }

  void versionTable_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("newer");
    QTest::addColumn<Strings>("messages");
    const Strings cancelled{kMsgDownloadCancelled}, upToDate{kMsgUpToDate};
    QTest::newRow("1.0.103") << "1.0.103" << true << cancelled;
    QTest::newRow("1.1.0") << "1.1.0" << true << cancelled;
    QTest::newRow("2.0 decided by the first part") << "2.0" << true << cancelled;
    QTest::newRow("blanks around 1.0.103") << "  1.0.103 \t" << true << cancelled;
    QTest::newRow("1.0.102") << "1.0.102" << false << upToDate;
    QTest::newRow("1.0.99") << "1.0.99" << false << upToDate;
    QTest::newRow("0.9") << "0.9" << false << upToDate;
    QTest::newRow("empty") << "" << false << upToDate;
    QTest::newRow("blanks only") << "   " << false << upToDate;
    QTest::newRow("1.0 misses its third part")
        << "1.0" << false << Strings{"'' is not a valid integer value"};
    QTest::newRow("2 has no dot") << "2" << false << Strings{"'' is not a valid integer value"};
    QTest::newRow("letters") << "1.x.0" << false << Strings{"'x' is not a valid integer value"};
    QTest::newRow("beyond 32 bits")
        << "1.0.4294967398" << false << Strings{"'4294967398' is not a valid integer value"};
  }
  void versionTable() {
    QFETCH(QString, offered);
    QFETCH(bool, newer);
    QFETCH(Strings, messages);
    QCOMPARE(Run(Doc(offered.toStdString())), newer);
    QCOMPARE(dialogs().messages, messages);
    if (newer) {
      QCOMPARE(dialogs().questions, Strings{Question(offered.toStdString())});
    } else {
      QVERIFY(dialogs().questions.empty());
    }
    QVERIFY(!std::filesystem::exists(opened_));
  }

  void yesOpensTheAddressAndElementNamesIgnoreCase() {
    dialogs().yes_answer = true;
    std::string url = "https://127.0.0.1/dl/Tolbrin 1.0.103.zip?a=1&b=2";
    std::string doc =
        "<Root><latest>1.0.50</latest><LATEST>1.0.103</LATEST><Latest-URL>https://127.0.0.1/dl/"
        "Tolbrin "
        "1.0.103.zip?a=1&amp;b=2</Latest-URL><deeper><latest>9.9.9</latest></deeper></Root>";
    QVERIFY(Run(doc));
    QCOMPARE(dialogs().questions, Strings{Question("1.0.103")});
    QVERIFY(dialogs().messages.empty());
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(opened_), 10000);
    QCOMPARE(ReadAll(opened_), url);

    // The request: the document's path, our user agent.
    auto heads = server_->Requests();
    QVERIFY(!heads.empty());
    QVERIFY(heads.back().rfind(std::string("GET ") + kUpdateDocumentPath + " HTTP/1.1\r\n", 0) ==
            0);
    QVERIFY(heads.back().find("User-Agent: tolbrin URI Client/1.0\r\n") != std::string::npos);
  }

  void yesOpensOnlyAnHttpsAddress() {
    dialogs().yes_answer = true;
    QVERIFY(Run(Doc("1.0.103", "http://127.0.0.1/dl/Tolbrin.zip")));
    QCOMPARE(
        dialogs().messages,
        Strings{"The download address is not an https address: http://127.0.0.1/dl/Tolbrin.zip"});
    QVERIFY(!std::filesystem::exists(opened_));
  }

  void emptyBodyIsNoData() {
    QVERIFY(!Run(""));
    QCOMPARE(dialogs().messages, Strings{kMsgNoData});
    QVERIFY(dialogs().questions.empty());
  }

  void onlyA2xxAnswerCounts_data() {
    QTest::addColumn<int>("status");
    QTest::newRow("404") << 404;
    QTest::newRow("500") << 500;
    QTest::newRow("304") << 304;
  }
  void onlyA2xxAnswerCounts() {
    QFETCH(int, status);
    QVERIFY(!Run(Doc("9.0.0"), status));
    QCOMPARE(dialogs().messages,
             (Strings{"The update server answered with HTTP status " + std::to_string(status) + ".",
                      kMsgNoData}));
    QVERIFY(dialogs().questions.empty());
  }

  void notXmlEndsWithTheReadersError() {
    QVERIFY(!Run("<update><latest>1.0.103</latest>"));
    QCOMPARE(dialogs().messages.size(), size_t{1});
    QVERIFY(dialogs().messages[0].rfind("The update document is not well-formed XML: ", 0) == 0);
    QVERIFY(dialogs().questions.empty());
  }

  void unknownCertificateIsASecureConnectionError() {
    HttpsTestServer stranger(HttpsTestServer::Mode::kHttps, certs_ + "/unknown.key",
                             certs_ + "/unknown.pem");
    stranger.Route(kUpdateDocumentPath, {200, Doc("9.0.0"), {}});
    TUpdateCheckOptions o = Options();
    o.server = stranger.Base();
    TUpdateCheck check(o);
    QVERIFY(!check.HasNewVersion());
    const auto& m = dialogs().messages;
    QCOMPARE(m.size(), size_t{3});
    QCOMPARE(m[0], std::string(kMsgSecureConnection));
    QVERIFY(!m[1].empty());
    QCOMPARE(m[2], std::string(kMsgNoData));
    QVERIFY(stranger.Requests().empty());
  }

  // A certificate that is trusted but made out for another host is refused as well.
  void aTrustedCertificateForAnotherHostIsRefused() {
    HttpsTestServer other(HttpsTestServer::Mode::kHttps, certs_ + "/other.key",
                          certs_ + "/other.pem");
    other.Route(kUpdateDocumentPath, {200, Doc("9.0.0"), {}});
    TUpdateCheckOptions o = Options();
    o.server = other.Base();
    o.ca_file = certs_ + "/other.pem";
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages.size(), size_t{3});
    QCOMPARE(dialogs().messages[0], std::string(kMsgSecureConnection));
    QCOMPARE(dialogs().messages[2], std::string(kMsgNoData));
    // The name is checked after the handshake, so the server may see a connection, never a
    // request.
    for (const std::string& head : other.Requests()) QVERIFY(head.empty());
  }

  void withoutTheTestSeamOnlyTheSystemStoreIsTrusted() {
    server_->Route(kUpdateDocumentPath, {200, Doc("9.0.0"), {}});
    TUpdateCheckOptions o = Options();
    o.ca_file.clear();
    size_t before = server_->Requests().size();
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages.front(), std::string(kMsgSecureConnection));
    QCOMPARE(dialogs().messages.back(), std::string(kMsgNoData));
    QCOMPARE(server_->Requests().size(), before);
  }

  void plainHttpIsRefused() {
    HttpsTestServer plain(HttpsTestServer::Mode::kHttp);
    plain.Route(kUpdateDocumentPath, {200, Doc("9.0.0"), {}});
    TUpdateCheckOptions o = Options();
    o.server = plain.Base();
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages, (Strings{"The update server's address is not an https address: " +
                                              plain.Base() + kUpdateDocumentPath,
                                          kMsgNoData}));
    QCOMPARE(plain.Connections(), 0);
  }

  void redirectsStayOnHttps() {
    HttpsTestServer plain(HttpsTestServer::Mode::kHttp);
    plain.Route("/latest.xml", {200, Doc("9.0.0"), {}});
    QVERIFY(!Run("", 302, {"Location: " + plain.Base() + "/latest.xml"}));
    QCOMPARE(dialogs().messages.size(), size_t{2});
    QCOMPARE(dialogs().messages[1], std::string(kMsgNoData));
    QCOMPARE(plain.Connections(), 0);

    // A redirect to another https address is followed.
    dialogs().messages.clear();
    server_->Route("/moved.xml", {200, Doc("1.0.103"), {}});
    QVERIFY(Run("", 301, {"Location: " + server_->Base() + "/moved.xml"}));
    QCOMPARE(dialogs().questions, Strings{Question("1.0.103")});
  }

  void aServerThatNeverAnswersEndsWithinTheTimeOut() {
    HttpsTestServer silent(HttpsTestServer::Mode::kSilent);
    TUpdateCheckOptions o = Options();
    o.server = "https://127.0.0.1:" + std::to_string(silent.port());
    o.timeout = std::chrono::milliseconds(800);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QVERIFY2(timer.elapsed() < 15000, "the check did not end at its time-out");
    QCOMPARE(dialogs().messages.size(), size_t{2});
    QVERIFY(!dialogs().messages[0].empty());
    QCOMPARE(dialogs().messages[1], std::string(kMsgNoData));
    QCOMPARE(silent.Connections(), 1);
  }

  // Hostile answers: a body without a length that never ends stops at 64 KiB; one that
  // comes a byte at a time ends at the time-out.
  void aBodyWithoutEndIsCutAndASlowOneTimesOut() {
    HttpsTestServer::Response endless{200, Doc("1.0.103"), {}};
    endless.endless = true;
    server_->Route(kUpdateDocumentPath, endless);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!TUpdateCheck(Options()).HasNewVersion());
    QCOMPARE(dialogs().messages, (Strings{"The update server sent more than 64 KiB.", kMsgNoData}));

    dialogs().messages.clear();
    HttpsTestServer::Response drip{200, Doc("1.0.103"), {}};
    drip.drip_ms = 50;
    server_->Route(kUpdateDocumentPath, drip);
    TUpdateCheckOptions o = Options();
    o.timeout = std::chrono::milliseconds(700);
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages.size(), size_t{2});
    QVERIFY(dialogs().messages[0].find("imeout") != std::string::npos ||
            dialogs().messages[0].find("timed out") != std::string::npos);
    QCOMPARE(dialogs().messages[1], std::string(kMsgNoData));
    QVERIFY(dialogs().questions.empty());
    QVERIFY2(timer.elapsed() < 15000, "the check did not end at its time-out");
    server_->Route(kUpdateDocumentPath, {404, "", {}});
  }

  void bodiesUpTo64KiBAreRead() {
    std::string doc = Doc("1.0.103");
    std::string exact =
        doc + "<!--" + std::string(kMaxUpdateDocumentBytes - doc.size() - 7, 'x') + "-->";
    QCOMPARE(exact.size(), kMaxUpdateDocumentBytes);
    QVERIFY(Run(exact));
    QCOMPARE(dialogs().questions.size(), size_t{1});

    dialogs().messages.clear();
    dialogs().questions.clear();
    QVERIFY(!Run(exact + " "));
    QCOMPARE(dialogs().messages, (Strings{"The update server sent more than 64 KiB.", kMsgNoData}));
    QVERIFY(dialogs().questions.empty());
  }

  void theServerComesFromTheParameterFile() {
    TUpdateCheckOptions o;
    QCOMPARE(TUpdateCheck(o).DocumentUrl(),
             std::string("https://www.tolbrin.example") + kUpdateDocumentPath);
    env_->WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
                    "SystemAppPath=/opt/tolbrin/\nUpdateServer = 127.0.0.1:" +
                        std::to_string(server_->port()) + "/\n");
    QCOMPARE(TUpdateCheck(o).DocumentUrl(),
             "https://127.0.0.1:" + std::to_string(server_->port()) + kUpdateDocumentPath);
    server_->Route(kUpdateDocumentPath, {200, Doc("1.0.99"), {}});
    o.ca_file = certs_ + "/trusted.pem";
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages, Strings{kMsgUpToDate});
  }
};

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
