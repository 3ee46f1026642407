#pragma once

// What the PDF page helper writes to its standard output, and the bounds both sides keep: the
// document's page count (a 32-bit number), then each page drawn as its width and height (32-bit
// numbers) and its pixels, rows of 32-bit RGB (QImage::Format_RGB32), with nothing after the last.
// The helper draws a page it cannot fit in the bounds as nothing and fails; the window takes a
// stream outside them as a failure.

#include <QtGlobal>

namespace runner::pdfpages {

// Pages drawn at most, a page's pixels and sides at most, and all the pages' pixels in bytes,
// which the pages within their own bounds keep to.
inline constexpr int kPages = 5;
inline constexpr qint64 kPagePixels = 3 * 1024 * 1024;
inline constexpr int kSide = 16384;
inline constexpr qint64 kBytes = 64 * 1024 * 1024;
inline constexpr int kPixelBytes = 4;

static_assert(kPages * kPagePixels * kPixelBytes <= kBytes);

// The helper's exit code for a document it cannot read or a page it cannot fit in the bounds.
inline constexpr int kUnreadable = 2;

}  // namespace runner::pdfpages
