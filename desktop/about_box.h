// The about box and the guidance window.
#pragma once

#include <QColor>
#include <QDialog>
#include <QWidget>
#include <string>

class QLabel;
class QPushButton;
class QTextBrowser;
class QFrame;

namespace tolbrin {

// Shown when "About.html" is missing from the resources folder.
inline constexpr char kBuiltInAboutPage[] =
    "<html><head>[STYLE]</head><body>Application version [VERSION]<br><br>About info not "
    "found.</body></html>";

// Where the guest pictures of the selection window come from; the only line of the
// attributions that depends on how those pictures are made.
inline constexpr char kGuestPicturesAttribution[] =
    "come from the Papirus icon theme by the Papirus Development Team, licensed under the GNU GPL 3 "
    "(https://github.com/PapirusDevelopmentTeam/papirus-icon-theme); the SUSE, Solaris and Photon OS "
    "icons were drawn by the Tolbrin project.";

// The attributions: five lines joined by CR LF.
std::string AboutAttributions();
// The style block for the page, each line followed by CR LF; the colour group only when dark.
std::string AboutStyleBlock(bool dark);
// The page from its template: the first "[VERSION]" (any letter case) becomes `version`, the
// first "[STYLE]" the style block; blanks and line ends trimmed at both ends after each step.
std::string BuildAboutPage(const std::string& page_template, const std::string& version, bool dark);

// The rounded panel behind the title and the page.
class TAboutPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TAboutPanel(QWidget* parent);
  void SetColors(const QColor& fill, const QColor& stroke);
  QColor FillColor() const { return fill_; }
  QColor StrokeColor() const { return stroke_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_ = Qt::white;
  QColor stroke_ = Qt::white;
};

// Created by "About Tolbrin", shown modally, freed after it closes. The page is built when the
// box is created, from ResourcesPath + "About.html", AppVersion and DarkTheme.
class TfrmAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAbout(QWidget* owner);
  // The page as loaded into the web view.
  const std::string& Page() const { return page_; }

 private slots:
  void oAttribBtnClick();
  void oCloseBtnClick();

 private:
  void FormCreate();

  TAboutPanel* Rectangle1;
  QLabel* Text1;
  QTextBrowser* oHtmlAbout;
  QLabel* oBitmapLogo;
  QFrame* BottomLine;
  QPushButton* oAttribBtn;
  QPushButton* oCloseBtn;
  std::string page_;
};

inline constexpr char kFullDiskAccessInfoUrl[] =
    "https://www.tolbrin.example/documentation/macos/full-disk-access/";
inline constexpr char kSecurityPrivacyUrl[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// Created once at start-up and kept hidden: the steps that grant a macOS privacy right.
class TfrmFullDiskAccessGuidance : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmFullDiskAccessGuidance(QWidget* owner = nullptr);

 private slots:
  void AdditionalInfoBtnClick();
  void SecurityPrefBtnClick();
  void CloseBtnClick();
};

}  // namespace tolbrin
