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
  // Pending layouts and paints first, so the picture is the settled one: a text that wraps anew
  // changes the heights of its ancestors one layout pass at a time.
  const auto geometries = [widget] {
    QList<QRect> out;
    for (const QWidget* child : widget->findChildren<QWidget*>()) out << child->geometry();
    return out;
  };
  QList<QRect> before = geometries();
  for (int pass = 0, quiet = 0; pass < 50 && quiet < 3; ++pass) {
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    const QList<QRect> now = geometries();
    quiet = now == before ? quiet + 1 : 0;
    before = now;
  }
  const bool dark = MacColors::isDark(widget);
  const QString path = QStringLiteral("%1/%2-%3-%4.png")
                           .arg(screenshotDir(), name, gLanguage,
                                dark ? QStringLiteral("dark") : QStringLiteral("light"));
  // A cut text is a fault to see in the picture; the log names it as well.
  for (const QString& cut : cutLabels(widget))
    qWarning("%s: a text is cut: %s", qPrintable(name), qPrintable(cut));
  return widget->grab().save(path) ? path : QString();
}

QStringList cutLabels(const QWidget* root) {
  QStringList out;
  for (const MacLabel* label : root->findChildren<MacLabel*>()) {
    if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
    if (label->height() < label->heightForWidth(label->width())) out << label->text();
  }
  return out;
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

PaintCounter::PaintCounter(QWidget* root) {
  root->installEventFilter(this);
  for (QWidget* widget : root->findChildren<QWidget*>()) widget->installEventFilter(this);
}

void PaintCounter::settle() {
  // A layout pass posts the repaint that the next pass runs: settled after a few quiet passes.
  int quiet = 0;
  for (int pass = 0; pass < 50 && quiet < 3; ++pass) {
    reset();
    QApplication::processEvents();
    quiet = paints_ == 0 ? quiet + 1 : 0;
  }
  reset();
}

bool PaintCounter::eventFilter(QObject*, QEvent* event) {
  if (event->type() == QEvent::Paint) ++paints_;
  return false;
}

}  // namespace app::test
