// The two modal surfaces of the set: the alert and the sheet. Both are overlays inside the window
// (not native dialogs) so they follow the window's accent and appearance, show in the window's
// screenshots, and never run a nested event loop: they return at once and report through a
// completion and a signal.

#include <QAbstractButton>
#include <QApplication>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <optional>

#include "ui/macos/widgets_modal.h"

namespace app {

namespace {

// A soft shadow under a shape: layered fills that fade out over the blur distance.
void softShadow(QPainter& painter, const QPainterPath& shape, QColor color, qreal dy, qreal blur) {
  // The layers overlap, so the tint is strongest next to the shape, where all ten lie on each
  // other, and weakest at the rim, which the widest one reaches alone.
  const int steps = 10;
  const qreal alpha = color.alphaF();
  painter.save();
  painter.setPen(Qt::NoPen);
  for (int i = steps; i >= 1; --i) {
    // With a blur of 40 the first layer reaches 20 beyond the shape and the last one 2.
    const qreal spread = blur * i / steps / 2;
    QColor layer = color;
    // Wider layers are fainter. For a colour with alpha 0.5 the widest gets 0.5 / 10 * 1.6 * 0.1 =
    // 0.008 and the tightest 0.08; the ten add up to 0.44 before blending.
    layer.setAlphaF(float(alpha / steps * 1.6 * (1.0 - qreal(i - 1) / steps)));
    QPainterPathStroker stroker;
    stroker.setWidth(spread * 2);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The stroke alone is a band on both sides of the outline; uniting it with the shape fills the
    // middle and leaves a grown copy of the shape.
    QPainterPath grown = stroker.createStroke(shape).united(shape);
    painter.fillPath(grown.translated(0, dy), layer);
  }
  painter.restore();
}

// A button of the alert that paints itself. It keeps a copy of its spec, from which
// MacAlert::cancel() reads the result and showMacAlert() finds the default button.
class AlertButtonView : public QAbstractButton {
 public:
  AlertButtonView(const MacAlertButton& spec, QWidget* parent)
      : QAbstractButton(parent), spec_(spec) {
    setText(spec.label);
    // Tab reaches the button, but clicking it leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets Return press the default button while the focus is elsewhere in the window, unless the
    // focused widget claims the key. It has to follow setText(), which replaces the shortcut with
    // the text's mnemonic or with none.
    if (spec.isDefault) setShortcut(QKeySequence(Qt::Key_Return));
  }
  QSize sizeHint() const override {
    // The weight must match the one paintEvent() uses: the default button's heavier text is wider
    // and would otherwise be elided.
    const QFont font =
        MacText::font(mac::kAlertButtonTextSize, spec_.isDefault ? QFont::DemiBold : QFont::Normal);
    return {int(std::ceil(QFontMetricsF(font).horizontalAdvance(text()))) +
                2 * mac::kAlertButtonPaddingX,
            mac::kAlertButtonHeight};
  }
  const MacAlertButton& spec() const { return spec_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, mac::kAlertButtonRadius, mac::kAlertButtonRadius);
    QColor ink;
    // Being the default outranks being destructive: the danger ink goes only to a button that is
    // not the default.
    if (spec_.isDefault) {
      painter.fillPath(shape, colors.accent);
      ink = Qt::white;
    } else {
      painter.fillPath(shape, colors.controlFill());
      painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
      painter.drawPath(shape);
      ink = spec_.destructive ? colors.danger() : colors.label();
    }
    const QFont font =
        MacText::font(mac::kAlertButtonTextSize, spec_.isDefault ? QFont::DemiBold : QFont::Normal);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(box, Qt::AlignCenter,
                     QFontMetricsF(font).elidedText(text(), Qt::ElideRight,
                                                    box.width() - mac::kAlertButtonPaddingX));
  }

 private:
  MacAlertButton spec_;
};

// The alert's panel. A widget can't paint outside its own rectangle, so the shadow around this one
// is drawn by MacAlert::paintEvent() on the overlay beneath.
class AlertBox : public QWidget {
 public:
  explicit AlertBox(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, mac::kAlertRadius, mac::kAlertRadius);
    painter.fillPath(shape, colors.alertFill());
    painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
    painter.drawPath(shape);
  }
};

