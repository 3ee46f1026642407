#pragma once

// Buttons of the set: push, icon and link buttons, the segmented control and the switch.

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

class QVariantAnimation;

namespace app {

enum class MacButtonKind { Primary, Secondary };
enum class MacButtonSize { Small, Regular, Large };

// A push button. Without an action, or with setEnabled(false), it shows at 45 % and reacts to
// nothing. The action runs on a completed click (clicked() is emitted as well).
class MacButton : public QAbstractButton {
  Q_OBJECT
 public:
  MacButton(const QString& label, MacButtonKind kind, MacButtonSize size,
            std::function<void()> action = {}, QWidget* parent = nullptr);
  void setAction(std::function<void()> action);
  // Enabled and with an action.
  bool active() const;
  MacButtonKind kind() const { return kind_; }
  void setKind(MacButtonKind kind);
  void setGlyph(MacGlyph glyph);
  MacGlyph glyph() const { return glyph_; }
  // The fill as drawn now (for tests of the states).
  QColor currentFill() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void changeEvent(QEvent* event) override;

 private:
  void animateFill();
  // The room between the glyph and the text; none for a button of a glyph alone, which it centres.
  qreal glyphGap() const;
  QColor shownFill() const;

  std::function<void()> action_;
  MacButtonKind kind_;
  MacButtonSize size_;
  MacGlyph glyph_ = MacGlyph::None;
  bool hovered_ = false;
  QColor fillFrom_;
  qreal fillProgress_ = 1;
  QVariantAnimation* fillAnimation_ = nullptr;
};

// A 36 × 28 button with one glyph and an optional red count badge.
class MacIconButton : public QAbstractButton {
  Q_OBJECT
 public:
  MacIconButton(MacGlyph glyph, const QString& accessibleLabel, std::function<void()> action = {},
                QWidget* parent = nullptr);
  void setGlyph(MacGlyph glyph);
  MacGlyph glyph() const { return glyph_; }
  void setAccessibleLabel(const QString& label);
  void setAction(std::function<void()> action);
  // 0: no badge; 100 and more show "99+".
  void setBadgeCount(int count);
  int badgeCount() const { return badge_; }
  QString badgeText() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  static QRect buttonBox();

  MacGlyph glyph_;
  std::function<void()> action_;
  int badge_ = 0;
  bool hovered_ = false;
};

// A text in the accent colour that runs its action when clicked.
class MacLinkButton : public QAbstractButton {
  Q_OBJECT
 public:
  MacLinkButton(const QString& title, std::function<void()> action = {}, QWidget* parent = nullptr);
  void setAction(std::function<void()> action);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<void()> action_;
};

struct MacSegment {
  MacSegment(QString value, QString label, MacGlyph glyph = MacGlyph::None)
      : value(std::move(value)), label(std::move(label)), glyph(glyph) {}
  QString value;
  QString label;
  MacGlyph glyph = MacGlyph::None;
};

// Segments carry the key "seg-<value>". A click on any segment, the selected one included, runs
// the action with its value; the page passes the new value with setValue.
class MacSegmented : public QWidget {
  Q_OBJECT
 public:
  explicit MacSegmented(QWidget* parent = nullptr);
  MacSegmented(const QList<MacSegment>& segments, const QString& value,
               std::function<void(const QString&)> action, QWidget* parent = nullptr);
  void setSegments(const QList<MacSegment>& segments);
  const QList<MacSegment>& segments() const { return segments_; }
  void setValue(const QString& value);
  QString value() const { return value_; }
  void setAction(std::function<void(const QString&)> action);
  QWidget* segmentWidget(const QString& value) const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Segment;
  void rebuild();
  QList<MacSegment> segments_;
  QString value_;
  std::function<void(const QString&)> action_;
  QList<Segment*> widgets_;
};

// An on/off switch, 38 × 22, the accent colour as its "on" track. A click runs the action with the
// opposite value; the switch itself keeps the value the page set. Without an action it is disabled.
class MacSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit MacSwitch(bool value = false, std::function<void(bool)> action = {},
                     QWidget* parent = nullptr);
  void setValue(bool value);
  bool value() const { return value_; }
  void setAction(std::function<void(bool)> action);
  bool active() const;

  QSize sizeHint() const override { return {mac::kSwitchWidth, mac::kSwitchHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool value_;
  std::function<void(bool)> action_;
};

}  // namespace app
