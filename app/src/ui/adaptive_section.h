#pragma once

// The inset group of rows of the adaptive layer.

#include <QList>
#include <QWidget>

#include "ui/macos/widgets_text.h"

namespace app {

// An inset group of rows with an optional header above and footer below; an empty list of rows
// still shows the (empty) group.
class AdaptiveSection : public QWidget {
  Q_OBJECT
 public:
  explicit AdaptiveSection(const QList<QWidget*>& rows = {}, const QString& header = {},
                           const QString& footer = {}, const QString& key = {},
                           QWidget* parent = nullptr);
  void setHeader(const QString& header);
  void setFooter(const QString& footer);
  QString header() const;
  QString footer() const;
  // Puts exactly these rows in this order: rows already in the section are kept (moved), rows
  // no longer listed are deleted, new ones are added.
  void setRows(const QList<QWidget*>& rows);
  QList<QWidget*> rows() const;
  MacLabel* headerLabel() const { return header_; }
  MacLabel* footerLabel() const { return footer_; }
  QWidget* box() const;

 private:
  class Box;
  void placeMargins();
  MacLabel* header_;
  MacLabel* footer_;
  Box* box_;
};

}  // namespace app
