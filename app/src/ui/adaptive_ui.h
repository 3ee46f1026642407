#pragma once

// The presentation layer of the file-details and sharing pages: a page frame with a navigation
// bar, inset sections of rows, avatars, a full-width button and text-field rows, in the look of the
// system's grouped settings pages; and the small dialogs those pages use (a message, a guarded
// action, an action sheet, a form, a clipboard copy, a pushed page).
//
// A page owns one AdaptiveUi for its widget. The element methods create widgets; the page keeps
// them and updates them in place with their setters on every render (set… with the same values
// changes nothing). The dialogs are overlays in the page's window and never block: each takes a
// completion that runs when it closes.

#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

#include "l10n/app_localizations.h"
#include "result.h"
#include "ui/macos/widgets.h"

class QLineEdit;
class QMimeData;
class QScrollArea;
class QVBoxLayout;
class QHBoxLayout;
class QStackedLayout;

namespace app {

// The initials of an avatar: the first grapheme of each of the first two white-space-separated
// words, in upper case; empty for a name of blanks.
QString avatarInitials(const QString& name);

// The inner spacing of a row where it is drawn: the display helpers' padding for a row with a
// subtitle or large text, the standard row spacing (20 before, 14 after) otherwise.
QMargins rowPadding(const QWidget& row, bool multiline);

// ---------------------------------------------------------------------------------------------
// Rows

// What a list row shows besides its title. leading and trailing are widgets the row takes; the
// same pointer again keeps the widget.
struct TileOptions {
  QString subtitle{};  // empty: none
  std::optional<QString> value{};
  QWidget* leading = nullptr;
  QWidget* trailing = nullptr;
  bool chevron = false;
  bool accent = false;
  bool destructive = false;
  std::function<void()> onTap{};
  // A right click on the row: its menu.
  std::function<void()> onMenu{};
  QString key{};
};

// A row lays its parts out itself rather than through nested layouts: a list holds hundreds of
// rows, and each layout and container widget costs every row its making, showing and measuring.
class AdaptiveTile : public QWidget {
  Q_OBJECT
 public:
  explicit AdaptiveTile(const QString& title, const TileOptions& options = {},
                        QWidget* parent = nullptr);
  // Shows the title and options in place.
  void set(const QString& title, const TileOptions& options);
  QString title() const;
  QString subtitle() const;
  std::optional<QString> value() const;
  // The title's colour now: destructive red, else the tint for accent rows, else the label's.
  QColor titleColor() const;
  bool showsChevron() const;
  bool tappable() const { return bool(onTap_); }
  QWidget* leading() const { return leading_; }
  QWidget* trailing() const { return trailing_; }
  MacLabel* titleLabel() const { return title_; }
  MacLabel* subtitleLabel() const { return subtitle_; }
  // None until the row has shown a value.
  MacLabel* valueLabel() const { return value_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Where each part goes in a row of the width, and the row's height.
  struct Placement {
    QRect leading, title, subtitle, value, trailing, chevron;
    int height = 0;
  };
  Placement arrange(int width) const;
  // The sizes of the parts beside the texts, the width they take with their spacing, and the
  // tallest of them.
  struct Parts {
    QSize leading, trailing, value;
    int width = 0;
    int tallest = 0;
  };
  Parts parts() const;
  int rowHeight(const Parts& parts, int texts) const;
  // Moves the parts to their places at the row's width.
  void place();

  MacLabel* title_;
  MacLabel* subtitle_;
  MacLabel* value_ = nullptr;
  QPointer<QWidget> leading_;
  QPointer<QWidget> trailing_;
  QMargins padding_;
  QRect chevronBox_;  // painted, not a widget of its own
  bool chevronWanted_ = false;
  bool accent_ = false;
  bool destructive_ = false;
  bool pressed_ = false;
  std::function<void()> onTap_;
  std::function<void()> onMenu_;
};

// A choice row: a check mark in the tint when selected, a blank 24 wide otherwise.
class AdaptiveCheck : public AdaptiveTile {
  Q_OBJECT
 public:
  AdaptiveCheck(const QString& title, bool selected, std::function<void()> onTap,
                const QString& key = {}, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  void setTitle(const QString& title);

 private:
  MacGlyphView* mark_;
  bool selected_ = false;
};

// A row with a title and a switch; only the switch reacts and reports the new value. The switch
// keeps the value the page sets.
class AdaptiveToggle : public QWidget {
  Q_OBJECT
 public:
  AdaptiveToggle(const QString& key, std::function<void(bool)> onChanged, const QString& title,
                 bool value, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setValue(bool value);
  void setOnChanged(std::function<void(bool)> onChanged);
  MacSwitch* toggleSwitch() const { return switch_; }
  QString title() const;

 private:
  MacLabel* title_;
  MacSwitch* switch_;
};

// A 34 × 34 disc with the initials (or a group icon) in white.
class AdaptiveAvatar : public QWidget {
  Q_OBJECT
 public:
  AdaptiveAvatar(const QString& name, bool group, bool amber, QWidget* parent = nullptr);
  void set(const QString& name, bool group, bool amber);
  QString initials() const { return group_ ? QString() : avatarInitials(name_); }
  bool showsGroupIcon() const { return group_; }
  // Amber, else group indigo, else the tint.
  QColor discColor() const;

