#include "pdf_pages.h"

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>
#include <climits>

#include "pdf_pages_wire.h"

namespace runner {

namespace {

namespace wire = pdfpages;

app::Failure failed(const QString& text) {
  return app::Failure::of(app::Failure::Kind::Process, text);
}

// Reads exactly size bytes before the deadline; false when the helper ends or the time runs out
// first.
bool readExactly(QProcess& child, char* into, qint64 size, const QDeadlineTimer& deadline) {
  while (size > 0) {
    if (child.bytesAvailable() == 0 && !child.waitForReadyRead(int(deadline.remainingTime())))
      return false;
    const qint64 read = child.read(into, size);
    if (read < 0) return false;
    into += read;
    size -= read;
  }
  return true;
}

bool readNumber(QProcess& child, qint64* number, const QDeadlineTimer& deadline) {
  quint32 value = 0;
  if (!readExactly(child, reinterpret_cast<char*>(&value), sizeof value, deadline)) return false;
  *number = value;
  return true;
}

// Reads the pages the helper writes, within the bounds, up to its end.
app::Result<PdfPages> readPages(QProcess& child, const QDeadlineTimer& deadline) {
  PdfPages out;
  qint64 count = 0;
  if (!readNumber(child, &count, deadline)) return failed(QStringLiteral("no page count"));
  out.pageCount = int(std::min<qint64>(count, INT_MAX));
  for (qint64 i = 0; i < count && i < wire::kPages; ++i) {
    qint64 width = 0;
    qint64 height = 0;
    if (!readNumber(child, &width, deadline) || !readNumber(child, &height, deadline))
      return failed(QStringLiteral("a page cut short"));
    if (width < 1 || height < 1 || width > wire::kSide || height > wire::kSide ||
        width * height > wire::kPagePixels)
      return failed(QStringLiteral("a page outside the bounds"));
    // Pages within their bounds are within the bounds of all the pages (pdf_pages_wire.h).
    const qint64 size = width * height * wire::kPixelBytes;
    QImage page(int(width), int(height), QImage::Format_RGB32);
    if (page.isNull() || page.sizeInBytes() != size)
      return failed(QStringLiteral("no memory for a page"));
    if (!readExactly(child, reinterpret_cast<char*>(page.bits()), size, deadline))
      return failed(QStringLiteral("a page cut short"));
    out.pages.push_back(std::move(page));
  }
  // Nothing follows the last page: the helper's end, not more of its output, is waited for.
  while (child.state() != QProcess::NotRunning && child.bytesAvailable() == 0 &&
         child.waitForReadyRead(int(deadline.remainingTime()))) {
  }
  if (child.bytesAvailable() > 0) return failed(QStringLiteral("more than the pages"));
  if (child.state() != QProcess::NotRunning) return failed(QStringLiteral("out of time"));
  return out;
}

}  // namespace

QString pdfHelperBesideExecutable() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/" SK_PDF_HELPER);
}

app::Result<PdfPages> PdfPageRenderer::render(const QString& path, int width) const {
  const QDeadlineTimer deadline(limits_.time);
  QProcess child;
  child.setProgram(helper_);
  child.setArguments({path, QString::number(width)});
  child.setStandardInputFile(QProcess::nullDevice());
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
#if !defined(__SANITIZE_ADDRESS__)
  // Runs in the child between fork and exec: a system call only. (AddressSanitizer's shadow takes
  // terabytes of address space: under it the helper runs with its time limit and the window's
  // bounds only.)
  const rlimit room{rlim_t(limits_.addressSpace), rlim_t(limits_.addressSpace)};
  child.setChildProcessModifier([room] { ::setrlimit(RLIMIT_AS, &room); });
#endif
  child.start(QIODevice::ReadOnly);
  if (!child.waitForStarted(int(deadline.remainingTime())))
    return failed(QStringLiteral("the page helper did not start: ") + child.errorString());
  app::Result<PdfPages> pages = readPages(child, deadline);
  if (child.state() != QProcess::NotRunning) {
    child.kill();
    child.waitForFinished(-1);
  }
  if (!pages) return pages;
  if (child.exitStatus() != QProcess::NormalExit)
    return failed(QStringLiteral("the page helper died"));
  if (child.exitCode() != 0)
    return failed(QStringLiteral("the page helper failed with %1").arg(child.exitCode()));
  return pages;
}

}  // namespace runner
