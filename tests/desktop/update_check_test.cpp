// The update check against local HTTPS servers with certificates made here.
#include "desktop/update_check.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/startup_globals.h"
#include "core/update_document.h"
#include "https_test_server.h"
#include "support/sandbox.h"

using namespace tolbrin;
using test::HttpsTestServer;
using Strings = std::vector<std::string>;

// Registers the vector type with Qt's meta-type system so that `QTest::addColumn<Strings>` and
// `QFETCH` can carry expected message lists in data rows.
Q_DECLARE_METATYPE(Strings)

namespace {

// The question text breaks its lines with CR LF, so expected strings must use the same pair and
// not a bare line feed.
const std::string kCrLf = "\r\n";

// Builds the exact question text the check is expected to ask. A change of wording in the check
// must be repeated here, or every test that compares questions fails.
std::string Question(const std::string& version) {
  return "Version " + version + " is available." + kCrLf +
         "Do you want to download this new version to your download folder now?" + kCrLf + kCrLf +
         "Select Yes to start the download." + kCrLf + "Select No to cancel.";
}

// Builds a well-formed update document. The version and address go in unescaped, so rows can put
// blanks, control characters or line breaks straight into the `latest` element.
std::string Doc(const std::string& version,
                const std::string& url = "https://127.0.0.1/dl/Tolbrin.zip") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n  <latest>" + version +
         "</latest>\n  <latest-url>" + url +
         "</latest-url>\n  <latest-notes>https://127.0.0.1/notes</latest-notes>\n</update>\n";
}

// The body in gzip form, as a server that compresses sends it: qCompress gives a zlib stream
// behind a 4-byte length; gzip wants the raw deflate data between its own header and trailer.
std::string Gzip(const std::string& body) {
  // `qCompress` at level 9 gives a 4-byte length, then a 2-byte zlib header, the deflate data and
  // a 4-byte Adler-32. Dropping 4 + 2 bytes in front and 4 behind leaves the raw deflate data. For
  // a 30-byte `z`, that is 20 bytes from offset 6.
  const QByteArray z = qCompress(QByteArray::fromStdString(body), 9);
  const std::string deflate =
      z.toStdString().substr(4 + 2, static_cast<size_t>(z.size()) - 4 - 2 - 4);
  // A bitwise CRC-32 over the uncompressed body, which the gzip trailer carries. `0u - (crc & 1u)`
  // is all ones when the bit shifted out is set and zero otherwise, so the polynomial is XORed in
  // only then.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : body) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // Little-endian 32-bit form, as gzip stores both the checksum and the length modulo 2^32.
  auto le32 = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // The fixed 10 bytes lead, and the trailer is the CRC followed by the uncompressed size.
  return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10) + deflate + le32(crc) +
         le32(static_cast<std::uint32_t>(body.size()));
}

// Reads the whole file in binary. A file that can't be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Runs the update check against local HTTPS servers. It checks what it returns, the messages and
// questions recorded in place of dialogs, and what the fake `xdg-open` receives.
class UpdateCheckTest : public QObject {
  Q_OBJECT

 private:
  // Made afresh in `init` and dropped in `cleanup`, so the recorded dialogs and the sandbox files
  // never carry over from one test to the next.
  std::unique_ptr<test::SandboxEnv> env_;
  // A temporary folder made once for the whole run. It holds the key and certificate pairs the
  // servers use.
  std::string certs_;
  std::unique_ptr<HttpsTestServer> server_;  // trusted through the test's own CA file
  std::string opened_;                       // what the fake xdg-open was given

  // Valid only between `init` and `cleanup`, while `env_` exists.
  test::RecordingDialogs& dialogs() { return env_->dialogs(); }

