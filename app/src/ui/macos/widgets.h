#pragma once

// The desktop component set: the only widgets the window's pages draw with. Every component takes
// its colours from MacColors::of(itself) when it paints, so the appearance (light or dark) and the
// accent of the enclosing MacAccent reach it without the page doing anything.
//
// The components are updated in place: a page creates them once and then calls the setters
// (setText, setValue, setItems …) when its data or language changes. Actions are callbacks; a
// component never talks to the core. Sizes are in logical pixels (the platform's points).

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QPointer>
#include <QRgb>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include "display.h"

class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;
class QPainter;
class QTimer;
class QVariantAnimation;

namespace app {

// ---------------------------------------------------------------------------------------------
// Appearance and colours

enum class MacAppearance { Light, Dark };

// Forces an appearance for the whole process (tests and screenshots); none follows the palette
// (a dark window colour means dark). Every widget is repainted when it changes.
void setMacAppearance(std::optional<MacAppearance> appearance);
std::optional<MacAppearance> macAppearanceOverride();
// Slides and fades run instantly when off (screenshots); on by default.
void setMacAnimations(bool on);
bool macAnimations();

// The status colours the pages share.
inline constexpr QRgb kMacGreen = 0xFF30D158;
inline constexpr QRgb kMacOrange = 0xFFFF9F0A;
inline constexpr QRgb kMacRed = 0xFFFF453A;
inline constexpr QRgb kMacGrey = 0xFF8E8E93;
inline constexpr QRgb kMacCyan = 0xFF32ADE6;
inline constexpr QRgb kMacDefaultAccent = 0xFF0A7AFF;

// The colour context of one place in the window.
struct MacColors {
  bool dark = false;
  QColor accent = QColor::fromRgba(kMacDefaultAccent);

  static MacColors of(const QWidget* place);
  static bool isDark(const QWidget* place);

  QColor label() const;
  QColor secondaryLabel() const;
  QColor tertiaryLabel() const;
  QColor controlFill() const;
  QColor hairline() const;
  QColor hoverTint() const;
  QColor groupFill() const;
  QColor groupSeparator() const;
  QColor fieldFill() const;
  QColor segmentTrack() const;
  QColor menuFill() const;
  QColor alertFill() const;
  QColor sheetFill() const;
  QColor danger() const;
  // The window's background behind pages.
  QColor windowFill() const;
};

// Mixes a colour the given share (0..1) towards another one.
QColor macMix(const QColor& from, const QColor& to, double share);

// Carries an accent colour to everything inside it (the main window puts one around its content
// with the first storage's branding colour). Alerts and sheets of the window take it too.
class MacAccent : public QWidget {
  Q_OBJECT
 public:
  explicit MacAccent(QWidget* parent = nullptr);
  // None: the default accent. Repaints the content only when the colour changes.
  void setColor(std::optional<QColor> color);
  std::optional<QColor> color() const { return color_; }
  // The single child that fills it; the previous one is deleted.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }

  // The colour of the nearest enclosing MacAccent (or the window's, for overlays); none without.
  static std::optional<QColor> maybeOf(const QWidget* place);

 private:
  std::optional<QColor> color_;
  QPointer<QWidget> content_;
};

// ---------------------------------------------------------------------------------------------
// Text

enum class MacTextStyle { Body, Caption, Title, Header, Emphasized };

struct MacText {
  static QFont font(MacTextStyle style);
  // The style's colour: the label colour, the secondary label colour for captions.
  static QColor color(MacTextStyle style, const MacColors& colors);
  // A font of the set's family at a pixel size and weight (for components' own texts).
  static QFont font(qreal size, QFont::Weight weight = QFont::Normal);
};

// A text in one of the styles. Wraps at word boundaries; with a line limit the last line ends in an
// ellipsis when the text does not fit.
class MacLabel : public QWidget {
  Q_OBJECT
 public:
  explicit MacLabel(const QString& text = {}, MacTextStyle style = MacTextStyle::Body,
                    QWidget* parent = nullptr);
  QString text() const { return text_; }
  void setText(const QString& text);
  MacTextStyle textStyle() const { return style_; }
  void setTextStyle(MacTextStyle style);
  // Overrides the style's colour (status colours, accent titles); none goes back to the style's.
  void setColor(std::optional<QColor> color);
  // Resolved against the appearance at paint time.
  void setColorRole(std::function<QColor(const MacColors&)> role);
  // 0: no limit. 1 also stops wrapping.
  void setMaxLines(int lines);
  void setAlignment(Qt::Alignment alignment);
  void setFont(const QFont& font);
  QColor currentColor() const;
  // Whether the shown text is cut short.
  bool elided() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Laid {
    QStringList lines;
    bool elided = false;
    int height = 0;
  };
  Laid lay(int width) const;
  // The font's metrics and line height, kept with the font: measuring a font anew looks its
  // engine up, and layouts ask a label's size many times.
  void takeFont(const QFont& font);

