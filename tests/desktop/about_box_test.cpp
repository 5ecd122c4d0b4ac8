// The about box and the guidance window.
#include "desktop/about_box.h"

#include <sys/stat.h>

#include <QAbstractTextDocumentLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QWheelEvent>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/startup_globals.h"
#include "desktop/dark_style.h"
#include "support/sandbox.h"

using namespace tolbrin;

namespace {

// The expected pages and the attributions message separate their lines with CR LF.
const std::string kCrLf = "\r\n";
// init fills the logo with this colour, so a shown pixel of it proves the picture came from the
// resources folder.
const QColor kLogoColour(0x12, 0x34, 0x56);

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result has one more piece than there are separators: "a\r\nb" gives {"a", "b"}, and a
// trailing CR LF gives an empty last piece.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t at; (at = text.find(kCrLf, pos)) != std::string::npos; pos = at + 2)
    lines.push_back(text.substr(pos, at - pos));
  lines.push_back(text.substr(pos));
  return lines;
}

// Every line gets its CR LF, the last one too, so groups can be joined without separators.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + kCrLf;
  return s;
}

// These three groups are the expected pieces of AboutStyleBlock: layout then script in the light
// theme, with the dark group between them in the dark theme.
const std::string kLayoutGroup =
    Lines({"<style>", "html {", " position:fixed;", " overflow:hidden;",
           " -ms-overflow-style: none;", " font-family:Arial, Helvetica, sans-serif;", "}"});
const std::string kDarkGroup = Lines({"body {", " background-color: black;", " color: white;", "}",
                                      "a, a:hover {", " color: #C59D5F;", "}"});
const std::string kScriptGroup =
    Lines({"</style>", "<script type=\"text/javascript\">", "  ",
           "document.oncontextmenu = function() { return false; }",
           "document.ondragstart   = function() { return false; }", "  ", "</script>"});

}  // namespace

class AboutBoxTest : public QObject {
  Q_OBJECT

 private:
  // It is made anew in init and dropped in cleanup, so each test gets its own resources folder and
  // its own dialog record.
  std::unique_ptr<test::SandboxEnv> env_;
  // The fake xdg-open writes the URL it was given to this file.
  std::string opened_;

  test::RecordingDialogs& dialogs() { return env_->dialogs(); }
  void WritePage(const std::string& text) { env_->WriteFile("res/About.html", text); }
  static QTextBrowser* View(TfrmAbout& box) {
    return box.findChild<QTextBrowser*>(QStringLiteral("oHtmlAbout"));
  }
  // Polls every 10 ms for up to 500 rounds, about five seconds; if the file never appears the
  // result is empty and the comparison fails.
  std::string WaitForOpened() {
    for (int i = 0; i < 500 && !std::filesystem::exists(opened_); ++i) QTest::qWait(10);
    return ReadAll(opened_);
  }

 private slots:
  void init() {
    env_ = std::make_unique<test::SandboxEnv>();
    AppVersion = "1.0.102";
    // The trailing slash matters because file names are appended to ResourcesPath directly.
    ResourcesPath = env_->Path("res") + "/";
    std::filesystem::create_directories(ResourcesPath);
    opened_ = env_->Path("opened.txt");
    // The script writes to a .tmp file and then renames it, so WaitForOpened never sees a
    // half-written URL.
    std::string script = env_->WriteFile(
        "sysroot/usr/bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened_ + ".tmp'\nmv '" +
                                        opened_ + ".tmp' '" + opened_ + "'\n");
    // Without the execute bit the script could not be run.
    chmod(script.c_str(), 0755);
    // The shipped logo, drawn at build time; any picture of ours stands for it here.
    QImage logo(256, 256, QImage::Format_ARGB32);
    logo.fill(kLogoColour);
    // If the picture cannot be written, QVERIFY in init fails the test before it runs.
    QVERIFY(logo.save(QString::fromStdString(ResourcesPath + "logo.png"), "PNG"));
  }
  void cleanup() { env_.reset(); }