// Keeps the keyboard inside the newest modal overlay of a window: keys sent to a widget beneath it
// are dropped, as clicks are by the overlay's barrier.
class ModalKeys : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    // The filter sits on the application and so sees the events of its other objects too; whatever
    // is not typing leaves here at once.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::InputMethod)
      return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // A key reaches the native window object before the focused widget. That first delivery
    // passes, and the key is judged when the widget gets it.
    if (!widget) return false;
    QWidget* top = nullptr;
    // Qt moves a raised widget to the end of its parent's children, so walking backwards meets the
    // topmost overlay first. With an alert over a sheet, the alert is found and the sheet's
    // widgets get no keys. A widget in another top-level window is judged by that window's
    // children.
    const QObjectList& children = widget->window()->children();
    for (auto it = children.rbegin(); it != children.rend() && !top; ++it) {
      auto* child = qobject_cast<QWidget*>(*it);
      if (child && child->isVisible() && child->property("macModal").toBool()) top = child;
    }
    // Keys for the overlay itself or for something inside it go through, as do all keys when no
    // overlay is showing.
    if (!top || top == widget || top->isAncestorOf(widget)) return false;
    // Escape aimed beneath answers the newest alert or sheet as its cancel does; inside, what has
    // the focus sees it first (a picker goes up a folder) and the overlay gets what it leaves.
    if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      if (auto* alert = qobject_cast<MacAlert*>(top)) alert->cancel();
      if (auto* sheet = qobject_cast<MacSheet*>(top)) sheet->cancel();
    }
    // Reporting the event as handled is what keeps it from the widget beneath.
    return true;
  }
};

// The first widget inside that takes the keyboard focus by tab, or null.
QWidget* firstFocusable(QWidget* inside) {
  // The order is that of the widget tree, parents before their children, which need not be the tab
  // order.
  for (QWidget* child : inside->findChildren<QWidget*>()) {
    // Visibility is asked relative to the container, so the answer doesn't depend on whether the
    // overlay is on screen yet.
    if ((child->focusPolicy() & Qt::TabFocus) && child->isVisibleTo(inside) && child->isEnabled())
      return child;
  }
  return nullptr;
}

// Covers the window and follows its size.
void coverWindow(QWidget* overlay, QWidget* window) {
  overlay->setGeometry(window->rect());
  // A resize then arrives in the overlay's eventFilter(), which lays out box_. Whoever creates an
  // overlay must therefore set box_ before control returns to the event loop.
  window->installEventFilter(overlay);
}

}  // namespace

void markMacModal(QWidget* overlay) {
  // One filter serves all overlays. It is made with the first of them, so the application object
  // must exist by then, and it belongs to that object.
  static ModalKeys* keys = [] {
    auto* filter = new ModalKeys;
    filter->setParent(qApp);
    qApp->installEventFilter(filter);
    return filter;
  }();
  Q_UNUSED(keys);
  // ModalKeys looks for this very property name; the two must change together.
  overlay->setProperty("macModal", true);
}

// ---------------------------------------------------------------------------------------------
// Alert

MacAlert::MacAlert(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("mac-alert"));
  setAttribute(Qt::WA_DeleteOnClose);
  markMacModal(this);
  coverWindow(this, window);
}

QList<MacAlert*> MacAlert::openAlerts(const QWidget* place) {
  QList<MacAlert*> out;
  if (!place) return out;
  // An answered alert remains a child of the window until its deferred deletion, so it is skipped
  // here.
  for (MacAlert* alert : place->window()->findChildren<MacAlert*>(Qt::FindDirectChildrenOnly))
    if (!alert->finished_) out << alert;
  return out;
}

QString MacAlert::title() const {
  return title_ ? title_->text() : QString();
}
QString MacAlert::message() const {
  // No label is made for an empty message, so a missing one reads as empty text.
  return message_ ? message_->text() : QString();
}

void MacAlert::finish(const QVariant& result) {
  if (finished_) return;
  // Set first, so a second click or a handler that calls cancel() finds the alert already
  // answered.
  finished_ = true;
  hide();
  // The focus goes back before anyone is told. A completion that opens another alert then has that
  // one remember the right widget.
  if (previousFocus_) previousFocus_->setFocus(Qt::OtherFocusReason);
  // Moved to a local so the completion can run only once. Neither it nor a finished() handler may
  // delete the alert directly, since deleteLater() is still called on it afterwards.
  auto done = std::move(done_);
  Q_EMIT finished(result);
  if (done) done(result);
  deleteLater();
}

void MacAlert::cancel() {
  std::optional<QVariant> result;
  // Looks for a button that answers false; if several do, the last one counts. The cast holds
  // because showMacAlert() puts only AlertButtonView objects in the list.
  for (QAbstractButton* button : buttons_) {
    const QVariant value = static_cast<AlertButtonView*>(button)->spec().result;
    if (value == QVariant(false)) result = value;
  }
  // Without a false answer a lone button stands for cancel, so an alert with just an OK closes
  // with OK's result. With results 1, 2 and 3 there is no clear cancel, and the alert stays open.
  if (!result && buttons_.size() == 1)
    result = static_cast<AlertButtonView*>(buttons_.first())->spec().result;
  if (result) finish(*result);
}

