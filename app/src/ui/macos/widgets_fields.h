#pragma once

// The text field of the set.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

class QLineEdit;
class QPlainTextEdit;
class QVariantAnimation;

namespace app {

// A text field. The field holds the text; the page reads text() or follows textChanged. The
// keyboard focus goes to the editor inside, which takes the keys; a key it leaves (Return after
// submitting) goes on to the field's parents. The widget keeps room around the drawn box for the
// focus outline.
class MacTextField : public QWidget {
  Q_OBJECT
 public:
  explicit MacTextField(const QString& placeholder = {}, QWidget* parent = nullptr);
  QString text() const;
  // Leaves the field alone when the text is the same (keeps the cursor).
  void setText(const QString& text);
  void setPlaceholder(const QString& placeholder);
  QString placeholder() const;
  // Bullets instead of characters; no smart quotes or dashes.
  void setObscured(bool obscured);
  bool obscured() const { return obscured_; }
  // Takes the keyboard focus when first shown.
  void setAutofocus(bool autofocus);
  void setGlyph(MacGlyph glyph);
  // Return runs it with the text; in a field of several lines Shift+Return still starts a new
  // line (as a chat's field does).
  void setOnSubmit(std::function<void(const QString&)> submit);
  void setOnChanged(std::function<void(const QString&)> changed);
  // None: as wide as the layout gives; otherwise the box is exactly that wide.
  void setFieldWidth(std::optional<int> width);
  // 1: one line. More: always that many lines high; Return starts a new line.
  void setLines(int lines);
  int lines() const { return lines_; }
  // 0: off. More: a field of several lines that is one line high and grows line by line with its
  // text, as it wraps, up to that many lines; past them the text scrolls. Return starts a new line.
  void setGrowing(int maxLines);
  // The lines it is high now.
  int shownLines() const { return growMax_ > 0 ? shownLines_ : lines_; }
  void setClearButton(bool on);
  void setReadOnly(bool readOnly);
  // The editor inside (a QLineEdit for one line, a QPlainTextEdit for more).
  QWidget* editor() const;
  bool fieldFocused() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void textChanged(const QString& text);
  void submitted(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuildEditor();
  void restyle();
  // Growing: the wrapped lines of the text, capped; a new height when they changed.
  void fitLines();
  void fadeRing(bool in);

  QString placeholder_;
  bool obscured_ = false;
  bool autofocus_ = false;
  bool autofocused_ = false;
  bool clearButton_ = false;
  bool readOnly_ = false;
  int lines_ = 1;
  int growMax_ = 0;
  int shownLines_ = 1;
  MacGlyph glyph_ = MacGlyph::None;
  std::optional<int> width_;
  std::function<void(const QString&)> submit_;
  std::function<void(const QString&)> changed_;
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* area_ = nullptr;
  bool styledDark_ = false;
  QRgb styledAccent_ = 0;
  qreal ring_ = 0;
  QVariantAnimation* ringAnimation_ = nullptr;
};

}  // namespace app
