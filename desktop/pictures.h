// Pictures of the program's own Resources folder.
#pragma once

#include <QPixmap>
#include <QString>

namespace tolbrin {

// A PNG file read with Qt's built-in PNG reader; a second call for the same path shares the
// picture of the first. A null pixmap when the file is missing or holds no PNG picture.
// Qt's usual loader asks every image plugin first, which loads all of them and their libraries
// (SVG, JPEG, GIF, ICO) at the first picture, though none of our pictures needs one.
QPixmap LoadPngPicture(const QString& path);

}  // namespace tolbrin