void MacAlert::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return QWidget::keyPressEvent(event);
  cancel();
}

void MacAlert::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The barrier is filled first so the shadow lies over it; the box is a child and paints on top
  // of both.
  painter.fillRect(rect(), QColor::fromRgba(mac::kAlertBarrier));
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(box_->geometry()), mac::kAlertRadius, mac::kAlertRadius);
  softShadow(painter, shape, QColor::fromRgba(mac::kOverlayShadow), mac::kAlertShadowDrop,
             mac::kAlertShadowBlur);
}

// The barrier swallows clicks: the alert stays until a button closes it.
void MacAlert::mousePressEvent(QMouseEvent* event) {
  event->accept();
}

bool MacAlert::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    const int width = mac::kAlertWidth;
    // Wrapped labels make the height depend on the width. A layout with nothing that wraps answers
    // -1, and then the size hint is used.
    const int height = box_->layout()->heightForWidth(width) > 0
                           ? box_->layout()->heightForWidth(width)
                           : box_->sizeHint().height();
    // Centred, but not above the top edge: a box 460 high in a window 400 high would start at -30
    // and is put at 0.
    box_->setGeometry((this->width() - width) / 2, std::max(0, (this->height() - height) / 2),
                      width, height);
  }
  return QWidget::eventFilter(watched, event);
}

MacAlert* showMacAlert(QWidget* place, QWidget* icon, const QString& title, const QString& message,
                       const QList<MacAlertButton>& buttons,
                       std::function<void(const QVariant&)> done) {
  return showMacAlert(place, icon, title, message, nullptr, buttons, std::move(done));
}

MacAlert* showMacAlert(QWidget* place, QWidget* icon, const QString& title, const QString& message,
                       QWidget* content, const QList<MacAlertButton>& buttons,
                       std::function<void(const QVariant&)> done) {
  QWidget* window = place->window();
  auto* alert = new MacAlert(window);
  // Read before the default button takes the focus below, or the alert would remember its own
  // button.
  alert->previousFocus_ = QApplication::focusWidget();
  alert->done_ = std::move(done);
  auto* box = new AlertBox(alert);
  box->setObjectName(QStringLiteral("mac-alert-box"));
  alert->box_ = box;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(mac::kAlertPaddingX, mac::kAlertPaddingTop, mac::kAlertPaddingX,
                             mac::kAlertPaddingBottom);
  // The gaps differ from one part to the next, so each is added by hand.
  layout->setSpacing(0);
  if (icon) {
    // The icon, and the content further down, become children of the box and are deleted along
    // with the alert.
    icon->setParent(box);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(mac::kAlertIconGap);
  }
  QFont titleFont = MacText::font(mac::kAlertTitleSize, QFont::Bold);
  alert->title_ = new MacLabel(title, MacTextStyle::Body, box);
  alert->title_->setObjectName(QStringLiteral("mac-alert-title"));
  alert->title_->setFont(titleFont);
  alert->title_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(alert->title_);
  // An empty title keeps its label, which title() reads, but hidden it takes no room in the
  // layout.
  alert->title_->setVisible(!title.isEmpty());
  if (!message.isEmpty()) {
    if (!title.isEmpty()) layout->addSpacing(mac::kAlertMessageGap);
    alert->message_ = new MacLabel(message, MacTextStyle::Body, box);
    alert->message_->setObjectName(QStringLiteral("mac-alert-message"));
    // Under a title the message is small; alone it is the alert's text.
    alert->message_->setFont(title.isEmpty() ? MacText::font(MacTextStyle::Body)
                                             : MacText::font(mac::kAlertMessageSize));
    alert->message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(alert->message_);
  }
  if (content) {
    content->setParent(box);
    layout->addWidget(content);
  }
  layout->addSpacing(mac::kAlertButtonsGap);
  for (int i = 0; i < buttons.size(); ++i) {
    if (i > 0) layout->addSpacing(mac::kAlertButtonGap);
    auto* button = new AlertButtonView(buttons[i], box);
    // A button without a key is named by its position: the second one becomes "alert-button-1".
    button->setObjectName(buttons[i].key.isEmpty() ? QStringLiteral("alert-button-%1").arg(i)
                                                   : buttons[i].key);
    const QVariant result = buttons[i].result;
    QObject::connect(button, &QAbstractButton::clicked, alert,
                     [alert, result] { alert->finish(result); });
    layout->addWidget(button);
    alert->buttons_ << button;
  }
  // Runs the same layout code as a real resize without bothering the window. It has to come after
  // the parts are added, since they decide the height, and before show(), so the first frame is
  // already in place.
  QResizeEvent resize(window->size(), window->size());
  alert->eventFilter(window, &resize);
  alert->show();
  alert->raise();
  // The first default button gets the focus. Without one the focus stays beneath, where ModalKeys
  // drops the keys and turns Escape into cancel().
  for (QAbstractButton* button : alert->buttons_) {
    if (static_cast<AlertButtonView*>(button)->spec().isDefault) {
      button->setFocus(Qt::OtherFocusReason);
      break;
    }
  }
  return alert;
}

