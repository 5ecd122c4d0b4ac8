/*
 * Builds two dialogs. The About box makes its HTML from a page template, taken from a file beside
 * the program or else a built-in one, by putting in the version and a style block chosen by theme.
 * A browser view shows the page without scrolling, selection or opening links itself; clicked
 * links and button handlers go to the desktop shell or a message box. Handlers run through
 * Guarded, so an exception becomes a message instead of leaving Qt's event loop. The second dialog
 * is a guide that stacks a fixed list of plain-text step labels above three buttons that open two
 * URLs or close it.
 */
#include "desktop/about_box.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QUrl>
#include <exception>
#include <optional>

#include "core/dialogs.h"
#include "core/shell_commands.h"
#include "core/startup_globals.h"
#include "core/text_ascii.h"
#include "core/text_loader.h"

namespace tolbrin {

namespace {

// The line break used between attribution lines and after each line of the style block.
constexpr char kCrLf[] = "\r\n";
// About.html is a small page; a larger file is not ours.
constexpr std::uint64_t kMaxAboutPageBytes = 1024 * 1024;

// Passes the length along with the data, so an embedded NUL doesn't cut the text short.
QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Replaces the first occurrence of `placeholder` (ASCII letters in any case).
void ReplaceFirstAnyCase(std::string& text, std::string_view placeholder, const std::string& by) {
  // Searches a lowered copy and replaces in the original at the same position, which lines up
  // while lowering keeps the length; only the first match changes.
  size_t at = LowerCase(text).find(LowerCase(placeholder));
  if (at != std::string::npos) text.replace(at, placeholder.size(), by);
}

void Place(QWidget* w, int x, int y, int width, int height) {
  w->setGeometry(x, y, width, height);
}

// Handlers run inside Qt's event loop: an error becomes a message, never an escape.
template <class F>
void Guarded(F&& f) {
  // Catches only std::exception and its subclasses, and shows their what() text.
  try {
    f();
  } catch (const std::exception& e) {
    Dialogs().ShowMessage(e.what());
  }
}

}  // namespace

// Puts CRLF between lines and none after the last.
std::string AboutAttributions() {
  const char* lines[] = {
      "The Tolbrin logo was drawn by the Tolbrin project for this program: "
      "https://www.tolbrin.example",
      "The operating system icons in the virtual machine selection screen",
      kGuestPicturesAttribution,
      "Some of our code depends on 7-zip which is licensed under the GNU LGPL and can be found at "
      "https://www.7-zip.org (the p7zip port: https://p7zip.sourceforge.net)",
      "Our protection of stored passwords uses the libsodium library (https://libsodium.org)",
  };
  std::string text;
  for (const char* line : lines) {
    if (!text.empty()) text += kCrLf;
    text += line;
  }
  return text;
}

// Each line ends in CRLF. The dark rules go between the layout rules and the closing tag, and the
// script after the sheet turns off the page's context menu and dragging.
std::string AboutStyleBlock(bool dark) {
  static const char* const kLayout[] = {"<style>",
                                        "html {",
                                        " position:fixed;",
                                        " overflow:hidden;",
                                        " -ms-overflow-style: none;",
                                        " font-family:Arial, Helvetica, sans-serif;",
                                        "}"};
  static const char* const kDark[] = {"body {",
                                      " background-color: black;",
                                      " color: white;",
                                      "}",
                                      "a, a:hover {",
                                      " color: #C59D5F;",
                                      "}"};
  static const char* const kEnd[] = {"</style>",
                                     "<script type=\"text/javascript\">",
                                     "  ",
                                     "document.oncontextmenu = function() { return false; }",
                                     "document.ondragstart   = function() { return false; }",
                                     "  ",
                                     "</script>"};
  std::string block;
  for (const char* line : kLayout) block += std::string(line) + kCrLf;
  if (dark)
    for (const char* line : kDark) block += std::string(line) + kCrLf;
  for (const char* line : kEnd) block += std::string(line) + kCrLf;
  return block;
}

// Only the first [VERSION] and the first [STYLE] are replaced, in any letter case, and the page is
// trimmed after each step. A template without a placeholder simply keeps that part as it is.
std::string BuildAboutPage(const std::string& page_template, const std::string& version,
                           bool dark) {
  std::string page = page_template;
  ReplaceFirstAnyCase(page, "[VERSION]", version);
  page = Trim(page);
  ReplaceFirstAnyCase(page, "[STYLE]", AboutStyleBlock(dark));
  return Trim(page);
}

// ---- TAboutPanel -----------------------------------------------------------------------------

TAboutPanel::TAboutPanel(QWidget* parent) : QWidget(parent) {}

// update() schedules a repaint, so new colours show without waiting for another event.
void TAboutPanel::SetColors(const QColor& fill, const QColor& stroke) {
  fill_ = fill;
  stroke_ = stroke;
  update();
}

void TAboutPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(0.9);
  p.setPen(QPen(stroke_, 2));
  p.setBrush(fill_);
  // The one-pixel inset keeps the 2-pixel pen, centred on the edge, from being clipped by the
  // widget's bounds; the 0.9 opacity applies to both fill and outline.
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
}

