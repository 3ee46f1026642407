#pragma once

// A layout that places its widgets left to right at their size hints and starts a new line where
// the width ends (path crumbs, chips).

#include <QLayout>
#include <QList>

namespace app {

class MacFlowLayout : public QLayout {
 public:
  // spacing: between neighbours and between lines.
  explicit MacFlowLayout(QWidget* parent, int spacing = 0);
  ~MacFlowLayout() override;
  void addItem(QLayoutItem* item) override { items_ << item; }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return minimumSize(); }
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int arrange(const QRect& rect, bool place) const;

  int gap_;
  QList<QLayoutItem*> items_;
};

}  // namespace app
