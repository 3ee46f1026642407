/*
 * Builds the scrolling frame of a page and puts a thin bar, drawn over the content, in place of
 * the native vertical scroll bar. A page nests a scroll area, a clear canvas and a column of
 * limited width; the column holds the header row and, under it, the layout that the content calls
 * work on. The thin bar keeps no scroll position of its own: it reads the area's native bar, which
 * is no longer displayed but still holds value and range. A change of value shows the thin bar and
 * restarts a timer, whose end fades or hides it.
 */
#include "ui/macos/widgets_page.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace app {

namespace {

// The page's content column: of limited width, centred.
class PageColumn : public QWidget {
 public:
  explicit PageColumn(QWidget* parent) : QWidget(parent) {}
};

// The page's scroll area follows the focus only when the user moves it (Tab): a focused control
// that is disabled or hidden hands its focus on as well, often far down the page, and the page
// must not scroll there by itself.
class PageScrollArea final : public QScrollArea {
 public:
  explicit PageScrollArea(QWidget* parent) : QScrollArea(parent) {}

 protected:
  // QScrollArea's version scrolls to the widget that gets the focus, QWidget's only moves the
  // focus. A widget that has just been disabled or hidden still is the focus widget here, so its
  // state tells a hand-over from a Tab press.
  bool focusNextPrevChild(bool next) override {
    const QWidget* from = QApplication::focusWidget();
    if (from != nullptr && from->isEnabled() && from->isVisible())
      return QScrollArea::focusNextPrevChild(next);
    return QWidget::focusNextPrevChild(next);
  }
};

// A thin scroll bar over the page's right edge; it shows while scrolling and fades out a while
// after scrolling stops.
class ThinScrollBar : public QWidget {
 public:
  static constexpr int kThickness = mac::kScrollBarThickness;
  static constexpr int kInset = mac::kScrollBarInset;
  static constexpr int kMinLength = mac::kScrollBarMinLength;
  static constexpr int kLingerMs = mac::kScrollBarLingerMs;
  static constexpr int kFadeMs = mac::kScrollBarFadeMs;

  ThinScrollBar(QAbstractScrollArea* area, QWidget* parent) : QWidget(parent), area_(area) {
    setObjectName(QStringLiteral("page-scrollbar"));
    // The bar lies over the content, so clicks and wheel turns on it must reach what is beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    linger_.setSingleShot(true);
    linger_.setInterval(kLingerMs);
    fade_.setDuration(kFadeMs);
    fade_.setStartValue(1.0);
    fade_.setEndValue(0.0);
    QObject::connect(&linger_, &QTimer::timeout, this, [this] {
      if (macAnimations()) {
        fade_.start();
      } else {
        opacity_ = 0;
        hide();
      }
    });
    // Stopping the fade early does not emit finished, so a bar woken in the middle of its fade is
    // not hidden by this.
    QObject::connect(&fade_, &QVariantAnimation::finished, this, [this] { hide(); });
    QObject::connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      opacity_ = v.toReal();
      update();
    });
    QScrollBar* bar = area->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, this, [this] { wake(); });
    // A new range changes the thumb's length but is no scrolling: a visible bar repaints, a hidden
    // one stays hidden.
    QObject::connect(bar, &QScrollBar::rangeChanged, this, [this] { update(); });
    // No layout places the bar, so it follows the area's geometry through this filter.
    area->installEventFilter(this);
    hide();
  }

  qreal opacity() const { return opacity_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
      const QRect frame = area_->geometry();
      // Both widgets share a parent, so the area's geometry can be used as it is. QRect::right()
      // is the last column inside: an area at 0 and 680 wide has right() 679, and a bar 3 thick
      // starts at 677.
      setGeometry(frame.right() + 1 - kThickness, frame.top(), kThickness, frame.height());
      raise();
    }
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    const QScrollBar* bar = area_->verticalScrollBar();
    if (opacity_ <= 0 || bar->maximum() <= 0) return;
    const qreal track = height() - 2 * kInset;
    const qreal total = bar->maximum() - bar->minimum() + bar->pageStep();
    // The thumb takes the share of the track that the viewport has of the whole. With a page step
    // of 400, a range of 0 to 600 and a track of 400 it is 400 * 400 / 1000 = 160 long, and at
    // value 300 it starts 240 * 300 / 600 = 120 below the inset.
    const qreal length = std::max<qreal>(kMinLength, track * bar->pageStep() / total);
    const qreal top = kInset + (track - length) * (bar->value() - bar->minimum()) /
                                   std::max(1, bar->maximum() - bar->minimum());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ink = MacColors::of(this).label();
    ink.setAlphaF(float(mac::kScrollBarOpacity * opacity_));
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, top, kThickness, length), mac::kScrollBarRadius,
                         mac::kScrollBarRadius);
    painter.fillPath(shape, ink);
  }

 private:
  void wake() {
    // Stopped before the opacity is set, as a running fade would overwrite it with its next value.
    fade_.stop();
    opacity_ = 1;
    show();
    raise();
    update();
    // Starting a running timer restarts it, so the bar lingers from the last scroll step, not the
    // first.
    linger_.start();
  }

  QAbstractScrollArea* area_;
  QTimer linger_;
  QVariantAnimation fade_;
  qreal opacity_ = 0;
};

}  // namespace