// ---- TfrmAbout -------------------------------------------------------------------------------

TfrmAbout::TfrmAbout(QWidget* owner)
    : QDialog(owner, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("frmAbout"));
  setWindowTitle(QStringLiteral("About Tolbrin"));
  // Fixed size, because every child is placed at absolute coordinates: the panel covers the top
  // 345 pixels, and the buttons sit below the line at 347.
  setFixedSize(553, 401);

  Rectangle1 = new TAboutPanel(this);
  Rectangle1->setObjectName(QStringLiteral("Rectangle1"));
  Place(Rectangle1, 0, 0, 553, 345);

  // The title and the view are children of the panel, so their coordinates count from the panel's
  // corner, which is the dialog's origin.
  Text1 = new QLabel(QStringLiteral("Tolbrin"), Rectangle1);
  Text1->setObjectName(QStringLiteral("Text1"));
  Place(Text1, 125, 24, 422, 50);
  QFont title = Text1->font();
  title.setPixelSize(24);
  Text1->setFont(title);
  Text1->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  oHtmlAbout = new QTextBrowser(Rectangle1);
  oHtmlAbout->setObjectName(QStringLiteral("oHtmlAbout"));
  Place(oHtmlAbout, 120, 96, 425, 233);
  // The page can't scroll and offers no context menu, no selection and so no dragging; links go
  // to the desktop's browser.
  oHtmlAbout->setFrameShape(QFrame::NoFrame);
  oHtmlAbout->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  oHtmlAbout->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  oHtmlAbout->setContextMenuPolicy(Qt::NoContextMenu);
  oHtmlAbout->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  oHtmlAbout->setAcceptDrops(false);
  // Hidden bars still move with the wheel, the keys and link focus: keep both at the start.
  for (QScrollBar* bar : {oHtmlAbout->verticalScrollBar(), oHtmlAbout->horizontalScrollBar()})
    connect(bar, &QScrollBar::valueChanged, bar, [bar](int value) {
      // Setting the minimum fires valueChanged again with the minimum, which this check lets
      // through, so no loop follows.
      if (value != bar->minimum()) bar->setValue(bar->minimum());
    });
  // With both off, the browser neither follows links nor hands them to the system; anchorClicked
  // below is their only route.
  oHtmlAbout->setOpenLinks(false);
  oHtmlAbout->setOpenExternalLinks(false);
  // The URL goes to TShell::Open inside Guarded, so a failure to open shows a message.
  connect(oHtmlAbout, &QTextBrowser::anchorClicked, this,
          [](const QUrl& url) { Guarded([&] { TShell::Open(url.toString().toStdString()); }); });

  oBitmapLogo = new QLabel(this);
  oBitmapLogo->setObjectName(QStringLiteral("oBitmapLogo"));
  Place(oBitmapLogo, 5, 96, 108, 113);
  // The product logo that ships beside the program, as on the main window.
  QPixmap logo(Q(ResourcesPath + "logo.png"), "PNG");
  // A missing or unreadable file leaves the label empty; otherwise the logo is scaled into 108 by
  // 113 pixels keeping its proportions.
  if (!logo.isNull())
    oBitmapLogo->setPixmap(logo.scaled(108, 113, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  oBitmapLogo->setAlignment(Qt::AlignCenter);

  BottomLine = new QFrame(this);
  BottomLine->setObjectName(QStringLiteral("BottomLine"));
  BottomLine->setFrameShape(QFrame::HLine);
  BottomLine->setFrameShadow(QFrame::Plain);
  BottomLine->setLineWidth(1);
  Place(BottomLine, 0, 347, 553, 1);

  oAttribBtn = new QPushButton(QStringLiteral("Attributions"), this);
  oAttribBtn->setObjectName(QStringLiteral("oAttribBtn"));
  // The buttons are children of the dialog, so their y of 368 is below the panel and the line.
  Place(oAttribBtn, 16, 368, 80, 22);
  connect(oAttribBtn, &QPushButton::clicked, this, &TfrmAbout::oAttribBtnClick);

  oCloseBtn = new QPushButton(QStringLiteral("Close"), this);
  oCloseBtn->setObjectName(QStringLiteral("oCloseBtn"));
  Place(oCloseBtn, 447, 368, 80, 22);
  connect(oCloseBtn, &QPushButton::clicked, this, &TfrmAbout::oCloseBtnClick);
  // Return closes the box as "Close" does; "Attributions" takes a click or the space bar.
  oAttribBtn->setAutoDefault(false);
  oCloseBtn->setDefault(true);

  // Runs last because FormCreate colours and fills the widgets made above; Guarded keeps a failure
  // from leaving the constructor as an exception.
  Guarded([this] { FormCreate(); });
}

void TfrmAbout::FormCreate() {
  // The built-in page is used when the file is absent or fails to load; the page is built either
  // way.
  std::string page_template = kBuiltInAboutPage;
  std::string path = ResourcesPath + "About.html";
  try {
    if (std::optional<std::string> text = LoadText(path, kMaxAboutPageBytes)) page_template = *text;
  } catch (const std::exception& e) {
    // An unreadable page is reported; the box still shows the version.
    Dialogs().ShowMessage(e.what());
  }
  page_ = BuildAboutPage(page_template, AppVersion, DarkTheme);

  if (DarkTheme) {
    // The light theme uses one colour for both fill and outline, so no border shows.
    Rectangle1->SetColors(QColor(0xFF000000u), QColor(0xFFA9A9A9u));
  } else {
    Rectangle1->SetColors(QColor(0xFFFFFFFFu), QColor(0xFFFFFFFFu));
  }
  const QColor title_colour = DarkTheme ? QColor(0xFFB0C4DEu) : QColor(0xFF000080u);
  QPalette title = Text1->palette();
  title.setColor(QPalette::WindowText, title_colour);
  Text1->setPalette(title);

  // The view lies on the panel: its own background gives way to the page's.
  const QColor page_text = DarkTheme ? QColor(Qt::white) : QColor(Qt::black);
  QPalette view = oHtmlAbout->palette();
  // Base takes the panel's fill, so the view's background matches the panel behind it.
  view.setColor(QPalette::Base, Rectangle1->FillColor());
  view.setColor(QPalette::Text, page_text);
  oHtmlAbout->setPalette(view);
  // The dark look is an application style sheet, which outranks a palette: the box's own
  // sheet keeps the title, the logo's ground and the view as the theme wants them.
  // Its button padding would cut "Attributions" in the 80-pixel button.
  QString sheet = QStringLiteral(
                      "QLabel#Text1 { color: %1; background: transparent; }"
                      "QLabel#oBitmapLogo { background: transparent; }"
                      "QTextBrowser#oHtmlAbout { color: %2; background-color: %3;"
                      " border: none; padding: 0px; }")
                      .arg(title_colour.name(), page_text.name(), Rectangle1->FillColor().name());
  if (DarkTheme)
    sheet += QStringLiteral("QPushButton#oAttribBtn, QPushButton#oCloseBtn { padding: 0px; }");
  setStyleSheet(sheet);
  oHtmlAbout->setHtml(Q(page_));
}

void TfrmAbout::oAttribBtnClick() {
  // Shows the attributions in a message box; Guarded keeps a failure from escaping the slot.
  Guarded([] { Dialogs().ShowMessage(AboutAttributions()); });
}

void TfrmAbout::oCloseBtnClick() {
  close();
}

// ---- TfrmFullDiskAccessGuidance --------------------------------------------------------------

TfrmFullDiskAccessGuidance::TfrmFullDiskAccessGuidance(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("frmFullDiskAccessGuidance"));
  setWindowTitle(QStringLiteral("Full Disk Access Enable Guide"));
  // Fixed size, because the labels and buttons use absolute coordinates.
  setFixedSize(640, 392);

  // Labels show their text as it is ("&&" of the layout is one ampersand on screen).
  struct Line {
    const char* name;
    int x;
    QString text;
  } lines[] = {
      {"HeaderLabel", 64,
       QStringLiteral("Quastel needs Full Disk Access in macOS Mojave and newer in order to work")},
      {"SubHeaderLabel", 64,
       QStringLiteral("Here are the steps to follow in order to enable this entitlement")},
      {"Step1Label", 72,
       QStringLiteral("Click the apple icon ( ") + QChar(0xF8FF) +
           QStringLiteral(" ) from the menu and then select System Preferences.")},
      {"Step2Label", 72,
       QStringLiteral("Look for the Security & Privacy option (if in software update, click \"show "
                      "all\" in the top bar )")},
      {"Step3Label", 72, QStringLiteral("Select the privacy tab button at the top")},
      {"Step4Label", 72,
       QStringLiteral("On the left hand side select \"Full Disk Access\" (Scroll down if needed)")},
      {"Step5Label", 72,
       QStringLiteral(
           "Click the lock at the bottom left and enter your password to be able to make changes")},
      {"Step6Label", 72,
       QStringLiteral("Open Finder and locate Quastel in the Applications section.")},
      {"Step7Label", 72,
       QStringLiteral(
           "Drag and drop Quastel on top of Full Disk Access until a little green (+) appears")},
      {"Step8Label", 72,
       QStringLiteral("This puts Quastel in the list (normally it is already checked)")},
      {"Step9Label", 72,
       QStringLiteral(
           "Quastel now has Full Disk Access, but it needs to be restarted. It is OK to quit.")},
      {"FooterLabel", 64, QStringLiteral("On restart of Quastel, the warning should be gone.")},
  };
  // Labels stack from y 80, one every 24 pixels, each 20 tall. The width 640 - x - 8 leaves an
  // 8-pixel right margin, for example 560 at x 72.
  int y = 80;
  for (const auto& line : lines) {
    auto* label = new QLabel(line.text, this);
    label->setObjectName(QString::fromLatin1(line.name));
    // Plain text, so no part of a step is read as markup.
    label->setTextFormat(Qt::PlainText);
    Place(label, line.x, y, 640 - line.x - 8, 20);
    y += 24;
  }

  // Buttons: "&&" shows as one ampersand.
  auto* info = new QPushButton(QStringLiteral("Additional Info"), this);
  info->setObjectName(QStringLiteral("AdditionalInfoBtn"));
  Place(info, 64, 352, 113, 22);
  connect(info, &QPushButton::clicked, this, &TfrmFullDiskAccessGuidance::AdditionalInfoBtnClick);
  auto* security = new QPushButton(QStringLiteral("Open Security && Privacy"), this);
  security->setObjectName(QStringLiteral("SecurityPrefBtn"));
  Place(security, 208, 352, 169, 22);
  connect(security, &QPushButton::clicked, this, &TfrmFullDiskAccessGuidance::SecurityPrefBtnClick);
  auto* close_btn = new QPushButton(QStringLiteral("Close"), this);
  close_btn->setObjectName(QStringLiteral("CloseBtn"));
  Place(close_btn, 512, 352, 96, 22);
  connect(close_btn, &QPushButton::clicked, this, &TfrmFullDiskAccessGuidance::CloseBtnClick);
}

void TfrmFullDiskAccessGuidance::AdditionalInfoBtnClick() {
  // Both link buttons open a fixed URL through the desktop shell, and an error becomes a message.
  Guarded([] { TShell::Open(kFullDiskAccessInfoUrl); });
}

void TfrmFullDiskAccessGuidance::SecurityPrefBtnClick() {
  Guarded([] { TShell::Open(kSecurityPrivacyUrl); });
}

void TfrmFullDiskAccessGuidance::CloseBtnClick() {
  close();
}

}  // namespace tolbrin
