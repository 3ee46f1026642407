/*
 * Builds the rows and the rounded boxes that group them, and paints the hover tint, fill,
 * separators and border. A row's layout has a fixed order, and whatever changes the leading or
 * trailing component or the presence of an action goes through relayout, which recomputes gaps and
 * chevron. A group keeps no list of rows: the inner box's layout is that list, and counting,
 * lookup and separators read it. A tap needs a press that the row remembers and a release inside
 * it.
 */
#include "ui/macos/widgets_rows.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace app {

// The layout starts as leading slot, gap, texts, gap, chevron (items 0 to 4). relayout finds the
// gaps as items 1 and 3, so anything new has to go in after item 3.
MacRow::MacRow(const QString& title, QWidget* parent) : QWidget(parent) {
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(mac::kRowPaddingX, mac::kRowPaddingY, mac::kRowPaddingX,
                              mac::kRowPaddingY);
  layout_->setSpacing(0);
  // As wide as the usual icons; a larger leading widget (a 44-point organisation icon) widens it
  // to its size hint, also when that grows later.
  leadingSlot_ = new QWidget(this);
  leadingSlot_->setMinimumWidth(mac::kRowLeadingSlot);
  leadingSlot_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* slotLayout = new QHBoxLayout(leadingSlot_);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  slotLayout->setAlignment(Qt::AlignCenter);
  leadingSlot_->hide();
  auto* texts = new QWidget(this);
  auto* textLayout = new QVBoxLayout(texts);
  textLayout->setContentsMargins(0, 0, 0, 0);
  textLayout->setSpacing(mac::kRowSubtitleGap);
  title_ = new MacLabel(title, MacTextStyle::Body, texts);
  title_->setMaxLines(mac::kRowTitleLines);
  subtitle_ = new MacLabel({}, MacTextStyle::Caption, texts);
  subtitle_->setMaxLines(mac::kRowSubtitleLines);
  subtitle_->hide();
  // Title and subtitle stand in the middle of the row's height.
  textLayout->addStretch(1);
  textLayout->addWidget(title_);
  textLayout->addWidget(subtitle_);
  textLayout->addStretch(1);
  texts->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  chevron_ = new MacGlyphView(MacGlyph::ChevronRight, mac::kRowChevron, std::nullopt, this);
  chevron_->setColorRole([](const MacColors& colors) { return colors.tertiaryLabel(); });
  chevron_->hide();
  layout_->addWidget(leadingSlot_);
  // A placeholder of no width; relayout widens it when there is a leading component.
  layout_->addSpacing(0);
  layout_->addWidget(texts, 1);
  layout_->addSpacing(0);
  layout_->addWidget(chevron_, 0, Qt::AlignVCenter);
  setMinimumHeight(mac::kRowMinHeight);
  // The size hint is the least height, so wrapped titles and subtitles are not squeezed while the
  // row may still grow.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  relayout();
}

void MacRow::setTitle(const QString& title) {
  title_->setText(title);
}
QString MacRow::title() const {
  return title_->text();
}