  QString text_;
  MacTextStyle style_;
  QFont font_;
  QFontMetricsF metrics_;
  qreal line_ = 0;
  std::optional<QColor> color_;
  std::function<QColor(const MacColors&)> role_;
  int maxLines_ = 0;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignTop;
};

// ---------------------------------------------------------------------------------------------
// Glyphs

// The set's own line-art symbols, drawn at any size in one colour.
enum class MacGlyph {
  None,
  Cloud,
  Folder,
  FolderOutline,
  FolderMinus,
  House,
  ArrowsCircle,  // two circling arrows
  Shield,
  ShieldCheck,
  Gear,
  ChevronRight,
  ChevronLeft,
  ChevronUpDown,
  Check,
  Plus,
  PlusCircleFill,
  MinusCircleFill,
  CheckCircleFill,
  XCircleFill,
  ExclamationCircleFill,
  InfoCircleFill,
  QuestionCircle,
  PersonCircleFill,
  WarningFill,  // a filled triangle with an exclamation mark
  OctagonX,
  Clock,
  Person,
  People,
  Globe,
  Building,
  Padlock,
  Number,
  QrCode,
  Link,
  ArrowsLeftRight,
  ArrowDown,
  ArrowDownCircle,  // an arrow down in a ring (updates)
  ArrowUp,
  Pause,
  Trash,
  Wrench,
  Power,
  Sidebar,
  Document,
  Book,
  ArrowUpRightSquare,
  Bell,
  Key,
  XMark,
  Magnifier,
  // File kinds.
  Photo,
  Film,
  Music,
  RichText,
  Table,
  TextPage,
  Slides,
  Archive,
  CodeBrackets,
  PlainText,
  BlankPage,
};

// Draws the glyph centred in the box, as large as the box's smaller side.
void paintMacGlyph(QPainter& painter, MacGlyph glyph, const QRectF& box, const QColor& color);

// A glyph as a widget: size × size, in a colour (none: the label colour).
class MacGlyphView : public QWidget {
  Q_OBJECT
 public:
  explicit MacGlyphView(MacGlyph glyph, int size = 14, std::optional<QColor> color = std::nullopt,
                        QWidget* parent = nullptr);
  MacGlyph glyph() const { return glyph_; }
  void setGlyph(MacGlyph glyph);
  void setColor(std::optional<QColor> color);
  // A colour resolved against the appearance at paint time (when no fixed colour is set).
  void setColorRole(std::function<QColor(const MacColors&)> role);
  void setGlyphSize(int size);

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MacGlyph glyph_;
  int size_;
  std::optional<QColor> color_;
  std::function<QColor(const MacColors&)> role_;
};

// The kind's glyph (the file-kind table: folder, photo, film …).
MacGlyph macGlyphOf(FileKind kind);

// ---------------------------------------------------------------------------------------------
// Buttons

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
  bool hasAction() const { return bool(action_); }
  // Enabled and with an action.
  bool active() const;
  MacButtonKind kind() const { return kind_; }
  void setKind(MacButtonKind kind);
  MacButtonSize buttonSize() const { return size_; }
  void setButtonSize(MacButtonSize size);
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

// ---------------------------------------------------------------------------------------------
// Text field

// A text field. The field holds the text; the page reads text() or follows textChanged. Key events
// sent to the field itself reach its editor, so tests can type into the widget the page named. The
// widget keeps 3 around the drawn box for the focus outline.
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
  // Return in a one-line field runs it with the text.
  void setOnSubmit(std::function<void(const QString&)> submit);
  void setOnChanged(std::function<void(const QString&)> changed);
  // None: as wide as the layout gives; otherwise the box is exactly that wide.
  void setFieldWidth(std::optional<int> width);
  // 1: one line. More: always that many lines high; Return starts a new line.
  void setLines(int lines);
  int lines() const { return lines_; }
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
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuildEditor();
  void restyle();
  void fadeRing(bool in);

