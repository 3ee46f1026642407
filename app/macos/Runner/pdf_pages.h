#pragma once

// The first pages of a PDF for the preview panel, drawn by the page helper (pdf_pages_main.cpp)
// in a child process: its address space is limited and it is killed past its time, and what it
// writes back is taken only within the pages' bounds (pdf_pages_wire.h). A document that asks for
// huge pages, or a fault of the PDF engine, then costs the window a failure, not its memory.

#include <QImage>
#include <QString>

#include <chrono>
#include <vector>

#include "result.h"

namespace runner {

struct PdfPages {
  std::vector<QImage> pages;  // the first pages, each within the bounds
  int pageCount = 0;          // all of them
};

// The helper beside the executable.
QString pdfHelperBesideExecutable();

// What the helper may take.
struct PdfLimits {
  // Room for the helper's libraries, the engine's work and a page a few times over.
  qint64 addressSpace = qint64(512) << 20;
  std::chrono::milliseconds time{20000};
};

class PdfPageRenderer {
 public:
  explicit PdfPageRenderer(QString helper = pdfHelperBesideExecutable(), PdfLimits limits = {})
      : helper_(std::move(helper)), limits_(limits) {}

  // Draws the first pages at the width (device pixels). Blocks; a document the helper cannot
  // read or fit in the bounds, a helper that dies, runs out of time or writes anything outside
  // the bounds, are failures.
  app::Result<PdfPages> render(const QString& path, int width) const;

 private:
  QString helper_;
  PdfLimits limits_;
};

}  // namespace runner