MacPage::MacPage(const QString& title, QWidget* parent) : QWidget(parent) {
  // It fills all of itself: what lies under it is not painted first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new PageScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll_);
  auto* canvas = new QWidget;
  canvas->setAutoFillBackground(false);
  auto* canvasLayout = new QHBoxLayout(canvas);
  canvasLayout->setContentsMargins(mac::kPagePaddingX, mac::kPagePaddingTop, mac::kPagePaddingX,
                                   mac::kPagePaddingBottom);
  auto* column = new PageColumn(canvas);
  column->setMaximumWidth(mac::kPageMaxWidth);
  // Beyond the column's width the two spacers share the rest, which centres the column.
  canvasLayout->addStretch(0);
  canvasLayout->addWidget(column, 1);
  canvasLayout->addStretch(0);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(0);
  header_ = new QHBoxLayout;
  header_->setContentsMargins(mac::kPageHeaderInset, 0, 0, mac::kPageHeaderBelow);
  header_->setSpacing(mac::kPageActionGap);
  title_ = new MacLabel(title, MacTextStyle::Title, column);
  title_->setMaxLines(1);
  title_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
  title_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  header_->addWidget(title_, 1, Qt::AlignBottom);
  columnLayout->addLayout(header_);
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  content_->setSpacing(0);
  columnLayout->addLayout(content_);
  // This stretch keeps short content at the top. It belongs to the column's layout, not to
  // content_, so content indexes and counts leave it out.
  columnLayout->addStretch(1);
  // setWidget takes ownership of the canvas and turns its background filling on, which is why the
  // filling is switched off again afterwards.
  scroll_->setWidget(canvas);
  // The page paints the window's fill; the scroll area and the canvas stay clear.
  canvas->setAutoFillBackground(false);
  scroll_->viewport()->setAutoFillBackground(false);
  installMacScrollBar(scroll_);
}

QScrollArea* newMacListScroll(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  return scroll;
}

// The area's parent owns the new bar, so the area needs its final parent before this call. The bar
// gets its place at the area's next move or resize.
void installMacScrollBar(QAbstractScrollArea* area) {
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  new ThinScrollBar(area, area->parentWidget());
}

void MacPage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), MacColors::of(this).windowFill());
}

void MacPage::setTitle(const QString& title) {
  title_->setText(title);
}
QString MacPage::title() const {
  return title_->text();
}
void MacPage::addHeaderAction(QWidget* action) {
  header_->addWidget(action, 0, Qt::AlignBottom);
}
void MacPage::addContent(QWidget* content) {
  content_->addWidget(content);
}
void MacPage::insertContent(int index, QWidget* content) {
  content_->insertWidget(index, content);
}

// The widget is deleted at once, not deferred: the caller's pointer is dead afterwards, and a
// content widget must not have itself removed from its own event handler.
void MacPage::removeContent(QWidget* content) {
  content_->removeWidget(content);
  delete content;
}

int MacPage::contentCount() const {
  return content_->count();
}

QWidget* MacPage::contentAt(int index) const {
  if (index < 0 || index >= content_->count()) return nullptr;
  return content_->itemAt(index)->widget();
}

}  // namespace app
