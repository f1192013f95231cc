// Draws the program's icon, a white V with an arrow pointing up on a blue
// tile, at the sizes Windows asks for, and writes it as an ICO file of
// 32-bit images (colour with alpha plus the 1-bit mask that older readers use),
// or as PNG files in the folder layout of a freedesktop icon theme.
//
//   velmor_make_icon OUT.ico
//   velmor_make_icon --hicolor DIR NAME SIZE...   writes DIR/SIZExSIZE/apps/NAME.png

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <QDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

QImage draw(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);  // drawn on a 64 x 64 grid

  QLinearGradient tile(0, 0, 0, 64);
  tile.setColorAt(0, QColor(0x2b, 0x6c, 0xd4));
  tile.setColorAt(1, QColor(0x14, 0x3d, 0x8a));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

  // The V of the name.
  QPen stroke(Qt::white, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(stroke);
  p.setBrush(Qt::NoBrush);
  QPainterPath v;
  v.moveTo(15, 24);
  v.lineTo(32, 52);
  v.lineTo(49, 24);
  p.drawPath(v);

  // The arrow: new firmware going up.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x7d, 0xe0, 0x8a));
  QPolygonF head;
  head << QPointF(32, 8) << QPointF(42, 20) << QPointF(22, 20);
  p.drawPolygon(head);
  p.drawRect(QRectF(28.5, 19, 7, 12));
  p.end();
  return image.convertToFormat(QImage::Format_ARGB32);
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// One icon image: a bitmap header, the colour rows bottom up as B G R A,
// then the mask rows bottom up, each padded to 4 bytes.
std::vector<std::uint8_t> bitmap(const QImage& image) {
  const int size = image.width();
  const int mask_row = ((size + 31) / 32) * 4;
  std::vector<std::uint8_t> out;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(size));
  put32(out, static_cast<std::uint32_t>(2 * size));  // colour and mask
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(size * size * 4 + mask_row * size));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  for (int y = size - 1; y >= 0; --y)
    for (int x = 0; x < size; ++x) {
      QRgb c = image.pixel(x, y);
      out.push_back(static_cast<std::uint8_t>(qBlue(c)));
      out.push_back(static_cast<std::uint8_t>(qGreen(c)));
      out.push_back(static_cast<std::uint8_t>(qRed(c)));
      out.push_back(static_cast<std::uint8_t>(qAlpha(c)));
    }
  for (int y = size - 1; y >= 0; --y) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(mask_row), 0);
    for (int x = 0; x < size; ++x)
      if (qAlpha(image.pixel(x, y)) == 0) row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: velmor_make_icon OUT.ico\n"
               "       velmor_make_icon --hicolor DIR NAME SIZE...\n");
  return 2;
}

int write_hicolor(const QString& dir, const QString& name, char** sizes, int count) {
  for (int i = 0; i < count; ++i) {
    char* end = nullptr;
    long size = std::strtol(sizes[i], &end, 10);
    if (*end != '\0' || size < 16 || size > 1024) {
      std::fprintf(stderr, "velmor_make_icon: not an icon size: %s\n", sizes[i]);
      return 2;
    }
    QString folder = QString("%1/%2x%2/apps").arg(dir).arg(size);
    QString path = folder + "/" + name + ".png";
    if (!QDir().mkpath(folder) || !draw(static_cast<int>(size)).save(path, "PNG")) {
      std::fprintf(stderr, "velmor_make_icon: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--hicolor") == 0)
    return write_hicolor(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), argv + 4, argc - 4);
  if (argc != 2 || argv[1][0] == '-') return usage();
  const int sizes[] = {16, 24, 32, 48, 64};
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) images.push_back(bitmap(draw(s)));

  std::vector<std::uint8_t> file;
  put16(file, 0);
  put16(file, 1);  // an icon, not a cursor
  put16(file, static_cast<unsigned>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    file.push_back(static_cast<std::uint8_t>(sizes[i]));
    file.push_back(static_cast<std::uint8_t>(sizes[i]));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);
    put16(file, 32);
    put32(file, static_cast<std::uint32_t>(images[i].size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) file.insert(file.end(), image.begin(), image.end());

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) {
    std::fprintf(stderr, "velmor_make_icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
