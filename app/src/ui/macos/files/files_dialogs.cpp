/*
 * Opens the small dialogs for file work: a message, a yes-or-no question and a prompt for a name.
 * They return without an answer; it arrives later as a QVariant, which is turned into a plain
 * call, a bool or an optional text for the caller's callback. The first two are built on
 * showMacAlert, while the prompt assembles its own content for showMacSheet.
 */
#include "ui/macos/files/files_dialogs.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "ui/macos/widgets.h"

namespace app {

namespace {

constexpr int kSheetWidth = 420;
constexpr int kSheetPadding = 20;
// Between the sheet's title, text and buttons.
constexpr int kSheetGap = 14;

QWidget* alertIcon(MacGlyph glyph, QRgb color) {
  return new MacGlyphView(glyph, mac::kAlertGlyph, QColor::fromRgba(color));
}

// Installs the layout on content with the heading already in it; callers add their widgets below.
QVBoxLayout* sheetLayout(QWidget* content, const QString& title) {
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kSheetPadding, kSheetPadding, kSheetPadding, kSheetPadding);
  layout->setSpacing(kSheetGap);
  auto* heading = new MacLabel(title, MacTextStyle::Emphasized, content);
  heading->setObjectName(QStringLiteral("files-sheet-title"));
  layout->addWidget(heading);
  return layout;
}

}  // namespace

void showFilesAlert(QWidget* place, const QString& text, std::function<void()> closed) {
  // The text takes the title's place and the message stays empty.
  showMacAlert(place, alertIcon(MacGlyph::WarningFill, kWarningSign), text, {},
               {{QStringLiteral("OK"), true, true, false, QStringLiteral("mac-alert-ok")}},
               [closed = std::move(closed)](const QVariant&) {
                 // closed may be empty, and calling an empty std::function would throw.
                 if (closed) closed();
               });
}

void confirmFiles(QWidget* place, const L& l, MacGlyph icon, const QString& title,
                  const QString& message, const QString& confirm, const QString& key,
                  std::function<void(bool)> done) {
  showMacAlert(
      place, alertIcon(icon, kMacRed), title, message,
      {{confirm, true, false, true, key},
       {l.pick(texts::kCancel), false, true, false, QStringLiteral("mac-cancel")}},
      [done = std::move(done)](const QVariant& answer) { done(answer == QVariant(true)); });
}

void askFilesName(QWidget* place, const L& l, const QString& title, const QString& initial,
                  const QString& ok, std::function<void(std::optional<QString>)> done) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("mac-files-name-sheet"));
  QVBoxLayout* layout = sheetLayout(content, title);
  auto* field = new MacTextField;
  field->setObjectName(QStringLiteral("mac-files-name"));
  field->setText(initial);
  field->setAutofocus(true);
  layout->addWidget(field);
  auto* buttons = new QHBoxLayout;
  // The stretch takes the spare width ahead of the buttons and pushes them to the end of the line.
  buttons->addStretch(1);
  QPointer<QWidget> sheetContent(content);
  // Closes the sheet with the field's trimmed text, none when it is blank.
  auto finish = [sheetContent, field](bool confirmed) {
    // field is a child of content through the layout, so once content is gone field must not be
    // read either.
    if (!sheetContent) return;
    // Looked up at the moment of the click, because content is not yet in a sheet when this lambda
    // is made.
    MacSheet* sheet = MacSheet::of(sheetContent);
    if (sheet == nullptr) return;
    const QString text = field->text().trimmed();
    // "  a  " is handed on as "a"; "   " gives an invalid QVariant even when confirmed, the same
    // as Cancel.
    sheet->finish(confirmed && !text.isEmpty() ? QVariant(text) : QVariant());
  };
  auto* cancel = new MacButton(l.pick(texts::kCancel), MacButtonKind::Secondary,
                               MacButtonSize::Regular, [finish] { finish(false); });
  cancel->setObjectName(QStringLiteral("mac-files-name-cancel"));
  auto* confirm =
      new MacButton(ok, MacButtonKind::Primary, MacButtonSize::Regular, [finish] { finish(true); });
  confirm->setObjectName(QStringLiteral("mac-files-name-ok"));
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  layout->addLayout(buttons);
  // Submitting the field acts like the confirm button. The passed text is ignored, as finish reads
  // and trims the field itself.
  field->setOnSubmit([finish](const QString&) { finish(true); });
  showMacSheet(place, content, kSheetWidth, [done = std::move(done)](const QVariant& result) {
    // Validity alone separates a name from a cancelled prompt; done must not be empty here either.
    done(result.isValid() ? std::optional<QString>(result.toString()) : std::nullopt);
  });
}

}  // namespace app