  QSize sizeHint() const override { return {34, 34}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  bool group_;
  bool amber_;
};

// A filled button over the whole width; without an action it is disabled and grey.
class AdaptiveButton : public QAbstractButton {
  Q_OBJECT
 public:
  AdaptiveButton(const QString& label, std::function<void()> action, const QString& key,
                 QWidget* parent = nullptr);
  void setAction(std::function<void()> action);
  bool active() const { return isEnabled() && bool(action_); }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  std::function<void()> action_;
};

// The keyboard a text-field row asks for.
enum class AdaptiveKeyboard { Text, Email, Url, Number, Phone };

// A borderless text field in a form row; the label is its placeholder.
class AdaptiveField : public QWidget {
  Q_OBJECT
 public:
  AdaptiveField(const QString& label, AdaptiveKeyboard keyboard = AdaptiveKeyboard::Text,
                std::function<void(const QString&)> onChanged = {}, const QString& key = {},
                QWidget* parent = nullptr);
  QString text() const;
  void setText(const QString& text);
  void setLabel(const QString& label);
  void setOnChanged(std::function<void(const QString&)> onChanged);
  QLineEdit* editor() const { return edit_; }

 private:
  QLineEdit* edit_;
  std::function<void(const QString&)> onChanged_;
};

// ---------------------------------------------------------------------------------------------
// Sections and the page frame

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

// The page frame: a navigation bar (back control with the back title, the title in the middle, an
// optional trailing action) over a scrolling list of the rows and an optional fixed bottom element.
class AdaptiveScaffold : public QWidget {
  Q_OBJECT
 public:
  AdaptiveScaffold(const QString& title, const QList<QWidget*>& rows = {},
                   const QString& backTitle = {}, QWidget* trailing = nullptr,
                   QWidget* bottom = nullptr, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  QString title() const;
  void setBackTitle(const QString& backTitle);
  // The widget is taken; null removes it; the same pointer keeps it.
  void setTrailing(QWidget* trailing);
  void setBottom(QWidget* bottom);
  QWidget* trailing() const { return trailing_; }
  QWidget* bottom() const { return bottom_; }
  // As AdaptiveSection::setRows.
  void setRows(const QList<QWidget*>& rows);
  QList<QWidget*> rows() const;
  QAbstractButton* backButton() const { return back_; }
  MacLabel* titleLabel() const { return title_; }
  QScrollArea* scrollArea() const { return scroll_; }

 Q_SIGNALS:
  // The back control was clicked (the navigator pops the page).
  void backRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QAbstractButton* back_;
  MacLabel* title_;
  QHBoxLayout* trailingBox_;
  QPointer<QWidget> trailing_;
  QPointer<QWidget> bottom_;
  QScrollArea* scroll_;
  QVBoxLayout* list_;
  QVBoxLayout* outer_;
};

// ---------------------------------------------------------------------------------------------
// Navigation

// A stack of pages (the file-details and sharing chains live in one, inside a sheet). A pushed page
// stays until it is popped, with or without a value; popping the first page empties the stack and
// emits emptied() for the owner to close its sheet.
class AdaptiveNavigator : public QWidget {
  Q_OBJECT
 public:
  explicit AdaptiveNavigator(QWidget* root = nullptr, QWidget* parent = nullptr);
  // The navigator a page stands in, or null.
  static AdaptiveNavigator* of(const QWidget* page);
  void push(QWidget* page, std::function<void(std::optional<QVariant>)> done = {});
  // Closes the top page with a value (none: the back action).
  void pop(std::optional<QVariant> value = std::nullopt);
  QWidget* top() const;
  int depth() const;

 Q_SIGNALS:
  void emptied();

