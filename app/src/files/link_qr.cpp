/*
 * Turns a text into a QR matrix with libqrencode, looked up at run time, and paints it as black
 * squares on white. A QrCodeView encodes once, in its constructor, and paints from the stored
 * matrix; showLinkQr puts one into an alert. With an empty text, no library or a failed encoding
 * the size stays 0 and only the white square is painted.
 */
#include "files/link_qr.h"

#include <qrencode.h>

#include <QPainter>
#include <QVBoxLayout>

#include <memory>

#include "platform/system_library.h"
#include "ui/adaptive_ui.h"
#include "ui/macos/widgets_modal.h"

namespace app {

namespace {
constexpr int kQuietModules = 4;
}

QrMatrix encodeQr(const QString& text) {
  QrMatrix matrix;
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty()) return matrix;
  // Both functions are looked up on the first call and kept, so a library missing then counts as
  // missing until the program ends.
  static auto* const encode =
      systemFunction<decltype(QRcode_encodeData)>(SK_QRENCODE_SONAME, "QRcode_encodeData");
  static auto* const release =
      systemFunction<decltype(QRcode_free)>(SK_QRENCODE_SONAME, "QRcode_free");
  if (!encode || !release) return matrix;
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      encode(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0,
             QR_ECLEVEL_M),
      release);
  if (!code) return matrix;
  matrix.size = code->width;
  matrix.dark.resize(code->width * code->width);
  // Only the lowest bit of a module's byte tells dark from light; the others describe its role in
  // the code.
  for (int i = 0; i < code->width * code->width; ++i) matrix.dark[i] = (code->data[i] & 1) != 0;
  return matrix;
}

QrCodeView::QrCodeView(const QString& text, int side, QWidget* parent)
    : QWidget(parent), text_(text), matrix_(encodeQr(text)) {
  setFixedSize(side, side);
}

void QrCodeView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  if (matrix_.size == 0) return;
  // Whole pixels per module keep every edge sharp for a camera or a reader.
  const int modules = matrix_.size + 2 * kQuietModules;
  // For 21 modules in a side of 220: 21 + 8 = 29, 220 / 29 gives 7 pixels each, 147 are drawn and
  // the code starts at 36.
  const int scale = qMax(1, qMin(width(), height()) / modules);
  const int drawn = scale * matrix_.size;
  const int left = (width() - drawn) / 2;
  const int top = (height() - drawn) / 2;
  for (int y = 0; y < matrix_.size; ++y)
    for (int x = 0; x < matrix_.size; ++x)
      if (matrix_.at(x, y))
        painter.fillRect(left + x * scale, top + y * scale, scale, scale, Qt::black);
}

void showLinkQr(const AdaptiveUi& ui, const QString& text) {
  if (!ui.host()) return;
  const L& l = ui.l();
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* code = new QrCodeView(text, 220, content);
  code->setObjectName(QStringLiteral("sd-qr-code"));
  layout->addWidget(code, 0, Qt::AlignHCenter);
  MacAlert* alert = showMacAlert(
      ui.host(), nullptr, l.pick(texts::kLinkQRCode), QString(), content,
      {MacAlertButton(QStringLiteral("OK"), true, true, false, QStringLiteral("sd-qr-ok"))});
  alert->setObjectName(QStringLiteral("sd-qr"));
}

}  // namespace app