  void missingPageShowsTheBuiltInPageWithTheVersion() {
    TfrmAbout box(nullptr);
    // With no About.html, the built-in page holds the style and script groups and the version
    // line.
    QCOMPARE(
        box.Page(),
        "<html><head>" + kLayoutGroup + kScriptGroup +
            "</head><body>Application version 1.0.102<br><br>About info not found.</body></html>");
    // The view shows the text only: the script is never shown, let alone run.
    QCOMPARE(View(box)->toPlainText(),
             QStringLiteral("Application version 1.0.102\n\nAbout info not found."));
    // A missing page is not an error, so no message is shown.
    QVERIFY(dialogs().messages.empty());
  }

  void placeholdersAreReplacedOnceInAnyCase() {
    // Placeholders match in any case, but each kind is replaced at its first match only: "[style]"
    // and "[Version]" change, while the later "[VERSION]" and "[STYLE]" stay. The whitespace
    // around the page is trimmed.
    WritePage(
        " \r\n\t<html><head>[style]</head><body>[Version] is not [VERSION]; "
        "[STYLE]</body></html>\r\n\r\n");
    TfrmAbout box(nullptr);
    QCOMPARE(box.Page(), "<html><head>" + kLayoutGroup + kScriptGroup +
                             "</head><body>1.0.102 is not [VERSION]; [STYLE]</body></html>");
    QCOMPARE(View(box)->toPlainText(), QStringLiteral("1.0.102 is not [VERSION]; [STYLE]"));

    // Without placeholders the page is shown as it is, trimmed.
    WritePage("\n<p>plain page, version unknown</p>  \n");
    TfrmAbout plain(nullptr);
    QCOMPARE(plain.Page(), std::string("<p>plain page, version unknown</p>"));
  }

  void theShippedPageNamesTheVersion() {
    // TOLBRIN_BIN_DIR is set by the build and holds the resources as shipped.
    std::filesystem::copy_file(TOLBRIN_BIN_DIR "/Resources/About.html",
                               ResourcesPath + "About.html");
    TfrmAbout box(nullptr);
    QVERIFY(View(box)->toPlainText().contains(QStringLiteral("version 1.0.102")));
    QVERIFY(box.Page().find("[STYLE]") == std::string::npos);
    QVERIFY(box.Page().find(kLayoutGroup) != std::string::npos);
  }

  void anUnreadablePageIsReportedAndTheBuiltInOneShown() {
    // A FIFO in place of the page cannot be read as a file; the box reports it in one message that
    // names the path, then falls back on the built-in page.
    QCOMPARE(mkfifo((ResourcesPath + "About.html").c_str(), 0600), 0);
    TfrmAbout box(nullptr);
    QCOMPARE(dialogs().messages.size(), size_t{1});
    QVERIFY(dialogs().messages[0].find(ResourcesPath + "About.html") != std::string::npos);
    QVERIFY(View(box)->toPlainText().contains(QStringLiteral("About info not found.")));
  }