 private:
  struct Entry {
    QPointer<QWidget> page;
    std::function<void(std::optional<QVariant>)> done;
  };
  QStackedLayout* stack_;
  QList<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------
// The layer

// One choice of an action sheet.
struct ActionChoice {
  ActionChoice(QString key, QString label, bool destructive = false)
      : key(std::move(key)), label(std::move(label)), destructive(destructive) {}
  QString key;
  QString label;
  bool destructive = false;
};

// One field of a form.
struct FormField {
  FormField(QString label, std::optional<QString> initial = std::nullopt, bool hidden = false)
      : label(std::move(label)), initial(std::move(initial)), hidden(hidden) {}
  QString label;
  std::optional<QString> initial;
  bool hidden = false;
};

// An asynchronous action without a result, for guard.
using GuardedAction = std::function<void(std::function<void(Result<Done>)>)>;

class AdaptiveUi {
 public:
  // host: the page's widget; l gives the window's localisation at each use.
  AdaptiveUi(QWidget* host, std::function<const L&()> l, bool cu = true);

  bool cu() const { return cu_; }
  QWidget* host() const { return host_; }
  const L& l() const { return l_(); }
  // The accent colour of the host's place.
  QColor tint() const;
  // The secondary label colour of the host's appearance.
  QColor secondary() const;

  // Elements (new widgets the page keeps and updates in place).
  AdaptiveScaffold* scaffold(const QString& backTitle, QWidget* bottom, const QList<QWidget*>& rows,
                             const QString& title, QWidget* trailing) const;
  AdaptiveSection* section(const QList<QWidget*>& rows, const QString& header = {},
                           const QString& footer = {}, const QString& key = {}) const;
  AdaptiveTile* tile(const QString& title, const TileOptions& options = {}) const;
  AdaptiveCheck* check(std::function<void()> onTap, bool selected, const QString& title,
                       const QString& key = {}) const;
  AdaptiveToggle* toggle(const QString& key, std::function<void(bool)> onChanged,
                         const QString& title, bool value) const;
  AdaptiveAvatar* avatar(const QString& name, bool group = false, bool amber = false) const;
  AdaptiveButton* button(const QString& label, std::function<void()> action,
                         const QString& key) const;
  AdaptiveField* field(const QString& label, AdaptiveKeyboard keyboard = AdaptiveKeyboard::Text,
                       std::function<void(const QString&)> onChanged = {},
                       const QString& key = {}) const;

  // A message with one "OK" button; done runs when it has closed. Nothing is shown (and done runs
  // at once) when the page is no longer shown.
  void say(const QString& text, std::function<void()> done = {}) const;
  // Runs the action; a failure is said (its text without the first "Bad state: ") and absorbed.
  // done runs after the action succeeded or after the message was closed.
  void guard(GuardedAction action, std::function<void()> done = {}) const;
  // An action sheet from the bottom of the window: the chosen key, or none when cancelled.
  void actions(const QString& title, const QList<ActionChoice>& choices,
               std::function<void(std::optional<QString>)> done, const QString& message = {}) const;
  // A dialog of text fields: the trimmed texts in field order when confirmed, none when cancelled.
  void form(const QString& title, const QList<FormField>& fields, const QString& confirmLabel,
            std::function<void(std::optional<QStringList>)> done) const;
  // Puts the text on the clipboard, then says the confirmation; a clipboard failure reaches done
  // and nothing is said.
  void copy(const QString& text, const QString& confirmation,
            std::function<void(Result<Done>)> done = {}) const;
  // The same for a secret (a link's password): marked so that clipboard managers keep it out of
  // their history.
  void copySecret(const QString& text, const QString& confirmation,
                  std::function<void(Result<Done>)> done = {}) const;
  // Pushes a page onto the navigator of the host; done gets the value it is closed with.
  void push(QWidget* page, std::function<void(std::optional<QVariant>)> done = {}) const;

 private:
  bool shown() const;
  // Puts the data (taken over) on the clipboard; a clipboard whose text is not the text failed.
  void put(QMimeData* data, const QString& text, const QString& confirmation,
           std::function<void(Result<Done>)> done) const;

  QPointer<QWidget> host_;
  std::function<const L&()> l_;
  bool cu_;
};

// The open action sheet over the window of a place (choices "action-<key>", "action-cancel").
class AdaptiveActionSheet : public QWidget {
  Q_OBJECT
 public:
  static AdaptiveActionSheet* openSheet(const QWidget* place);
  // Closes it with a key, or none.
  void finish(std::optional<QString> key);
  QWidget* box() const { return box_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class AdaptiveUi;
  explicit AdaptiveActionSheet(QWidget* window);
  void place();
  QWidget* box_ = nullptr;
  std::function<void(std::optional<QString>)> done_;
  bool finished_ = false;
};

}  // namespace app
