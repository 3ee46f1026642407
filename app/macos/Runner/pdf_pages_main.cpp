// The PDF page helper of the preview panel: draws the first pages of a PDF at a width, each
// scaled down into the bounds, and writes them to its standard output (pdf_pages_wire.h). It runs
// as a child of the window with limits on its memory and time, so that a document that asks for
// huge pages, or a fault of the PDF engine, costs the window nothing.
//
//   skerry-pdf-pages FILE WIDTH

#include <malloc.h>
#include <unistd.h>

#include <QImage>
#include <QPdfDocument>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "pdf_pages_wire.h"

namespace {

namespace wire = runner::pdfpages;

bool writeAll(const void* data, qint64 size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes, std::size_t(size));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool writeNumber(qint64 number) {
  const quint32 value = quint32(number);
  return writeAll(&value, sizeof value);
}

// The page at the width with its height following, scaled down, keeping its shape, until it fits
// the bounds; empty when a side comes out below a pixel.
QSize fitted(QSizeF points, int width) {
  if (!(points.width() > 0) || !(points.height() > 0)) return {};
  double w = width;
  double h = width * points.height() / points.width();
  const double scale = std::min(
      {1.0, std::sqrt(double(wire::kPagePixels) / (w * h)), wire::kSide / w, wire::kSide / h});
  const QSize size(int(std::floor(w * scale)), int(std::floor(h * scale)));
  return size.width() >= 1 && size.height() >= 1 ? size : QSize();
}

// A page is paper: what it leaves transparent is white. Blended here, not by a painter, which
// would start a thread per core for a large page, each reserving a stack of the limited room.
QImage onWhite(const QImage& rendered) {
  QImage page = rendered.format() == QImage::Format_ARGB32_Premultiplied
                    ? rendered
                    : rendered.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < page.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(page.scanLine(y));
    for (int x = 0; x < page.width(); ++x) {
      const int rest = 255 - qAlpha(line[x]);
      line[x] = qRgb(qRed(line[x]) + rest, qGreen(line[x]) + rest, qBlue(line[x]) + rest);
    }
  }
  page.reinterpretAsFormat(QImage::Format_RGB32);
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  // The address space is limited, and each thread's own heap would reserve 64 MiB of it.
  ::mallopt(M_ARENA_MAX, 2);
  if (argc != 3) return EXIT_FAILURE;
  const int width = std::atoi(argv[2]);
  if (width < 1 || width > wire::kSide) return EXIT_FAILURE;
  QPdfDocument document;
  if (document.load(QString::fromLocal8Bit(argv[1])) != QPdfDocument::Error::None)
    return wire::kUnreadable;
  const int count = document.pageCount();
  if (!writeNumber(count)) return EXIT_FAILURE;
  for (int i = 0; i < count && i < wire::kPages; ++i) {
    const QSize size = fitted(document.pagePointSize(i), width);
    if (size.isEmpty()) return wire::kUnreadable;
    const QImage rendered = document.render(i, size);
    if (rendered.size() != size) return wire::kUnreadable;
    const QImage page = onWhite(rendered);
    if (!writeNumber(size.width()) || !writeNumber(size.height()) ||
        !writeAll(page.constBits(), page.sizeInBytes()))
      return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
