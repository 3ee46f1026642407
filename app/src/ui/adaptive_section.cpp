#include "ui/adaptive_section.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/adaptive_rows.h"
#include "ui/macos/widgets_style.h"

namespace app {

class AdaptiveSection::Box : public QWidget {
 public:
  static constexpr int kCorner = mac::kAdaptiveSectionRadius;
  explicit Box(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
  }
  QVBoxLayout* layout_;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    // The appearance alone: no accent is looked up for fills that take none.
    const MacColors colors{.dark = MacColors::isDark(this)};
    const QColor fill = colors.tone(mac::kAdaptiveGroupFill);
    // Only what is exposed: a long list's box is far taller than its view, and scrolling it
    // repaints a strip at a time.
    const QRect exposed = event->rect();
    // Between the corners the box is a plain rectangle: only the strips of the corners are
    // filled as the rounded shape, which costs far more than a rectangle of the same size.
    const QRect straight = exposed & QRect(0, kCorner, width(), height() - 2 * kCorner);
    if (!straight.isEmpty()) painter.fillRect(straight, fill);
    for (const QRect& strip :
         {QRect(0, 0, width(), kCorner), QRect(0, height() - kCorner, width(), kCorner)}) {
      const QRect part = exposed & strip;
      if (part.isEmpty()) continue;
      painter.setRenderHint(QPainter::Antialiasing);
      QPainterPath shape;
      shape.addRoundedRect(QRectF(rect()), kCorner, kCorner);
      painter.setClipRect(part);
      painter.fillPath(shape, fill);
      painter.setClipping(false);
      painter.setRenderHint(QPainter::Antialiasing, false);
    }
    const int start = mac::kAdaptiveSeparatorStart;
    bool first = true;
    for (int i = 0; i < layout_->count(); ++i) {
      QWidget* row = layout_->itemAt(i)->widget();
      if (!row || row->isHidden()) continue;
      if (!first && row->y() >= exposed.top() && row->y() <= exposed.bottom())
        painter.fillRect(QRect(start, row->y(), width() - start, mac::kHairlineWidth),
                         colors.tone(mac::kAdaptiveSeparator));
      first = false;
    }
  }
  void resizeEvent(QResizeEvent*) override {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCorner, kCorner);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
};

AdaptiveSection::AdaptiveSection(const QList<QWidget*>& rows, const QString& header,
                                 const QString& footer, const QString& key, QWidget* parent)
    : QWidget(parent) {
  using namespace mac;
  setObjectName(key);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  // The header and the footer stand in boxes of their own, hidden when empty: an empty nested
  // layout would still count, and narrow the width the section asks its rows to be measured at.
  auto* headerBox = new QWidget(this);
  auto* headerWrap = new QHBoxLayout(headerBox);
  headerWrap->setContentsMargins(kAdaptiveHeaderInset, kAdaptiveHeaderAbove, kAdaptiveHeaderInset,
                                 kAdaptiveHeaderBelow);
  header_ = new MacLabel({}, MacTextStyle::Body, headerBox);
  header_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  header_->setContentsMargins(0, 0, 0, 0);
  headerWrap->addWidget(header_);
  auto* footerBox = new QWidget(this);
  auto* footerWrap = new QHBoxLayout(footerBox);
  footerWrap->setContentsMargins(kAdaptiveHeaderInset, kAdaptiveFooterAbove, kAdaptiveHeaderInset,
                                 0);
  footer_ = new MacLabel({}, MacTextStyle::Body, footerBox);
  footer_->setColorRole([](const MacColors& colors) { return colors.secondaryLabel(); });
  footerWrap->addWidget(footer_);
  box_ = new Box(this);
  layout->addWidget(headerBox);
  layout->addWidget(box_);
  layout->addWidget(footerBox);
  setHeader(header);
  setFooter(footer);
  setRows(rows);
}

void AdaptiveSection::placeMargins() {
  // Above only without a header.
  using namespace mac;
  layout()->setContentsMargins(kAdaptiveSectionSides,
                               header_->parentWidget()->isHidden() ? kAdaptiveSectionAbove : 0,
                               kAdaptiveSectionSides, kAdaptiveSectionBelow);
}

void AdaptiveSection::setHeader(const QString& header) {
  header_->setText(header);
  header_->parentWidget()->setVisible(!header.isEmpty());
  placeMargins();
}

void AdaptiveSection::setFooter(const QString& footer) {
  footer_->setText(footer);
  footer_->parentWidget()->setVisible(!footer.isEmpty());
}

QWidget* AdaptiveSection::box() const {
  return box_;
}

QString AdaptiveSection::header() const {
  return header_->text();
}
QString AdaptiveSection::footer() const {
  return footer_->text();
}

void AdaptiveSection::setRows(const QList<QWidget*>& rows) {
  if (syncRows(box_->layout_, box_, rows)) box_->update();
}

QList<QWidget*> AdaptiveSection::rows() const {
  QList<QWidget*> out;
  for (int i = 0; i < box_->layout_->count(); ++i)
    if (QWidget* w = box_->layout_->itemAt(i)->widget()) out << w;
  return out;
}

}  // namespace app
