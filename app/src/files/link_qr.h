#pragma once

// The QR code of a public link: a square of dark modules on white, drawn from libqrencode's
// matrix, and the dialog that shows it.

#include <QString>
#include <QVector>
#include <QWidget>

namespace app {

class AdaptiveUi;

// The modules of a QR code, row by row; empty when the text cannot be encoded.
struct QrMatrix {
  int size = 0;
  QVector<bool> dark;
  bool at(int x, int y) const { return dark[y * size + x]; }
};
QrMatrix encodeQr(const QString& text);

// Draws the code centred in its rectangle with a quiet zone of four modules. Always dark on light,
// in the dark appearance too: readers do not take an inverted code.
class QrCodeView : public QWidget {
  Q_OBJECT
 public:
  explicit QrCodeView(const QString& text, int side = 220, QWidget* parent = nullptr);
  QString text() const { return text_; }
  bool encoded() const { return matrix_.size > 0; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QrMatrix matrix_;
};

// The dialog "Link QR code" with the code of the text (key "sd-qr-code") and one "OK".
void showLinkQr(const AdaptiveUi& ui, const QString& text);

}  // namespace app