// ---------------------------------------------------------------------------------------------
// Sheet

namespace {

// The sheet's panel. Its outline is a public static function because MacSheet::paintEvent() needs
// the same shape for the shadow.
class SheetBox : public QWidget {
 public:
  explicit SheetBox(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    // The top edge lies just above the widget, so its hairline is clipped and the sheet shows
    // lines at the sides and bottom only.
    const QPainterPath shape = sheetShape(QRectF(rect()).adjusted(0.5, -1, -0.5, -0.5));
    painter.fillPath(shape, colors.sheetFill());
    painter.setPen(QPen(colors.hairline(), mac::kHairlineWidth));
    painter.drawPath(shape);
  }

 public:
  // Square top corners, rounded bottom corners.
  static QPainterPath sheetShape(const QRectF& box) {
    QPainterPath path;
    const qreal r = mac::kSheetRadius;
    path.moveTo(box.topLeft());
    path.lineTo(box.topRight());
    path.lineTo(box.right(), box.bottom() - r);
    // Qt counts angles counter-clockwise from three o'clock, so a sweep of -90 turns clockwise:
    // here from the right side to the bottom, and in the second arc from the bottom (270) to the
    // left side.
    path.arcTo(QRectF(box.right() - 2 * r, box.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(box.left() + r, box.bottom());
    path.arcTo(QRectF(box.left(), box.bottom() - 2 * r, 2 * r, 2 * r), 270, -90);
    path.closeSubpath();
    return path;
  }
};

}  // namespace

MacSheet::MacSheet(QWidget* window) : QWidget(window) {
  setObjectName(QStringLiteral("mac-sheet"));
  markMacModal(this);
  coverWindow(this, window);
}

QList<MacSheet*> MacSheet::openSheets(const QWidget* place) {
  QList<MacSheet*> out;
  if (!place) return out;
  // A sheet that is sliding out may still be visible, but it has given its answer and no longer
  // counts as open.
  for (MacSheet* sheet : place->window()->findChildren<MacSheet*>(Qt::FindDirectChildrenOnly))
    if (!sheet->finishing_) out << sheet;
  return out;
}

MacSheet* MacSheet::of(const QWidget* content) {
  // The walk starts at the widget itself and climbs its parents, so passing the sheet also finds
  // it; null gives null.
  for (const QWidget* at = content; at; at = at->parentWidget()) {
    if (auto* sheet = qobject_cast<const MacSheet*>(at)) return const_cast<MacSheet*>(sheet);
  }
  return nullptr;
}

void MacSheet::place() {
  if (!parentWidget()) return;
  setGeometry(parentWidget()->rect());
  QLayout* layout = box_->layout();
  // With wrapped text the height follows from the width, so it is asked for the sheet's own width
  // where the layout supports that.
  int height =
      layout->hasHeightForWidth() ? layout->heightForWidth(width_) : layout->sizeHint().height();
  // Equal limits mean the content has a fixed height, which wins over the layout's wish: limits of
  // 480 and 480 give a sheet 480 high.
  if (content_ && content_->minimumHeight() == content_->maximumHeight())
    height = content_->minimumHeight();
  // An offset of 0 is the resting place; a negative one lifts the box, which is how both slides
  // move it.
  box_->setGeometry((this->width() - width_) / 2, mac::kSheetTop + offset_, width_, height);
  // The shadow is painted by the sheet and not by the box, so the whole overlay is repainted when
  // the box moves.
  update();
}

void MacSheet::finish(const QVariant& result) {
  if (finishing_) return;
  finishing_ = true;
  // The remembered widget may belong to the content, which has since moved into this sheet; the
  // focus is not sent back into a sheet that is closing.
  if (previousFocus_ && !isAncestorOf(previousFocus_))
    previousFocus_->setFocus(Qt::OtherFocusReason);
  auto done = std::move(done_);
  Q_EMIT finished(result);
  // The answer is delivered before the slide out begins, so the caller doesn't wait for the
  // animation.
  if (done) done(result);
  if (!macAnimations() || !isVisible()) {
    deleteLater();
    return;
  }
  auto* slide = new QVariantAnimation(this);
  // Starts from the current offset, so a sheet closed while still sliding in leaves from where it
  // is.
  slide->setStartValue(offset_);
  slide->setEndValue(-parentWidget()->height());
  slide->setDuration(mac::kSheetSlideMs);
  slide->setEasingCurve(QEasingCurve::InCubic);
  connect(slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    offset_ = value.toInt();
    place();
  });
  // The sheet, with its barrier, lives until the slide ends and is deleted then.
  connect(slide, &QVariantAnimation::finished, this, &QObject::deleteLater);
  slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void MacSheet::cancel() {
  // The content's own Cancel, so that whoever waits on it hears the answer it gives.
  if (content_)
    for (QAbstractButton* button : content_->findChildren<QAbstractButton*>())
      if (button->objectName().endsWith(QLatin1String("-cancel")) &&
          button->isVisibleTo(content_) && button->isEnabled()) {
        // A shown and enabled button named, say, "rename-cancel" qualifies, and the first one
        // found is used. The click runs its handlers as a user's click would, and closing the
        // sheet is left to them.
        button->click();
        return;
      }
  finish();
}

void MacSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Escape) return QWidget::keyPressEvent(event);
  cancel();
}