// An empty subtitle is hidden, not just blank, so that the layout reserves neither a line nor the
// gap above it and the title stays centred.
void MacRow::setSubtitle(const QString& subtitle) {
  subtitle_->setText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

QString MacRow::subtitle() const {
  return subtitle_->text();
}
void MacRow::setTitleStyle(MacTextStyle style) {
  title_->setTextStyle(style);
}
void MacRow::setTitleColorRole(std::function<QColor(const MacColors&)> role) {
  title_->setColorRole(std::move(role));
}

void MacRow::setLeading(QWidget* leading) {
  // Without this return, passing the current widget again would delete it and then add the dead
  // pointer.
  if (leading_ == leading) return;
  delete leading_;
  leading_ = leading;
  if (leading) leadingSlot_->layout()->addWidget(leading);
  relayout();
}

void MacRow::setTrailing(QWidget* trailing) {
  if (trailing_ == trailing) return;
  delete trailing_;
  trailing_ = trailing;
  // The chevron is the last item, so this puts the widget right before it: with five items it goes
  // in at index 4, and the gaps keep their indexes 1 and 3.
  if (trailing) layout_->insertWidget(layout_->count() - 1, trailing, 0, Qt::AlignVCenter);
  relayout();
}

void MacRow::setOnTap(std::function<void()> tap) {
  const bool had = bool(tap_);
  tap_ = std::move(tap);
  // Swapping one action for another changes nothing visible; only gaining or losing the action
  // alters cursor, chevron and gap.
  if (had == bool(tap_)) return;
  setCursor(tap_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
  // Otherwise an action set again while the pointer is still here would bring back the old tint.
  if (!tap_) hovered_ = false;
  relayout();
  update();
}

bool MacRow::showsChevron() const {
  return tap_ && !trailing_;
}

void MacRow::relayout() {
  leadingSlot_->setVisible(bool(leading_));
  // Gaps after the leading slot and before the trailing component or the chevron.
  auto* afterLeading = layout_->itemAt(1)->spacerItem();
  afterLeading->changeSize(leading_ ? mac::kRowLeadingGap : 0, 0);
  auto* beforeTrailing = layout_->itemAt(3)->spacerItem();
  // The condition is the whole "trailing or chevron" part, since ?: binds more loosely than ||. A
  // row with neither gets no gap at its end.
  beforeTrailing->changeSize(trailing_ || showsChevron() ? mac::kRowTrailingGap : 0, 0);
  chevron_->setVisible(showsChevron());
  // A layout does not notice changeSize on a spacer it already holds; without this the old gaps
  // would stay.
  layout_->invalidate();
}

void MacRow::paintEvent(QPaintEvent*) {
  if (!tap_ || !hovered_) return;
  QPainter painter(this);
  painter.fillRect(rect(), MacColors::of(this).hoverTint());
}

void MacRow::enterEvent(QEnterEvent* event) {
  if (tap_) {
    hovered_ = true;
    update();
  }
  QWidget::enterEvent(event);
}

void MacRow::leaveEvent(QEvent* event) {
  // Cleared even without an action, so no hover state outlives the pointer's visit.
  hovered_ = false;
  update();
  QWidget::leaveEvent(event);
}

void MacRow::mousePressEvent(QMouseEvent* event) {
  if (tap_ && event->button() == Qt::LeftButton) {
    pressed_ = true;
    // Returning without the base class keeps the event accepted, so the release comes to this row.
    // The base would ignore the press and pass it to the parent.
    return;
  }
  QWidget::mousePressEvent(event);
}

void MacRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool was = pressed_;
  // Cleared before the action runs, so that an action which opens a dialog or changes the row
  // finds no press pending. Releasing outside the row drops the tap.
  pressed_ = false;
  if (was && tap_ && rect().contains(event->position().toPoint())) {
    tap_();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Group

class MacGroup::Box : public QWidget {
 public:
  explicit Box(QWidget* parent) : QWidget(parent) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The spacing leaves a free line between neighbouring rows, and paintEvent draws the
    // separators there.
    layout_->setSpacing(mac::kHairlineWidth);
  }
  QVBoxLayout* layout_;

  // isHidden asks about the row itself, not its ancestors, so rows count the same while the group
  // is on a page not shown yet.
  QList<QWidget*> visibleRows() const {
    QList<QWidget*> rows;
    for (int i = 0; i < layout_->count(); ++i)
      if (QWidget* w = layout_->itemAt(i)->widget(); w && !w->isHidden()) rows << w;
    return rows;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const MacColors colors = MacColors::of(this);
    // Half a pixel in on each side: a box 200 wide gives a path from 0.5 to 199.5, so a stroke one
    // pixel wide stays within the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, mac::kGroupRadius, mac::kGroupRadius);
    paintMacInBands(painter, rect(), mac::kShapeBandLines, [&] {
      // The shadow has to come before the fill, which covers all of it but the part sticking out.
      if (!colors.dark) paintMacShadow(painter, shape, mac::kGroupShadow);
      painter.fillPath(shape, colors.groupFill());
    });
    const QList<QWidget*> rows = visibleRows();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Starts at 1 because each line belongs above a row that has a visible one before it. With a
    // hairline of 1, a row whose top is 45 gets its line at y = 44, in the layout's spacing.
    for (int i = 1; i < rows.size(); ++i) {
      const int y = rows[i]->geometry().top() - mac::kHairlineWidth;
      painter.fillRect(QRect(mac::kGroupSeparatorInset, y, width() - mac::kGroupSeparatorInset,
                             mac::kHairlineWidth),
                       colors.groupSeparator());
    }
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn last so that the outline lies over the fill and the right ends of the separators.
    paintMacBorder(painter, rect(), shape, colors.hairline());
  }
  // Rows are child widgets and paint over the box, so their square corners and hover tints would
  // cover the rounded ones. The mask clips them too and must follow each new size.
  void resizeEvent(QResizeEvent*) override {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), mac::kGroupRadius, mac::kGroupRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
};

MacGroup::MacGroup(const QString& header, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, mac::kGroupSpaceBelow);
  layout->setSpacing(0);
  header_ = new MacLabel(header, MacTextStyle::Header, this);
  footer_ = new MacLabel({}, MacTextStyle::Caption, this);
  box_ = new Box(this);
  auto* headerWrap = new QHBoxLayout;
  headerWrap->addWidget(header_);
  auto* footerWrap = new QHBoxLayout;
  footerWrap->addWidget(footer_);
  // The order header, box, footer is relied on: setHeader and setFooter reach their wrappers as
  // items 0 and 2.
  layout->addLayout(headerWrap);
  layout->addWidget(box_);
  layout->addLayout(footerWrap);
  header_->setVisible(!header.isEmpty());
  headerWrap->setContentsMargins(mac::kGroupHeaderInset, 0, 0,
                                 header.isEmpty() ? 0 : mac::kGroupHeaderGap);
  footer_->hide();
  footerWrap->setContentsMargins(mac::kGroupFooterInset, 0, 0, 0);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void MacGroup::setHeader(const QString& header) {
  header_->setText(header);
  header_->setVisible(!header.isEmpty());
  auto* wrap = static_cast<QBoxLayout*>(layout()->itemAt(0)->layout());
  // The gap belongs to the wrapper, not to the label, so hiding the label alone would not take it
  // back.
  wrap->setContentsMargins(mac::kGroupHeaderInset, 0, 0,
                           header.isEmpty() ? 0 : mac::kGroupHeaderGap);
}

void MacGroup::setFooter(const QString& footer) {
  footer_->setText(footer);
  footer_->setVisible(!footer.isEmpty());
  auto* wrap = static_cast<QBoxLayout*>(layout()->itemAt(2)->layout());
  wrap->setContentsMargins(mac::kGroupFooterInset, footer.isEmpty() ? 0 : mac::kGroupFooterGap, 0,
                           0);
}

QString MacGroup::header() const {
  return header_->text();
}
QString MacGroup::footer() const {
  return footer_->text();
}

void MacGroup::addRow(QWidget* row) {
  insertRow(rowCount(), row);
}

// The layout makes the row a child of the box, which then owns it. A negative index appends;
// otherwise it must lie between 0 and rowCount().
void MacGroup::insertRow(int index, QWidget* row) {
  box_->layout_->insertWidget(index, row);
  box_->update();
}

void MacGroup::removeRow(QWidget* row) {
  box_->layout_->removeWidget(row);
  delete row;
  box_->update();
}

// Gives null for an index out of range. Clearing the parent also hides the row and keeps the box
// from deleting it later.
QWidget* MacGroup::takeRow(int index) {
  QWidget* row = this->row(index);
  if (!row) return nullptr;
  box_->layout_->removeWidget(row);
  row->setParent(nullptr);
  box_->update();
  return row;
}

// Each takeRow(0) shortens the list, so the first row is taken until the count reaches 0.
void MacGroup::clearRows() {
  while (rowCount() > 0) delete takeRow(0);
}

// Hidden rows count here and keep their index, unlike in separatorCount.
int MacGroup::rowCount() const {
  return box_->layout_->count();
}

QWidget* MacGroup::row(int index) const {
  if (index < 0 || index >= rowCount()) return nullptr;
  return box_->layout_->itemAt(index)->widget();
}

QList<QWidget*> MacGroup::rows() const {
  QList<QWidget*> out;
  for (int i = 0; i < rowCount(); ++i) out << row(i);
  return out;
}

int MacGroup::separatorCount() const {
  // Without visible rows this would be -1, hence the floor of 0. Four rows with one hidden give
  // two separators.
  return std::max<int>(0, int(box_->visibleRows().size()) - 1);
}

}  // namespace app