  void styleBlockAndColoursFollowTheTheme() {
    // AboutStyleBlock depends only on the theme flag and is checked before any box is built.
    QCOMPARE(AboutStyleBlock(false), kLayoutGroup + kScriptGroup);
    QCOMPARE(AboutStyleBlock(true), kLayoutGroup + kDarkGroup + kScriptGroup);

    WritePage(
        "<html><head>[STYLE]</head><body><p>Version [VERSION]</p><p><a "
        "href=\"https://h.example/x\">link</a></p></body></html>");
    struct Theme {
      bool dark;
      QColor fill, stroke, title, background;
    } themes[] = {
        {true, QColor(0, 0, 0), QColor(0xA9, 0xA9, 0xA9), QColor(0xB0, 0xC4, 0xDE), Qt::black},
        {false, Qt::white, Qt::white, QColor(0, 0, 0x80), Qt::white},
    };
    for (const auto& t : themes) {
      // DarkTheme is a global that the box reads when it is built; the light case runs last, so
      // the global is false again afterwards.
      DarkTheme = t.dark;
      TfrmAbout box(nullptr);
      QCOMPARE(box.Page().find(kDarkGroup) != std::string::npos, t.dark);
      auto* panel = box.findChild<TAboutPanel*>(QStringLiteral("Rectangle1"));
      QCOMPARE(panel->FillColor(), t.fill);
      QCOMPARE(panel->StrokeColor(), t.stroke);
      QCOMPARE(
          box.findChild<QLabel*>(QStringLiteral("Text1"))->palette().color(QPalette::WindowText),
          t.title);

      // What the view draws: the page's background, and links in the dark theme's colour.
      QTextBrowser* view = View(box);
      box.show();
      QImage shot = view->grab().toImage();
      // A pixel five in from the bottom-right corner lies clear of the short page's text, so it
      // shows the background.
      QCOMPARE(shot.pixelColor(view->width() - 5, view->height() - 5), t.background);
      QColor link;
      // Walks every fragment; the colour of the last anchor found is kept.
      for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
          if (it.fragment().charFormat().isAnchor())
            link = it.fragment().charFormat().foreground().color();
      if (t.dark)
        QCOMPARE(link, QColor(0xC5, 0x9D, 0x5F));
      else
        QVERIFY(link != QColor(0xC5, 0x9D, 0x5F));
      box.close();
    }
  }

  // The program's dark look is an application style sheet, which outranks a widget's palette:
  // the box must still show its own title colour, panel and page background.
  void theDarkStyleSheetKeepsTheBoxsColours() {
    // The shipped style sheet is copied into this test's resources folder before LoadDarkStyle;
    // the next check proves a sheet was loaded.
    std::filesystem::copy_file(TOLBRIN_BIN_DIR "/Resources/Jet.qss", ResourcesPath + "Jet.qss");
    WritePage("<html><head>[STYLE]</head><body><p>Version [VERSION]</p></body></html>");
    DarkTheme = true;
    LoadDarkStyle();
    QVERIFY(!qApp->styleSheet().isEmpty());
    // The destructor clears the application style sheet and DarkTheme even when a failed check
    // returns early, so later tests start in the light look.
    struct Restore {
      ~Restore() {
        qApp->setStyleSheet(QString());
        DarkTheme = false;
      }
    } restore;
    TfrmAbout box(nullptr);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QImage shot = box.grab().toImage();
    // Gives the grabbed pixel at an offset from a child's top-left corner, as a bare QRgb.
    auto colourAt = [&](const char* name, QPoint offset) {
      QRect r = box.findChild<QWidget*>(QString::fromLatin1(name))->geometry();
      return shot.pixelColor(r.topLeft() + offset).rgb();
    };
    // Scans a child's whole rectangle for at least one pixel of the given colour, which suits text
    // whose exact position is not fixed.
    auto holds = [&](const char* name, QRgb colour) {
      QRect r = box.findChild<QWidget*>(QString::fromLatin1(name))->geometry();
      for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
          if (shot.pixelColor(x, y).rgb() == colour) return true;
      return false;
    };
    // The panel is black at 0.9 over the window: nearly black behind the title and the logo,
    // and the page's own black behind its text.
    const QRgb dark_panel = colourAt("Text1", {2, 2});
    QVERIFY2(qRed(dark_panel) < 8 && qGreen(dark_panel) < 8 && qBlue(dark_panel) < 8,
             qPrintable(QColor(dark_panel).name()));
    QCOMPARE(colourAt("oBitmapLogo", {1, 1}), dark_panel);
    QCOMPARE(QColor(colourAt("oHtmlAbout", {0, 0})), QColor(Qt::black));
    // oHtmlAbout is 425 by 233, so {424, 232} is its bottom-right pixel and {0, 0} its top-left
    // one.
    QCOMPARE(QColor(colourAt("oHtmlAbout", {424, 232})), QColor(Qt::black));
    QVERIFY2(holds("Text1", QColor(0xB0, 0xC4, 0xDE).rgb()), "the title is not light steel blue");
    // White text must appear on the black page.
    QVERIFY(holds("oHtmlAbout", QColor(Qt::white).rgb()));
    auto* attributions = box.findChild<QPushButton*>(QStringLiteral("oAttribBtn"));
    // A size hint wider than the button would mean the style sheet's font or padding cuts
    // "Attributions".
    QVERIFY2(attributions->sizeHint().width() <= attributions->width(), "the button's text is cut");
    box.close();
  }

