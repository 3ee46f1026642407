#pragma once

// The alerts and sheets of the files page: the failure alert, the confirmations and the name
// sheet. Each opens over the place's window and returns at once; the answer comes
// through the callback.

#include <QString>

#include <functional>
#include <optional>

#include "ui/macos/widgets_glyphs.h"

class QWidget;

namespace app {

class L;

// An orange warning triangle, the text as the title and one default "OK".
void showFilesAlert(QWidget* place, const QString& text, std::function<void()> closed = {});

// The icon in red, the title, a destructive confirm button (its key given) and a default
// "Cancel"; true only for the confirm button.
void confirmFiles(QWidget* place, const L& l, MacGlyph icon, const QString& title,
                  const QString& message, const QString& confirm, const QString& key,
                  std::function<void(bool)> done);

// A sheet 420 wide with the title, a one-line field holding the initial text and taking the
// focus, "Cancel" and the OK button. The trimmed text, or none when cancelled or blank.
void askFilesName(QWidget* place, const L& l, const QString& title, const QString& initial,
                  const QString& ok, std::function<void(std::optional<QString>)> done);

}  // namespace app
