#pragma once

// The card of a file: a document with its kind's glyph and the band of its extension.

#include <QString>
#include <QWidget>

namespace app {

// A document card with the kind's glyph and the extension band (key "type-<label>").
class FileTypeIcon : public QWidget {
  Q_OBJECT
 public:
  FileTypeIcon(const QString& name, int size, QWidget* parent = nullptr);
  void setName(const QString& name);
  QString label() const;

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  int size_;
};

}  // namespace app
