/*
 * Builds the page frame: a bar of fixed height, a scroll area that takes the remaining height and,
 * when set, a bottom widget below it. The constructor makes the containers first and then fills
 * them through the same setters that callers use later. Widgets passed in belong to the frame: one
 * that is replaced or left out is deleted, while the same pointer passed again is kept. The frame
 * paints the background itself, and it shows through the scroll area.
 */
#include "ui/adaptive_scaffold.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

#include "ui/adaptive_navigator.h"
#include "ui/adaptive_rows.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_page.h"
#include "ui/macos/widgets_style.h"

namespace app {

namespace {

class BackButton : public QAbstractButton {
 public:
  explicit BackButton(QWidget* parent)
      : QAbstractButton(parent), font_(MacText::font(mac::kAdaptiveBarTextSize)), metrics_(font_) {
    setObjectName(QStringLiteral("adaptive-back"));
    setCursor(Qt::PointingHandCursor);
    // A long back title gives way to the page title and ends in an ellipsis.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    // The advance is fractional and must be rounded up: a title of 61.3 needs 62 pixels, and with
    // 61 paintEvent would find it too wide and elide it.
    return {int(std::ceil(kTextStart + advance() + mac::kAdaptiveBackInset)),
            mac::kAdaptiveBarHeight};
  }
  // Room for the chevron between two insets and none for text, so the layout may squeeze the
  // button down to its chevron.
  QSize minimumSizeHint() const override {
    return {mac::kAdaptiveBackInset + mac::kAdaptiveBackChevronWidth + mac::kAdaptiveBackInset,
            mac::kAdaptiveBarHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = MacColors::of(this).accent;
    if (isDown()) ink.setAlphaF(float(mac::kAdaptiveBackPressedOpacity));
    paintMacGlyph(
        painter, MacGlyph::ChevronLeft,
        QRectF(mac::kAdaptiveBackInset, height() / 2.0 - mac::kAdaptiveBackChevronHeight / 2.0,
               mac::kAdaptiveBackChevronWidth, mac::kAdaptiveBackChevronHeight),
        ink);
    painter.setFont(font_);
    painter.setPen(ink);
    const QRectF box(kTextStart, 0, width() - kTextStart, height());
    painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                     advance() <= box.width()
                         ? text()
                         : metrics_.elidedText(text(), Qt::ElideRight, box.width()));
  }

 private:
  static constexpr int kTextStart =
      mac::kAdaptiveBackInset + mac::kAdaptiveBackChevronWidth + mac::kAdaptiveBackGap;

  // The title's advance, measured once per title: layouts ask for the size hint many times.
  qreal advance() const {
    // The optional starts unset, which differs from any string, so even an empty title is measured
    // once. The font stays the same for the button's life, so the text alone tells whether the
    // width is stale.
    if (measured_ != text()) {
      measured_ = text();
      advance_ = metrics_.horizontalAdvance(*measured_);
    }
    return advance_;
  }

