// The PDF renderer of the preview panel, a module of its own (see quick_look.h).

#include <QImage>
#include <QPainter>
#include <QPdfDocument>
#include <QString>

#include <vector>

#include "quick_look.h"

// Renders up to maxPages pages at the width (device pixels); gives the document's page count, 0
// for a file that is no readable PDF.
extern "C" __attribute__((visibility("default"))) int sk_render_pdf_pages(
    const QString& path, int width, int maxPages, std::vector<QImage>* pages) {
  QPdfDocument document;
  if (document.load(path) != QPdfDocument::Error::None) return 0;
  const int count = document.pageCount();
  for (int i = 0; i < count && i < maxPages; ++i) {
    const QSizeF points = document.pagePointSize(i);
    if (points.width() <= 0) continue;
    const QSize size(width, int(width * points.height() / points.width()));
    const QImage rendered = document.render(i, size);
    if (rendered.isNull()) continue;
    // A page is paper: what it leaves transparent is white.
    QImage page(rendered.size(), QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter(&page).drawImage(0, 0, rendered);
    pages->push_back(std::move(page));
  }
  return count;
}

static_assert(std::is_same_v<decltype(&sk_render_pdf_pages), runner::PdfRenderer>);