  // Points the check at the shared server and trusts only the test's own certificate. The generous
  // time-outs keep a slow machine from failing tests that aren't about time-outs.
  TUpdateCheckOptions Options() {
    TUpdateCheckOptions o;
    o.server = server_->Base();
    o.ca_file = certs_ + "/trusted.pem";
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.timeout = std::chrono::milliseconds(20000);
    return o;
  }
  // Routes the document path of the shared server to the given answer, then runs a fresh check.
  // The route stays on the server after the test, so each test that depends on it sets its own
  // first.
  bool Run(const std::string& body, int status = 200, std::vector<std::string> headers = {}) {
    server_->Route(kUpdateDocumentPath, {status, body, std::move(headers)});
    TUpdateCheck check(Options());
    return check.HasNewVersion();
  }

 private slots:
  void initTestCase() {
    // The tests' servers are on this machine: a proxy named by the environment is never asked.
    setenv("no_proxy", "*", 1);
    // Both spellings are set because programs differ in which one they read.
    setenv("NO_PROXY", "*", 1);
    // `mkdtemp` replaces the trailing X's in place, which is why the writable `data()` buffer is
    // passed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolbrin-certs-XXXXXX").string();
    // If this fails, `QVERIFY` returns at once and `certs_` stays empty.
    QVERIFY(mkdtemp(tmpl.data()));
    certs_ = tmpl;
    // "trusted" serves the shared server and is the CA file of `Options`. "unknown" is trusted by
    // no one. "other" is made out for another host name, so only the name check can refuse it.
    test::MakeCertificate(certs_ + "/trusted.key", certs_ + "/trusted.pem");
    test::MakeCertificate(certs_ + "/unknown.key", certs_ + "/unknown.pem");
    test::MakeCertificate(certs_ + "/other.key", certs_ + "/other.pem",
                          "DNS:updates.other.example");
    // One HTTPS server shared by every test, with the trusted certificate.
    server_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Mode::kHttps,
                                                certs_ + "/trusted.key", certs_ + "/trusted.pem");
  }
  void cleanupTestCase() {
    // The server stops before its key and certificate files are removed.
    server_.reset();
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of the test case.
    std::filesystem::remove_all(certs_, ec);
  }
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    // The installed version the rows of `versionTable` are compared against. 1.0.103 is newer,
    // 1.0.102 is equal.
    AppVersion = "1.0.102";
    opened_ = env_->Path("opened.txt");
    // A fake `xdg-open` in the sandbox's system root. It writes its first argument to a `.tmp`
    // file and renames it, so the file appears only complete and polling never reads half a line.
    std::string script = env_->WriteFile(
        "sysroot/usr/bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened_ + ".tmp'\nmv '" +
                                        opened_ + ".tmp' '" + opened_ + "'\n");
    // Without the execute bit the script could not be run as `xdg-open`.
    chmod(script.c_str(), 0755);
  }
  void cleanup() { env_.reset(); }

  void versionTable_data() {
    QTest::addColumn<QString>("offered");
    QTest::addColumn<bool>("newer");
    QTest::addColumn<Strings>("messages");
    // `2.0` is newer although it has only two parts, while `1.0` and `2` fail on a missing part.
    // Values past 32 bits are rejected rather than wrapped.
    const Strings cancelled{kMsgDownloadCancelled}, upToDate{kMsgUpToDate},
        noVersion{"The update server sent no version."};
    QTest::newRow("1.0.103") << "1.0.103" << true << cancelled;
    QTest::newRow("1.1.0") << "1.1.0" << true << cancelled;
    QTest::newRow("2.0 decided by the first part") << "2.0" << true << cancelled;
    QTest::newRow("blanks around 1.0.103") << "  1.0.103 \t" << true << cancelled;
    QTest::newRow("1.0.102") << "1.0.102" << false << upToDate;
    QTest::newRow("1.0.99") << "1.0.99" << false << upToDate;
    QTest::newRow("0.9") << "0.9" << false << upToDate;
    QTest::newRow("empty") << "" << false << noVersion;
    QTest::newRow("blanks only") << "   " << false << noVersion;
    QTest::newRow("1.0 misses its third part")
        << "1.0" << false << Strings{"'' is not a valid integer value"};
    QTest::newRow("2 has no dot") << "2" << false << Strings{"'' is not a valid integer value"};
    QTest::newRow("letters") << "1.x.0" << false << Strings{"'x' is not a valid integer value"};
    QTest::newRow("beyond 32 bits")
        << "1.0.4294967398" << false << Strings{"'4294967398' is not a valid integer value"};
  }
  // No row sets a Yes answer, so none may lead to an opened address.
  void versionTable() {
    QFETCH(QString, offered);
    QFETCH(bool, newer);
    QFETCH(Strings, messages);
    QCOMPARE(Run(Doc(offered.toStdString())), newer);
    QCOMPARE(dialogs().messages, messages);
    if (newer) {
      // The question names the version as one trimmed line.
      QCOMPARE(dialogs().questions, Strings{Question(offered.trimmed().toStdString())});
    } else {
      QVERIFY(dialogs().questions.empty());
    }
    QVERIFY(!std::filesystem::exists(opened_));
  }

  void yesOpensTheAddressAndElementNamesIgnoreCase() {
    dialogs().yes_answer = true;
    // The address as `xdg-open` must receive it: the blank kept, and `&amp;` in the document
    // decoded to `&`.
    std::string url = "https://127.0.0.1/dl/Tolbrin 1.0.103.zip?a=1&b=2";
    // Two `latest` children of the root differ only in case, and a deeper one says 9.9.9. The
    // expected offer is 1.0.103: names ignore case, and the nested element is not read.
    std::string doc =
        "<Root><latest>1.0.50</latest><LATEST>1.0.103</LATEST><Latest-URL>https://127.0.0.1/dl/"
        "Tolbrin "
        "1.0.103.zip?a=1&amp;b=2</Latest-URL><deeper><latest>9.9.9</latest></deeper></Root>";
    QVERIFY(Run(doc));
    QCOMPARE(dialogs().questions, Strings{Question("1.0.103")});
    QVERIFY(dialogs().messages.empty());
    // The address may be handed over after the check returns, so poll for up to 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(opened_), 10000);
    QCOMPARE(ReadAll(opened_), url);

    // The request: the document's path, our user agent.
    auto heads = server_->Requests();
    QVERIFY(!heads.empty());
    // `rfind(..., 0) == 0` tests that the last request head starts with this request line.
    QVERIFY(heads.back().rfind(std::string("GET ") + kUpdateDocumentPath + " HTTP/1.1\r\n", 0) ==
            0);
    QVERIFY(heads.back().find("User-Agent: tolbrin URI Client/1.0\r\n") != std::string::npos);
  }

  // A sign-in page of a network, or any document without "latest", offers no version: an
  // error, never "up to date".
  void aDocumentWithoutAVersionIsAnError_data() {
    QTest::addColumn<QString>("body");
    QTest::newRow("no latest element")
        << "<update><latest-url>https://127.0.0.1/dl/x.zip</latest-url></update>";
    QTest::newRow("latest only deeper") << "<update><v><latest>9.0.0</latest></v></update>";
    QTest::newRow("empty latest") << "<update><latest/></update>";
    QTest::newRow("sign-in page")
        << "<html><head><title>Sign in</title></head><body><p>Please sign in.</p></body></html>";
  }
  void aDocumentWithoutAVersionIsAnError() {
    QFETCH(QString, body);
    // The HTML row is well-formed enough to parse, so what fails is the missing version, not the
    // XML.
    QVERIFY(!Run(body.toStdString()));
    QCOMPARE(dialogs().messages, Strings{"The update server sent no version."});
    QVERIFY(dialogs().questions.empty());
  }

  // The version is shown in the question: it must be one short printable line, whatever the
  // comparison would say of it.
  void anUnshowableVersionIsAnError_data() {
    QTest::addColumn<QString>("offered");
    // Every row fails the one-line, printable, at-most-32-characters rule. Several would still
    // compare as newer than 1.0.102.
    QTest::newRow("3000 line feeds") << "2.0." + QString(3000, QChar('\n')) + "1";
    QTest::newRow("a line of its own") << "2.0.0\nYour Tolbrin is damaged, press Yes";
    QTest::newRow("carriage return") << "2.0.0\r1";
    QTest::newRow("tab inside") << "2.0\t.0";
    // "2.0." plus 29 zeros is 33 characters, one past the limit.
    QTest::newRow("33 characters") << "2.0." + QString(29, QChar('0'));
    QTest::newRow("60 KB") << "2.0." + QString(60000, QChar('7'));
    QTest::newRow("a letter beyond ASCII") << QString::fromUtf8("2.0.1\xc3\xbc");
    QTest::newRow("a control character") << "2.0\x01.1";
  }
  void anUnshowableVersionIsAnError() {
    QFETCH(QString, offered);
    QVERIFY(!Run(Doc(offered.toStdString())));
    QCOMPARE(dialogs().messages,
             Strings{"The update server sent a version that is not one line of at most 32 "
                     "printable characters."});
    QVERIFY(dialogs().questions.empty());
  }
  void aVersionOf32CharactersIsShown() {
    // "2.0." plus 28 zeros is 4 + 28 = 32 characters: the limit is inclusive.
    const std::string longest = "2.0." + std::string(28, '0');
    QCOMPARE(longest.size(), kMaxShownVersionLength);
    QVERIFY(Run(Doc(longest)));
    QCOMPARE(dialogs().questions, Strings{Question(longest)});
  }

  // The check announces what it decodes, and a compressed answer is read as the document; the
  // size limit holds for what the answer unpacks to.
  void compressedAnswersAreDecoded() {
    QVERIFY(Run(Gzip(Doc("1.0.103")), 200, {"Content-Encoding: gzip"}));
    QCOMPARE(dialogs().questions, Strings{Question("1.0.103")});
    const std::string head = server_->Requests().back();
    // Finds the `Accept-Encoding` line of the request head and checks that its value names gzip.
    const size_t at = head.find("\r\nAccept-Encoding: ");
    QVERIFY2(at != std::string::npos, head.c_str());
    QVERIFY(head.substr(at, head.find("\r\n", at + 2) - at).find("gzip") != std::string::npos);

    dialogs().messages.clear();
    dialogs().questions.clear();
    // 4 << 20 is 4 MiB of blanks in a comment, which packs into far fewer bytes.
    const std::string bomb = Doc("1.0.103") + "<!--" + std::string(4 << 20, ' ') + "-->";
    const std::string packed = Gzip(bomb);
    // The packed form is under the limit, so a refusal can only come from the unpacked size.
    QVERIFY(packed.size() < kMaxUpdateDocumentBytes);
    QVERIFY(!Run(packed, 200, {"Content-Encoding: gzip"}));
    QCOMPARE(dialogs().messages, (Strings{"The update server sent more than 64 KiB.", kMsgNoData}));
    QVERIFY(dialogs().questions.empty());
  }

  void yesOpensOnlyAnHttpsAddress() {
    dialogs().yes_answer = true;
    // The check still reports a newer version; only the opening after Yes is refused.
    QVERIFY(Run(Doc("1.0.103", "http://127.0.0.1/dl/Tolbrin.zip")));
    QCOMPARE(
        dialogs().messages,
        Strings{"The download address is not an https address: http://127.0.0.1/dl/Tolbrin.zip"});
    QVERIFY(!std::filesystem::exists(opened_));
  }

  void emptyBodyIsNoData() {
    // A 200 answer with no body gives the no-data message alone.
    QVERIFY(!Run(""));
    QCOMPARE(dialogs().messages, Strings{kMsgNoData});
    QVERIFY(dialogs().questions.empty());
  }

  void onlyA2xxAnswerCounts_data() {
    QTest::addColumn<int>("status");
    QTest::newRow("404") << 404;
    QTest::newRow("500") << 500;
    // 304 is refused too, so only a 2xx answer is read as the document.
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
    // The closing `</update>` is missing. The reader's own error text follows the fixed prefix, so
    // only the prefix is compared.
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
    // The second message carries the TLS library's own wording, so it is only checked as not
    // empty.
    QCOMPARE(m.size(), size_t{3});
    QCOMPARE(m[0], std::string(kMsgSecureConnection));
    QVERIFY(!m[1].empty());
    QCOMPARE(m[2], std::string(kMsgNoData));
    // The handshake fails before a request is sent.
    QVERIFY(stranger.Requests().empty());
  }

  // A certificate that is trusted but made out for another host is refused as well.
  void aTrustedCertificateForAnotherHostIsRefused() {
    HttpsTestServer other(HttpsTestServer::Mode::kHttps, certs_ + "/other.key",
                          certs_ + "/other.pem");
    other.Route(kUpdateDocumentPath, {200, Doc("9.0.0"), {}});
    TUpdateCheckOptions o = Options();
    o.server = other.Base();
    // The certificate is its own trust anchor here, so the host name is the only thing left to
    // refuse.
    o.ca_file = certs_ + "/other.pem";
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages.size(), size_t{3});
    QCOMPARE(dialogs().messages[0], std::string(kMsgSecureConnection));
    QCOMPARE(dialogs().messages[2], std::string(kMsgNoData));
    // The check did reach this server (a refusal without a connection would prove nothing),
    // and the name is checked after the handshake: the server sees a connection that ends
    // before a request.
    QCOMPARE(other.Connections(), 1);
    // The server counts a connection as served when it ends, which may be after the check has
    // returned, so poll.
    QTRY_COMPARE_WITH_TIMEOUT(other.Served(), 1, 10000);
    for (const std::string& head : other.Requests()) QCOMPARE(head, std::string());
  }

  void withoutTheTestSeamOnlyTheSystemStoreIsTrusted() {
    server_->Route(kUpdateDocumentPath, {200, Doc("9.0.0"), {}});
    TUpdateCheckOptions o = Options();
    // An empty CA file leaves only the system store, which does not hold the test's certificate.
    o.ca_file.clear();
    size_t before = server_->Requests().size();
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages.front(), std::string(kMsgSecureConnection));
    QCOMPARE(dialogs().messages.back(), std::string(kMsgNoData));
    // No request reached the server, so the refusal came at the handshake.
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
    // The address is refused before any connection is made.
    QCOMPARE(plain.Connections(), 0);
  }

  void redirectsStayOnHttps() {
    HttpsTestServer plain(HttpsTestServer::Mode::kHttp);
    plain.Route("/latest.xml", {200, Doc("9.0.0"), {}});
    // The shared server answers 302 with an http `Location`. The redirect is refused without
    // connecting.
    QVERIFY(!Run("", 302, {"Location: " + plain.Base() + "/latest.xml"}));
    QCOMPARE(dialogs().messages.size(), size_t{2});
    QCOMPARE(dialogs().messages[1], std::string(kMsgNoData));
    QCOMPARE(plain.Connections(), 0);

    // A redirect to another https address is followed.
    dialogs().messages.clear();
    server_->Route("/moved.xml", {200, Doc("1.0.103"), {}});
    // A 301 to an https address on the same server is followed, and the moved document is read.
    QVERIFY(Run("", 301, {"Location: " + server_->Base() + "/moved.xml"}));
    QCOMPARE(dialogs().questions, Strings{Question("1.0.103")});
  }

  void aServerThatNeverAnswersEndsWithinTheTimeOut() {
    // A server that takes the connection but never answers, so the check can only end by its
    // time-out.
    HttpsTestServer silent(HttpsTestServer::Mode::kSilent);
    TUpdateCheckOptions o = Options();
    o.server = "https://127.0.0.1:" + std::to_string(silent.port());
    o.timeout = std::chrono::milliseconds(800);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    // Fifteen seconds is a loose bound: the point is that an 800 ms time-out ends the check, not
    // the time the test itself waits.
    QVERIFY2(timer.elapsed() < 15000, "the check did not end at its time-out");
    QCOMPARE(dialogs().messages.size(), size_t{2});
    QVERIFY(!dialogs().messages[0].empty());
    QCOMPARE(dialogs().messages[1], std::string(kMsgNoData));
    // The connection was made, so the time-out hit while waiting on the open connection.
    QCOMPARE(silent.Connections(), 1);
  }

  // Hostile answers: a body without a length that never ends stops at 64 KiB; one that
  // comes a byte at a time ends at the time-out.
  void aBodyWithoutEndIsCutAndASlowOneTimesOut() {
    HttpsTestServer::Response endless{200, Doc("1.0.103"), {}};
    // The body is sent without a length and never ends. Reading must stop at the size limit.
    endless.endless = true;
    server_->Route(kUpdateDocumentPath, endless);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!TUpdateCheck(Options()).HasNewVersion());
    QCOMPARE(dialogs().messages, (Strings{"The update server sent more than 64 KiB.", kMsgNoData}));

    dialogs().messages.clear();
    HttpsTestServer::Response drip{200, Doc("1.0.103"), {}};
    // A document of about 200 bytes at 50 ms a byte takes about 10 s, far past the 700 ms
    // time-out.
    drip.drip_ms = 50;
    server_->Route(kUpdateDocumentPath, drip);
    TUpdateCheckOptions o = Options();
    o.timeout = std::chrono::milliseconds(700);
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages.size(), size_t{2});
    // The library's wording varies, so "imeout" matches "Timeout" and "timeout", and "timed out"
    // is accepted as well.
    QVERIFY(dialogs().messages[0].find("imeout") != std::string::npos ||
            dialogs().messages[0].find("timed out") != std::string::npos);
    QCOMPARE(dialogs().messages[1], std::string(kMsgNoData));
    QVERIFY(dialogs().questions.empty());
    // The timer covers both checks of this test.
    QVERIFY2(timer.elapsed() < 15000, "the check did not end at its time-out");
    // Resets the route so the slow answer can't reach a later test.
    server_->Route(kUpdateDocumentPath, {404, "", {}});
  }

  void bodiesUpTo64KiBAreRead() {
    std::string doc = Doc("1.0.103");
    // 7 is the length of `<!--` plus `-->`. If the limit is 64 KiB and the document 200 bytes, the
    // filler is 65536 - 200 - 7 = 65329, giving exactly the limit.
    std::string exact =
        doc + "<!--" + std::string(kMaxUpdateDocumentBytes - doc.size() - 7, 'x') + "-->";
    QCOMPARE(exact.size(), kMaxUpdateDocumentBytes);
    QVERIFY(Run(exact));
    QCOMPARE(dialogs().questions.size(), size_t{1});

    dialogs().messages.clear();
    dialogs().questions.clear();
    // One byte past the limit is refused.
    QVERIFY(!Run(exact + " "));
    QCOMPARE(dialogs().messages, (Strings{"The update server sent more than 64 KiB.", kMsgNoData}));
    QVERIFY(dialogs().questions.empty());
  }

  void theServerComesFromTheParameterFile() {
    TUpdateCheckOptions o;
    // With no parameter file in the sandbox, the built-in server is used.
    QCOMPARE(TUpdateCheck(o).DocumentUrl(),
             std::string("https://www.tolbrin.example") + kUpdateDocumentPath);
    // A blank around `=`, no scheme and a trailing slash: the expected address adds https and does
    // not double the slash before the document path.
    env_->WriteFile("sysroot/etc/tolbrin/tolbrin.conf",
                    "SystemAppPath=/opt/tolbrin/\nUpdateServer = 127.0.0.1:" +
                        std::to_string(server_->port()) + "/\n");
    QCOMPARE(TUpdateCheck(o).DocumentUrl(),
             "https://127.0.0.1:" + std::to_string(server_->port()) + kUpdateDocumentPath);
    server_->Route(kUpdateDocumentPath, {200, Doc("1.0.99"), {}});
    // `server` stays empty, so the parameter file decides. Only the CA file is set, so the
    // handshake succeeds.
    o.ca_file = certs_ + "/trusted.pem";
    // 1.0.99 is older than the installed 1.0.102.
    QVERIFY(!TUpdateCheck(o).HasNewVersion());
    QCOMPARE(dialogs().messages, Strings{kMsgUpToDate});
  }
};

QTEST_MAIN(UpdateCheckTest)
#include "update_check_test.moc"
