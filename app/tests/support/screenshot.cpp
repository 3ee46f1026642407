#include "support/screenshot.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include "ui/macos/widgets.h"

namespace app::test {

namespace {
QString gLanguage = QStringLiteral("en");
}

QString screenshotDir() {
  const QString dir = QStringLiteral(SK_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  return dir;
}

void setScreenshotLanguage(const QString& language) {
  gLanguage = language;
}
QString screenshotLanguage() {
  return gLanguage;
}

QString saveScreenshot(QWidget* widget, const QString& name) {
  if (!widget->isVisible()) widget->show();
  // Pending layouts and paints first, so the picture is the settled one.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  const bool dark = MacColors::isDark(widget);
  const QString path = QStringLiteral("%1/%2-%3-%4.png")
                           .arg(screenshotDir(), name, gLanguage,
                                dark ? QStringLiteral("dark") : QStringLiteral("light"));
  return widget->grab().save(path) ? path : QString();
}

void forEachLook(const std::function<void(const L& l)>& body) {
  const bool animations = macAnimations();
  setMacAnimations(false);
  for (const char* language : {"en", "ru"}) {
    const std::unique_ptr<L> l = QByteArray(language) == "ru" ? makeLRu() : makeLEn();
    for (MacAppearance look : {MacAppearance::Light, MacAppearance::Dark}) {
      setScreenshotLanguage(QString::fromLatin1(language));
      setMacAppearance(look);
      body(*l);
    }
  }
  setMacAppearance(std::nullopt);
  setScreenshotLanguage(QStringLiteral("en"));
  setMacAnimations(animations);
}

}  // namespace app::test
