/*
 * Wraps the current style so that the toolbar extension button's pictures come from the common
 * style's resource PNGs through LoadPngPicture. Every other icon goes to the base style, and so do
 * these two when no picture loads.
 */
#include "desktop/app_style.h"

#include <QApplication>
#include <QIcon>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <array>

#include "desktop/pictures.h"

namespace tolbrin {

TAppStyle::TAppStyle(QStyle* base) : QProxyStyle(base) {}

QIcon TAppStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption* option,
                              const QWidget* widget) const {
  const bool horizontal = standardIcon == SP_ToolBarHorizontalExtensionButton;
  if (horizontal || standardIcon == SP_ToolBarVerticalExtensionButton) {
    // The option's direction wins, then the widget's, then the application's; only the horizontal
    // pictures have a right-to-left variant.
    const Qt::LayoutDirection direction =
        option ? option->direction
               : (widget ? widget->layoutDirection() : QGuiApplication::layoutDirection());
    // The pictures and sizes the common style uses.
    const QString base = QStringLiteral(":/qt-project.org/styles/commonstyle/images/toolbar-ext-") +
                         (horizontal ? (direction == Qt::RightToLeft ? QStringLiteral("h-rtl-")
                                                                     : QStringLiteral("h-"))
                                     : QStringLiteral("v-"));
    QIcon icon;
    // For example, a horizontal button in right-to-left tries "toolbar-ext-h-rtl-8.png", then the
    // 16 and 32 files.
    static constexpr std::array<int, 3> kHorizontalSizes{8, 16, 32}, kVerticalSizes{5, 10, 20};
    for (int size : horizontal ? kHorizontalSizes : kVerticalSizes) {
      const QPixmap picture = LoadPngPicture(base + QString::number(size) + QStringLiteral(".png"));
      // A missing size is skipped; the icon holds whichever sizes loaded.
      if (!picture.isNull()) icon.addPixmap(picture);
    }
    // A Qt without these pictures draws its own.
    if (!icon.isNull()) return icon;
  }
  return QProxyStyle::standardIcon(standardIcon, option, widget);
}

void InstallAppStyle() {
  // A new instance is made by name, because setStyle deletes the style it replaces.
  QApplication::setStyle(new TAppStyle(QStyleFactory::create(QApplication::style()->name())));
}

}  // namespace tolbrin
