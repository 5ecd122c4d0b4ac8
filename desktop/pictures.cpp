#include "desktop/pictures.h"

#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPixmapCache>

namespace tolbrin {

QPixmap LoadPngPicture(const QString& path) {
  const QString key = QStringLiteral("tolbrin-png:") + path;
  QPixmap picture;
  if (QPixmapCache::find(key, &picture)) return picture;
  if (!QFileInfo::exists(path)) return {};
  QImageReader reader(path, "png");
  // Without detection only the named format is tried: the built-in reader, no plugin.
  reader.setAutoDetectImageFormat(false);
  const QImage image = reader.read();
  if (image.isNull()) return {};
  picture = QPixmap::fromImage(image);
  QPixmapCache::insert(key, picture);
  return picture;
}

}  // namespace tolbrin