  // Must stay declared before metrics_, which is built from it.
  QFont font_;
  QFontMetricsF metrics_;
  mutable std::optional<QString> measured_;
  mutable qreal advance_ = 0;
};

}  // namespace

AdaptiveScaffold::AdaptiveScaffold(const QString& title, const QList<QWidget*>& rows,
                                   const QString& backTitle, QWidget* trailing, QWidget* bottom,
                                   QWidget* parent)
    : QWidget(parent) {
  // It fills all of itself: what lies under it is not painted first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(0);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("adaptive-bar"));
  bar->setFixedHeight(mac::kAdaptiveBarHeight);
  auto* back = new BackButton(bar);
  back_ = back;
  title_ = new MacLabel(title, MacTextStyle::Body, bar);
  title_->setFont(MacText::font(mac::kAdaptiveBarTextSize, QFont::DemiBold));
  title_->setMaxLines(1);
  title_->setAlignment(Qt::AlignCenter);
  auto* trailingHolder = new QWidget(bar);
  trailingBox_ = new QHBoxLayout(trailingHolder);
  trailingBox_->setContentsMargins(0, 0, mac::kAdaptiveTrailingMargin, 0);
  trailingBox_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Back and trailing ends take the same width so the title stays in the middle.
  auto* barLayout = new QGridLayout(bar);
  barLayout->setContentsMargins(0, 0, 0, 0);
  barLayout->addWidget(back_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  barLayout->addWidget(title_, 0, 1);
  barLayout->addWidget(trailingHolder, 0, 2);
  // With stretches of 1, 2 and 1 a bar 400 wide splits into about 100, 200 and 100, spacing aside,
  // as long as the contents fit.
  barLayout->setColumnStretch(0, 1);
  barLayout->setColumnStretch(1, 2);
  barLayout->setColumnStretch(2, 1);
  outer_->addWidget(bar);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* canvas = new QWidget;
  list_ = new QVBoxLayout(canvas);
  // Free space below the last row.
  list_->setContentsMargins(0, 0, 0, mac::kAdaptiveListBelow);
  list_->setSpacing(0);
  // The stretch stays the last item, as setRows inserts rows before it; it takes up the spare
  // height so that a short list stays at the top.
  list_->addStretch(1);
  scroll_->setWidget(canvas);
  // setWidget() switches the canvas's background fill on, so this has to come after it. A filled
  // canvas would cover the background and the hairline drawn in paintEvent.
  canvas->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  outer_->addWidget(scroll_, 1);
  installMacScrollBar(scroll_);
  connect(back_, &QAbstractButton::clicked, this, [this] {
    // The signal goes out before the navigator is looked up. If a listener pops this page itself,
    // the page has lost its parent by then, no navigator is found, and a second page is not
    // popped.
    Q_EMIT backRequested();
    if (AdaptiveNavigator* navigator = AdaptiveNavigator::of(this)) navigator->pop();
  });
  setBackTitle(backTitle);
  setTrailing(trailing);
  setBottom(bottom);
  setRows(rows);
}

void AdaptiveScaffold::setTitle(const QString& title) {
  title_->setText(title);
}
QString AdaptiveScaffold::title() const {
  return title_->text();
}

void AdaptiveScaffold::setBackTitle(const QString& backTitle) {
  if (back_->text() == backTitle) return;
  back_->setText(backTitle);
  back_->updateGeometry();
}

void AdaptiveScaffold::setTrailing(QWidget* trailing) {
  // Passing null counts as a change when a widget was there, hence the second test. An unchanged
  // pointer is not added to the layout again.
  if (replaceWidget(trailing_, trailing) && trailing_) trailingBox_->addWidget(trailing_);
}

void AdaptiveScaffold::setBottom(QWidget* bottom) {
  if (replaceWidget(bottom_, bottom) && bottom_) outer_->addWidget(bottom_);
}

void AdaptiveScaffold::setRows(const QList<QWidget*>& rows) {
  // Rows missing from the new list are deleted at once, so this must not run inside the event
  // handler of a row that is being dropped; AdaptivePage defers its renders for that reason.
  syncRows(list_, scroll_->widget(), rows);
}

QList<QWidget*> AdaptiveScaffold::rows() const {
  QList<QWidget*> out;
  // The closing stretch is a layout item without a widget and is passed over.
  for (int i = 0; i < list_->count(); ++i)
    if (QWidget* w = list_->itemAt(i)->widget()) out << w;
  return out;
}

void AdaptiveScaffold::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const MacColors colors{.dark = MacColors::isDark(this)};
  // The whole area has to be filled, because WA_OpaquePaintEvent tells Qt not to clear it
  // beforehand.
  painter.fillRect(rect(), colors.tone(mac::kAdaptiveBackground));
  // The line starts right below the bar, underneath the scroll area, and can be seen there only
  // because the viewport and the canvas do not fill their backgrounds.
  painter.fillRect(QRect(0, mac::kAdaptiveBarHeight, width(), mac::kHairlineWidth),
                   colors.tone(mac::kAdaptiveSeparator));
}

}  // namespace app