void MacSheet::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor::fromRgba(mac::kSheetBarrier));
  painter.setRenderHint(QPainter::Antialiasing);
  // Taken from the box's present geometry, so the shadow travels with it during a slide.
  softShadow(painter, SheetBox::sheetShape(QRectF(box_->geometry())),
             QColor::fromRgba(mac::kOverlayShadow), mac::kSheetShadowDrop, mac::kSheetShadowBlur);
}

// A click outside the sheet does not close it.
void MacSheet::mousePressEvent(QMouseEvent* event) {
  event->accept();
}

bool MacSheet::eventFilter(QObject* watched, QEvent* event) {
  // Besides following the window, the sheet is laid out again when its content asks for a new
  // layout, so it grows and shrinks with what it shows.
  if ((watched == parentWidget() && event->type() == QEvent::Resize) ||
      (watched == content_ && event->type() == QEvent::LayoutRequest))
    place();
  return QWidget::eventFilter(watched, event);
}

MacSheet* showMacSheet(QWidget* place, QWidget* content, int width,
                       std::function<void(const QVariant&)> done) {
  QWidget* window = place->window();
  auto* sheet = new MacSheet(window);
  // Has to be read before the content is given the focus at the end.
  sheet->previousFocus_ = QApplication::focusWidget();
  sheet->width_ = width;
  sheet->done_ = std::move(done);
  auto* box = new SheetBox(sheet);
  box->setObjectName(QStringLiteral("mac-sheet-box"));
  sheet->box_ = box;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  // This makes the content a child of the box, so it is deleted together with the sheet.
  layout->addWidget(content);
  sheet->content_ = content;
  content->installEventFilter(sheet);
  sheet->show();
  sheet->raise();
  if (macAnimations()) {
    // Starts one window height above the resting place. Placing it now, before the event loop
    // paints, keeps the sheet from flashing at its final position.
    sheet->offset_ = -window->height();
    sheet->place();
    auto* slide = new QVariantAnimation(sheet);
    slide->setStartValue(sheet->offset_);
    slide->setEndValue(0);
    slide->setDuration(mac::kSheetSlideMs);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(slide, &QVariantAnimation::valueChanged, sheet,
                     [sheet](const QVariant& value) {
                       // Once finish() has run, its own slide drives the offset; without this
                       // check the two animations would both write it.
                       if (sheet->finishing_) return;
                       sheet->offset_ = value.toInt();
                       sheet->place();
                     });
    QObject::connect(slide, &QVariantAnimation::finished, sheet, [sheet] {
      sheet->settled_ = true;
      Q_EMIT sheet->settledChanged();
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    sheet->place();
    // On this path the sheet is at rest before the caller receives it, and settledChanged() is not
    // emitted.
    sheet->settled_ = true;
  }
  // The content itself is preferred if Tab can reach it, then the first such widget inside. If
  // there is none, the focus stays where it was.
  if (QWidget* first = (content->focusPolicy() & Qt::TabFocus) ? content : firstFocusable(content))
    first->setFocus(Qt::OtherFocusReason);
  return sheet;
}

}  // namespace app
