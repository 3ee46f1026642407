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
#include "ui/adaptive_action_sheet.h"
#include "ui/adaptive_avatar.h"
#include "ui/adaptive_button.h"
#include "ui/adaptive_check.h"
#include "ui/adaptive_field.h"
#include "ui/adaptive_navigator.h"
#include "ui/adaptive_rows.h"
#include "ui/adaptive_scaffold.h"
#include "ui/adaptive_section.h"
#include "ui/adaptive_tile.h"
#include "ui/adaptive_toggle.h"
#include "ui/macos/widgets.h"

class QMimeData;

namespace app {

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
  // host: the page's widget; l gives the window's localisation at each use. macStyle: the page is
  // drawn in the Mac-styled rendering (bars, sheets, alerts and buttons in the system's look);
  // false draws the plain rendering, with the same content and commands. The opener decides: the
  // desktop window always opens its pages Mac-styled.
  AdaptiveUi(QWidget* host, std::function<const L&()> l, bool macStyle = true);

  bool macStyle() const { return macStyle_; }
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
  bool macStyle_;
};

}  // namespace app
