// The application's style: the one Qt chose, with the menu bar's extension pictures read by the
// built-in PNG reader.
#pragma once

#include <QProxyStyle>

namespace tolbrin {

// Every menu bar makes an overflow button whose pictures the common style reads through Qt's
// usual loader, which loads every installed image plugin (SVG, JPEG, GIF, ICO and their
// libraries) at the first picture of the program. This style hands the same pictures of Qt's
// own resources, read without the plugins; everything else is the base style's.
class TAppStyle : public QProxyStyle {
 public:
  // Takes ownership of base; nullptr: Qt's default style.
  explicit TAppStyle(QStyle* base);

  QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption* option = nullptr,
                     const QWidget* widget = nullptr) const override;
};

// Puts TAppStyle over the style the application uses (the platform's, or one the user chose).
void InstallAppStyle();

}  // namespace tolbrin