  // The logo is the product's picture that ships in the resources folder, the one the main
  // window shows too; without it the box still opens.
  void theLogoIsTheShippedPicture() {
    {
      TfrmAbout box(nullptr);
      // The 256 by 256 picture is shown at 108 by 108, and (54, 54) is its centre.
      QImage shown = box.findChild<QLabel*>(QStringLiteral("oBitmapLogo"))->pixmap().toImage();
      QCOMPARE(shown.size(), QSize(108, 108));
      QCOMPARE(shown.pixelColor(54, 54), kLogoColour);
    }
    // The first box is gone by now, so removing the file tests a missing logo in the same folder.
    std::filesystem::remove(ResourcesPath + "logo.png");
    TfrmAbout box(nullptr);
    QVERIFY(box.findChild<QLabel*>(QStringLiteral("oBitmapLogo"))->pixmap().isNull());
    QVERIFY(dialogs().messages.empty());
  }

  void layoutAndTheViewsLimits() {
    TfrmAbout box(nullptr);
    QCOMPARE(box.windowTitle(), QStringLiteral("About Tolbrin"));
    // The size is fixed, and the children below are placed by absolute geometry.
    QCOMPARE(box.size(), QSize(553, 401));
    QVERIFY(box.windowFlags().testFlag(Qt::Tool));
    struct Place {
      const char* name;
      QRect rect;
    } places[] = {
        {"Rectangle1", {0, 0, 553, 345}},    {"Text1", {125, 24, 422, 50}},
        {"oHtmlAbout", {120, 96, 425, 233}}, {"oBitmapLogo", {5, 96, 108, 113}},
        {"oAttribBtn", {16, 368, 80, 22}},   {"oCloseBtn", {447, 368, 80, 22}},
    };
    for (const auto& p : places) {
      auto* w = box.findChild<QWidget*>(QString::fromLatin1(p.name));
      QVERIFY2(w, p.name);
      QCOMPARE(w->geometry(), p.rect);
    }
    QCOMPARE(box.findChild<QLabel*>(QStringLiteral("Text1"))->text(), QStringLiteral("Tolbrin"));
    QVERIFY(!box.findChild<QLabel*>(QStringLiteral("oBitmapLogo"))->pixmap().isNull());
    QCOMPARE(box.findChild<QPushButton*>(QStringLiteral("oAttribBtn"))->text(),
             QStringLiteral("Attributions"));
    QCOMPARE(box.findChild<QPushButton*>(QStringLiteral("oCloseBtn"))->text(),
             QStringLiteral("Close"));

    QTextBrowser* view = View(box);
    QCOMPARE(view->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(view->contextMenuPolicy(), Qt::NoContextMenu);
    QVERIFY(!view->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));  // nothing to drag
    // With openLinks off the browser never follows a link itself; aLinkOpensThroughTheShell shows
    // that clicks go to the shell instead.
    QVERIFY(!view->openLinks());
  }

