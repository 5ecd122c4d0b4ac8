// Draws the desktop's pictures into a folder: the three power states at 24 and 48 pixels
// ("vmStopped", "vmPaused", "vmRunning", "@2x" for 48) and the 256-pixel product logo "logo.png".
// Run by the build, so the pictures are this project's own.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

namespace {

// Each power state gets its own circle fill and white glyph in StatePicture.
enum class State { Stopped, Paused, Running };

QImage StatePicture(State state, int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawing uses a 24-unit space scaled to size, so at 48 every coordinate doubles: the circle at
  // (2,2) with diameter 20 lands at (4,4) with diameter 40.
  p.scale(size / 24.0, size / 24.0);
  QColor fill = state == State::Running ? QColor(0x2e, 0xa0, 0x43)
                : state == State::Paused ? QColor(0xe0, 0x9a, 0x1a)
                                         : QColor(0x8a, 0x8f, 0x98);
  // The outline is a darker shade of the fill, because darker(130) divides its brightness by 1.3.
  p.setPen(QPen(fill.darker(130), 1.0));
  p.setBrush(fill);
  p.drawEllipse(QRectF(2, 2, 20, 20));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // Running shows a play triangle, Paused shows two bars and Stopped shows a square, each inside
  // the circle.
  if (state == State::Running) {
    QPainterPath tri;
    tri.moveTo(9.5, 7);
    tri.lineTo(17, 12);
    tri.lineTo(9.5, 17);
    tri.closeSubpath();
    p.drawPath(tri);
  } else if (state == State::Paused) {
    p.drawRoundedRect(QRectF(8, 7, 3, 10), 0.8, 0.8);
    p.drawRoundedRect(QRectF(13, 7, 3, 10), 0.8, 0.8);
  } else {
    p.drawRoundedRect(QRectF(8, 8, 8, 8), 1, 1);
  }
  return img;
}

QImage Logo() {
  const int size = 256;
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Tile.
  QLinearGradient bg(0, 0, 0, size);
  bg.setColorAt(0, QColor(0x2b, 0x4c, 0x7e));
  bg.setColorAt(1, QColor(0x16, 0x2a, 0x4a));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  // The tile leaves an 8-pixel transparent margin on every side of the 256-pixel canvas.
  p.drawRoundedRect(QRectF(8, 8, 240, 240), 44, 44);
  // Three machines, stacked.
  for (int i = 0; i < 3; ++i) {
    // The boxes are 40 high on a 52-pixel step, so the three start at y 52, 104 and 156 with
    // 12-pixel gaps.
    QRectF box(44, 52 + i * 52, 132, 40);
    p.setBrush(QColor(0xe8, 0xee, 0xf6));
    p.drawRoundedRect(box, 8, 8);
    p.setBrush(QColor(0x2b, 0x4c, 0x7e));
    p.drawRoundedRect(QRectF(box.x() + 14, box.y() + 16, 56, 8), 4, 4);
    // The middle machine's light uses the paused fill and the other two use the running fill.
    p.setBrush(i == 1 ? QColor(0xe0, 0x9a, 0x1a) : QColor(0x2e, 0xa0, 0x43));
    p.drawEllipse(QPointF(box.right() - 20, box.center().y()), 7, 7);
  }
  // The start badge.
  p.setBrush(QColor(0x2e, 0xa0, 0x43));
  // The white 8-pixel outline separates the badge from the boxes it overlaps.
  p.setPen(QPen(QColor(0xff, 0xff, 0xff), 8));
  p.drawEllipse(QPointF(180, 178), 46, 46);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  QPainterPath tri;
  tri.moveTo(166, 154);
  tri.lineTo(206, 178);
  tri.lineTo(166, 202);
  tri.closeSubpath();
  p.drawPath(tri);
  return img;
}

bool Save(const QImage& img, const QString& path) {
  if (img.save(path, "PNG")) return true;
  std::fprintf(stderr, "draw_resources: cannot write %s\n", path.toLocal8Bit().constData());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_resources <folder>\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/");
  const struct {
    State state;
    const char* name;
  } states[] = {{State::Stopped, "vmStopped"}, {State::Paused, "vmPaused"}, {State::Running, "vmRunning"}};
  bool ok = true;
  for (const auto& s : states) {
    // Save comes before "&& ok", so every picture is still attempted after a failure while ok
    // keeps any false.
    ok = Save(StatePicture(s.state, 24), dir + QLatin1String(s.name) + QStringLiteral(".png")) && ok;
    ok = Save(StatePicture(s.state, 48), dir + QLatin1String(s.name) + QStringLiteral("@2x.png")) && ok;
  }
  ok = Save(Logo(), dir + QStringLiteral("logo.png")) && ok;
  // The exit code is 0 when all seven files were written, 1 when any of them failed, and 2 for a
  // wrong argument count.
  return ok ? 0 : 1;
}