  QString placeholder_;
  bool obscured_ = false;
  bool autofocus_ = false;
  bool autofocused_ = false;
  bool clearButton_ = false;
  bool readOnly_ = false;
  int lines_ = 1;
  MacGlyph glyph_ = MacGlyph::None;
  std::optional<int> width_;
  std::function<void(const QString&)> submit_;
  std::function<void(const QString&)> changed_;
  QLineEdit* line_ = nullptr;
  QPlainTextEdit* area_ = nullptr;
  bool forwarding_ = false;
  bool styledDark_ = false;
  QRgb styledAccent_ = 0;
  qreal ring_ = 0;
  QVariantAnimation* ringAnimation_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Pop-up button

// One entry of a MacPopup: its value (text or a whole number) and its label.
struct MacPopupItem {
  MacPopupItem(QVariant value, QString label) : value(std::move(value)), label(std::move(label)) {}
  QVariant value;
  QString label;
};

class MacPopupMenu;

// A pop-up button with a menu. The popup does not change its own value: choosing an item runs the
// action with the item's value, and the page passes the new value with setValue.
class MacPopup : public QWidget {
  Q_OBJECT
 public:
  explicit MacPopup(QWidget* parent = nullptr);
  MacPopup(const QList<MacPopupItem>& items, const QVariant& value,
           std::function<void(const QVariant&)> action, QWidget* parent = nullptr);
  void setItems(const QList<MacPopupItem>& items);
  const QList<MacPopupItem>& items() const { return items_; }
  void setValue(const QVariant& value);
  QVariant value() const { return value_; }
  // Without an action the popup is disabled.
  void setAction(std::function<void(const QVariant&)> action);
  bool active() const;
  // The item shown: the first whose value equals the value, else the first; -1 without items.
  int shownIndex() const;
  // The item marked in the menu: the one equal to the value, or -1.
  int checkedIndex() const;
  QString shownLabel() const;