  // A page longer than the view stays at its top: no wheel, key or link focus scrolls it.
  void aLongPageDoesNotScroll() {
    std::string body;
    // Eighty paragraphs make the document taller than the viewport, as the next check confirms.
    for (int i = 0; i < 80; ++i) body += "<p>line " + std::to_string(i) + "</p>";
    WritePage("<html><body>" + body +
              "<p><a href=\"https://h.example/end\">end</a></p></body></html>");
    TfrmAbout box(nullptr);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QTextBrowser* view = View(box);
    QVERIFY(view->document()->size().height() > view->viewport()->height());
    QPoint centre = view->viewport()->rect().center();
    // An angle delta of -360 is three wheel notches of 120 each, scrolling downwards.
    QWheelEvent wheel(centre, view->viewport()->mapToGlobal(centre), QPoint(), QPoint(0, -360),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view->viewport(), &wheel);
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    view->setFocus();
    QTest::keyClick(view, Qt::Key_PageDown);
    QTest::keyClick(view, Qt::Key_End);
    QTest::keyClick(view, Qt::Key_Tab);  // to the link at the end
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    QCOMPARE(view->horizontalScrollBar()->value(), 0);
  }

  void aLinkOpensThroughTheShell() {
    WritePage(
        "<html><body><p><a "
        "href=\"https://h.example/docs?a=1&amp;b=2\">Documentation</a></p></body></html>");
    TfrmAbout box(nullptr);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QTextBrowser* view = View(box);
    QTextCursor at = view->document()->find(QStringLiteral("Documentation"));
    QVERIFY(!at.isNull());
    // Moving three characters into the word puts the click point inside the anchor rather than on
    // its edge.
    at.setPosition(at.selectionStart() + 3);
    QPoint point = view->cursorRect(at).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, point);
    // The &amp; in the page reaches the shell as a plain &.
    QCOMPARE(WaitForOpened(), std::string("https://h.example/docs?a=1&b=2"));
  }

  void attributionsAndClose() {
    TfrmAbout box(nullptr);
    box.show();
    QTest::mouseClick(box.findChild<QPushButton*>(QStringLiteral("oAttribBtn")), Qt::LeftButton);
    QCOMPARE(dialogs().messages.size(), size_t{1});
    std::vector<std::string> lines = SplitCrLf(dialogs().messages[0]);
    // Five pieces also prove the message has no trailing CR LF, which would add an empty sixth
    // piece.
    QCOMPARE(lines.size(), size_t{5});
    QVERIFY(lines[0].find("logo") != std::string::npos &&
            lines[0].find("Tolbrin project") != std::string::npos &&
            lines[0].find("https://") != std::string::npos);  // with a link to the work
    QCOMPARE(lines[1],
             std::string("The operating system icons in the virtual machine selection screen"));
    // The guest pictures are taken from the Papirus theme (GPL 3) and drawn here.
    QVERIFY(lines[2].find("Papirus") != std::string::npos &&
            lines[2].find("GPL 3") != std::string::npos &&
            lines[2].find("drawn by the Tolbrin project") != std::string::npos);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    QVERIFY(lines[3].rfind("Some of our code depends on 7-zip which is licensed under the GNU LGPL "
                           "and can be found at "
                           "https://www.7-zip.org",
                           0) == 0);
    QVERIFY(lines[4].find("libsodium") != std::string::npos &&
            lines[4].find("(https://libsodium.org)") != std::string::npos);

    QTest::mouseClick(box.findChild<QPushButton*>(QStringLiteral("oCloseBtn")), Qt::LeftButton);
    QVERIFY(!box.isVisible());
  }

  // Escape and Return close the box as "Close" does; neither shows the attributions.
  void escapeAndReturnClose_data() {
    // Each row runs escapeAndReturnClose once with its own key.
    QTest::addColumn<int>("key");
    QTest::newRow("Escape") << int(Qt::Key_Escape);
    QTest::newRow("Return") << int(Qt::Key_Return);
  }
  void escapeAndReturnClose() {
    QFETCH(int, key);
    TfrmAbout box(nullptr);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // The key goes through the data table as an int and is cast back here.
    QTest::keyClick(&box, static_cast<Qt::Key>(key));
    QVERIFY(!box.isVisible());
    // No message shows that Return did not trigger the Attributions button.
    QVERIFY(dialogs().messages.empty());
  }

  void guidanceWindow() {
    TfrmFullDiskAccessGuidance guide;
    // Built without show, the window stays hidden.
    QVERIFY(!guide.isVisible());
    QCOMPARE(guide.objectName(), QStringLiteral("frmFullDiskAccessGuidance"));
    QCOMPARE(guide.windowTitle(), QStringLiteral("Full Disk Access Enable Guide"));
    QCOMPARE(guide.size(), QSize(640, 392));
    struct Line {
      const char* name;
      int x;
      QString text;
    } lines[] = {
        {"HeaderLabel", 64,
         "Quastel needs Full Disk Access in macOS Mojave and newer in order to work"},
        {"SubHeaderLabel", 64, "Here are the steps to follow in order to enable this entitlement"},
        {"Step1Label", 72,
         QString("Click the apple icon ( ") + QChar(0xF8FF) +
             " ) from the menu and then select System Preferences."},
        {"Step2Label", 72,
         "Look for the Security & Privacy option (if in software update, click \"show all\" in the "
         "top bar )"},
        {"Step3Label", 72, "Select the privacy tab button at the top"},
        {"Step4Label", 72,
         "On the left hand side select \"Full Disk Access\" (Scroll down if needed)"},
        {"Step5Label", 72,
         "Click the lock at the bottom left and enter your password to be able to make changes"},
        {"Step6Label", 72, "Open Finder and locate Quastel in the Applications section."},
        {"Step7Label", 72,
         "Drag and drop Quastel on top of Full Disk Access until a little green (+) appears"},
        {"Step8Label", 72, "This puts Quastel in the list (normally it is already checked)"},
        {"Step9Label", 72,
         "Quastel now has Full Disk Access, but it needs to be restarted. It is OK to quit."},
        {"FooterLabel", 64, "On restart of Quastel, the warning should be gone."},
    };
    // The labels stack 24 pixels apart from y 80: HeaderLabel at 80, Step1Label at 128, and
    // FooterLabel, the twelfth, at 344.
    int y = 80;
    for (const auto& l : lines) {
      auto* label = guide.findChild<QLabel*>(QString::fromLatin1(l.name));
      QVERIFY2(label, l.name);
      QCOMPARE(label->text(), l.text);
      // With plain text, the ampersand and brackets in the steps are shown as written.
      QCOMPARE(label->textFormat(), Qt::PlainText);
      QCOMPARE(label->pos(), QPoint(l.x, y));
      y += 24;
    }
    struct Button {
      const char* name;
      QRect rect;
      QString text;
      std::string opens;
    } buttons[] = {
        {"AdditionalInfoBtn", {64, 352, 113, 22}, "Additional Info", kFullDiskAccessInfoUrl},
        {"SecurityPrefBtn", {208, 352, 169, 22}, "Open Security && Privacy", kSecurityPrivacyUrl},
    };
    guide.show();
    for (const auto& b : buttons) {
      auto* button = guide.findChild<QPushButton*>(QString::fromLatin1(b.name));
      QVERIFY2(button, b.name);
      QCOMPARE(button->geometry(), b.rect);
      // In button text, && is shown as a single &, because a single & marks a shortcut letter.
      QCOMPARE(button->text(), b.text);
      // The previous button's file is removed first, so WaitForOpened waits for the URL of this
      // click.
      std::filesystem::remove(opened_);
      QTest::mouseClick(button, Qt::LeftButton);
      QCOMPARE(WaitForOpened(), b.opens);
    }
    auto* close_btn = guide.findChild<QPushButton*>(QStringLiteral("CloseBtn"));
    QCOMPARE(close_btn->geometry(), QRect(512, 352, 96, 22));
    QTest::mouseClick(close_btn, Qt::LeftButton);
    QVERIFY(!guide.isVisible());
  }
};

// QTEST_MAIN creates the application object the widgets need and runs each private slot as a test,
// with init and cleanup around each one.
QTEST_MAIN(AboutBoxTest)
#include "about_box_test.moc"
