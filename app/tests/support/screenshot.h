#pragma once

// Screenshots of widgets for people to look at: saveScreenshot writes
// <build dir>/screenshots/<name>-<en|ru>-<light|dark>.png. The language is the one set with
// setScreenshotLanguage (forEachLook sets it), the appearance the component set's override.

#include <QString>
#include <QWidget>

#include <functional>

#include "l10n/app_localizations.h"

namespace app::test {

// The folder the PNGs go to (made on first use).
QString screenshotDir();
void setScreenshotLanguage(const QString& language);
QString screenshotLanguage();

// Lays the widget out, renders it as it is now (a widget never shown is shown offscreen first) and
// saves the PNG; the path written, or an empty text when saving failed.
QString saveScreenshot(QWidget* widget, const QString& name);

// Runs body once per look: English and Russian, each in light and dark. The appearance override
// and the screenshot language are set for each run and the appearance is reset after the last;
// animations are off meanwhile so sheets stand in place.
void forEachLook(const std::function<void(const L& l)>& body);

}  // namespace app::test