  // The menu while open (its items are named "popup-item-<index>"); null when closed.
  MacPopupMenu* menu() const { return menu_; }
  bool menuOpen() const { return menu_ != nullptr; }
  void openMenu();
  void closeMenu();
  // Chooses the item at the index as a click in the menu does.
  void choose(int index);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QList<MacPopupItem> items_;
  QVariant value_;
  std::function<void(const QVariant&)> action_;
  QPointer<MacPopupMenu> menu_;
};

// The open menu of a MacPopup (a pop-up window 4 below the button).
class MacPopupMenu : public QWidget {
  Q_OBJECT
 public:
  MacPopupMenu(MacPopup* popup);
  // The item widgets in order.
  QList<QWidget*> itemWidgets() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  MacPopup* popup_;
  QList<QWidget*> rows_;
};

// ---------------------------------------------------------------------------------------------
// Rows and groups

// One row of a group: optional leading component, title with optional subtitle, optional trailing
// component. With a tap action the whole row is clickable and ends in a chevron when it has no
// trailing component.
class MacRow : public QWidget {
  Q_OBJECT
 public:
  explicit MacRow(const QString& title = {}, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  // Empty: no subtitle.
  void setSubtitle(const QString& subtitle);
  QString subtitle() const;
  void setTitleStyle(MacTextStyle style);
  // A colour for the title (accent rows such as "Add server"); none: the style's.
  void setTitleColor(std::optional<QColor> color);
  void setTitleColorRole(std::function<QColor(const MacColors&)> role);
  // The row takes the widget (null removes it); the previous one is deleted unless it is the same.
  // The leading slot is 28 wide, or as wide as the widget's size hint when that is wider.
  void setLeading(QWidget* leading);
  void setTrailing(QWidget* trailing);
  QWidget* leading() const { return leading_; }
  QWidget* trailing() const { return trailing_; }
  void setOnTap(std::function<void()> tap);
  bool tappable() const { return bool(tap_); }
  bool showsChevron() const;
  MacLabel* titleLabel() const { return title_; }
  MacLabel* subtitleLabel() const { return subtitle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void relayout();

  MacLabel* title_;
  MacLabel* subtitle_;
  QWidget* leadingSlot_;
  QPointer<QWidget> leading_;
  QPointer<QWidget> trailing_;
  MacGlyphView* chevron_;
  QHBoxLayout* layout_;
  std::function<void()> tap_;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A rounded box of rows with an optional header above and footer below. Rows are any widgets
// (mostly MacRow); separators are drawn between neighbours.
class MacGroup : public QWidget {
  Q_OBJECT
 public:
  explicit MacGroup(const QString& header = {}, QWidget* parent = nullptr);
  // Empty: none.
  void setHeader(const QString& header);
  void setFooter(const QString& footer);
  QString header() const;
  QString footer() const;
  void addRow(QWidget* row);
  void insertRow(int index, QWidget* row);
  // Removes and deletes the row.
  void removeRow(QWidget* row);
  // Removes the row without deleting it (the caller owns it then).
  QWidget* takeRow(int index);
  void clearRows();
  int rowCount() const;
  QWidget* row(int index) const;
  QList<QWidget*> rows() const;
  // How many separators are drawn (rows − 1 when shown).
  int separatorCount() const;
  MacLabel* headerLabel() const { return header_; }
  MacLabel* footerLabel() const { return footer_; }

 private:
  class Box;
  MacLabel* header_;
  MacLabel* footer_;
  Box* box_;
};

// ---------------------------------------------------------------------------------------------
// Segmented control and switch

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

  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool value_;
  std::function<void(bool)> action_;
};

// ---------------------------------------------------------------------------------------------
// Labels, badges and marks

// A pill with a dot and a short text in a status colour.
class MacStatusPill : public QWidget {
  Q_OBJECT
 public:
  MacStatusPill(const QString& text, const QColor& color, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  void setColor(const QColor& color);
  QColor color() const { return color_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor color_;
};

// A white glyph on a rounded square with a vertical gradient of a colour (sizes 22, 24, 26).
class MacBadgeIcon : public QWidget {
  Q_OBJECT
 public:
  MacBadgeIcon(MacGlyph glyph, const QColor& color, int size = 26, QWidget* parent = nullptr);
  void setGlyph(MacGlyph glyph);
  MacGlyph glyph() const { return glyph_; }
  void setColor(const QColor& color);
  QColor color() const { return color_; }
  // Outlined: the glyph in the colour on no tile (an unmounted drive's grey folder).
  void setOutlined(bool outlined);

  QSize sizeHint() const override { return {size_ + 2, size_ + 2}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  MacGlyph glyph_;
  QColor color_;
  int size_;
  bool outlined_ = false;
};

// The product's mark: a blue gradient square with a white cloud.
class MacBrand : public QWidget {
  Q_OBJECT
 public:
  explicit MacBrand(int size = 26, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_ + 2, size_ + 3}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
};

// A file kind's glyph in the kind's colour.
class MacKindIcon : public QWidget {
  Q_OBJECT
 public:
  MacKindIcon(FileKind kind, int size = 18, QWidget* parent = nullptr);
  void setKind(FileKind kind);
  FileKind kind() const { return kind_; }

  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  FileKind kind_;
  int size_;
};

// A turning activity indicator: twelve spokes in the secondary label colour, radius points from
// the centre. It turns only while shown, and stands still while animations are off.
class MacSpinner : public QWidget {
  Q_OBJECT
 public:
  explicit MacSpinner(int radius = 8, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {2 * radius_, 2 * radius_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int radius_;
  int step_ = 0;
  QTimer* timer_;
};

// ---------------------------------------------------------------------------------------------
// Page frame

// A scrolling page: a title with header actions at its right, then the content components one
// under another, at most 680 wide and centred.
class MacPage : public QWidget {
  Q_OBJECT
 public:
  explicit MacPage(const QString& title = {}, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  // Header actions stand right of the title, 8 apart, in the order added.
  void addHeaderAction(QWidget* action);
  void addContent(QWidget* content);
  void insertContent(int index, QWidget* content);
  // Removes and deletes.
  void removeContent(QWidget* content);
  int contentCount() const;
  QWidget* contentAt(int index) const;
  QScrollArea* scrollArea() const { return scroll_; }
  MacLabel* titleLabel() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QScrollArea* scroll_;
  MacLabel* title_;
  QHBoxLayout* header_;
  QVBoxLayout* content_;
};

// Makes an overlay that covers its window modal for the keyboard as well: while it is shown, keys
// sent to widgets beneath it are dropped. Alerts, sheets and menus of the set are such overlays.
void markMacModal(QWidget* overlay);

// Gives a scroll area (with a parent widget) the page's thin scroll bar in place of the native one:
// 3 thick over its right edge, shown while scrolling, fading out after 1200 ms.
void installMacScrollBar(QScrollArea* area);

// ---------------------------------------------------------------------------------------------
// Alerts and sheets

// One button of an alert: its label, the value the alert closes with, whether it is the default
// (accent-filled) button, whether it is destructive, and its key (objectName; "alert-button-<n>"
// when empty).
struct MacAlertButton {
  MacAlertButton(QString label, QVariant result, bool isDefault = false, bool destructive = false,
                 QString key = {})
      : label(std::move(label)),
        result(std::move(result)),
        isDefault(isDefault),
        destructive(destructive),
        key(std::move(key)) {}
  QString label;
  QVariant result;
  bool isDefault = false;
  bool destructive = false;
  QString key;
};

// An open alert: a box 270 wide over a barrier that covers the window. It stays until one of its
// buttons closes it; then finished() is emitted, the completion runs and the alert is deleted.
class MacAlert : public QWidget {
  Q_OBJECT
 public:
  // The alerts open over the window of the place, the newest last.
  static QList<MacAlert*> openAlerts(const QWidget* place);
  QString title() const;
  QString message() const;
  QWidget* box() const { return box_; }
  // The button widgets in order.
  QList<QAbstractButton*> buttons() const { return buttons_; }
  // Closes it as its button with this value would.
  void finish(const QVariant& result);

 Q_SIGNALS:
  void finished(const QVariant& result);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend MacAlert* showMacAlert(QWidget*, QWidget*, const QString&, const QString&, QWidget*,
                                const QList<MacAlertButton>&, std::function<void(const QVariant&)>);
  explicit MacAlert(QWidget* window);
  QWidget* box_ = nullptr;
  MacLabel* title_ = nullptr;
  MacLabel* message_ = nullptr;
  QList<QAbstractButton*> buttons_;
  std::function<void(const QVariant&)> done_;
  bool finished_ = false;
  // Where the keyboard focus goes back to when it closes.
  QPointer<QWidget> previousFocus_;
};

// Opens a modal alert over the window of the place and returns at once. icon may be null (the
// screens pass a 44-point glyph in a status colour); an empty message is left out. done, when
// given, gets the closing button's result.
MacAlert* showMacAlert(QWidget* place, QWidget* icon, const QString& title, const QString& message,
                       const QList<MacAlertButton>& buttons,
                       std::function<void(const QVariant&)> done = {});
// The same with a content widget (fields of a form) under the message, 16 above the buttons. An
// empty title is left out as well; the message then stands in the body style.
MacAlert* showMacAlert(QWidget* place, QWidget* icon, const QString& title, const QString& message,
                       QWidget* content, const QList<MacAlertButton>& buttons,
                       std::function<void(const QVariant&)> done = {});

// An open sheet: the content in a box attached to the top of the window, sliding in from above.
class MacSheet : public QWidget {
  Q_OBJECT
 public:
  static QList<MacSheet*> openSheets(const QWidget* place);
  // The sheet a content widget stands in, or null.
  static MacSheet* of(const QWidget* content);
  QWidget* content() const { return content_; }
  QWidget* box() const { return box_; }
  // Closes the sheet with a value (none: closed without one).
  void finish(const QVariant& result = {});
  // Whether the slide-in has ended.
  bool settled() const { return settled_; }

 Q_SIGNALS:
  void settledChanged();
  void finished(const QVariant& result);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend MacSheet* showMacSheet(QWidget*, QWidget*, int, std::function<void(const QVariant&)>);
  explicit MacSheet(QWidget* window);
  void place();
  QWidget* box_ = nullptr;
  QWidget* content_ = nullptr;
  int width_ = 560;
  int offset_ = 0;
  bool settled_ = false;
  bool finishing_ = false;
  std::function<void(const QVariant&)> done_;
  QPointer<QWidget> previousFocus_;
};

// Opens the content in a modal sheet over the window of the place and returns at once; the sheet
// is as high as its content (a content with a fixed height gives a fixed sheet). done, when given,
// gets the value the content closed it with.
MacSheet* showMacSheet(QWidget* place, QWidget* content, int width = 560,
                       std::function<void(const QVariant&)> done = {});

}  // namespace app
