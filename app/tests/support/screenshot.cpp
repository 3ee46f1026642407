#include "support/screenshot.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QPainter>
#include <QPixmap>
#include <QtTest>

#include "ui/macos/widgets.h"

namespace app::test {

namespace {

QString gLanguage = QStringLiteral("en");

// A scroll area's viewport: what it holds may lie beyond it, scrolled out of sight.
bool isViewport(const QWidget* widget) {
  const auto* area = qobject_cast<const QAbstractScrollArea*>(widget->parentWidget());
  return area != nullptr && area->viewport() == widget;
}

// Where a label's text shows inside root: its text box cut by the scroll viewports around it.
QRectF shownTextRect(const MacLabel* label, const QWidget* root) {
  QRectF box = QRectF(label->textRect()).translated(label->mapTo(root, QPoint()));
  for (const QWidget* at = label->parentWidget(); at != nullptr && at != root;
       at = at->parentWidget()) {
    if (isViewport(at)) box &= QRectF(QRect(at->mapTo(root, QPoint()), at->size()));
  }
  return box;
}

// The overlay a label stands in (an alert, a sheet, a menu), or null for the window's content.
const QWidget* overlayOf(const QWidget* widget) {
  for (const QWidget* at = widget; at != nullptr; at = at->parentWidget())
    if (at->property("macModal").toBool()) return at;
  return nullptr;
}

QList<const MacLabel*> shownLabels(const QWidget* root) {
  QList<const MacLabel*> out;
  for (const MacLabel* label : root->findChildren<MacLabel*>())
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label;
  return out;
}

}  // namespace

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
  // A picture left by an earlier run must not pass for this one's.
  QFile::remove(path);
  const QPixmap picture = widget->grab();
  QImageWriter writer(path);
  const auto notWritten = [&](const QString& why) {
    QTest::qFail(qPrintable(QStringLiteral("%1 was not written: %2").arg(path, why)), __FILE__,
                 __LINE__);
    return QString();
  };
  if (picture.isNull())
    return notWritten(QStringLiteral("the view gave no picture at %1×%2")
                          .arg(widget->width())
                          .arg(widget->height()));
  if (!writer.write(picture.toImage())) return notWritten(writer.errorString());
  if (!QFile::exists(path)) return notWritten(QStringLiteral("it is gone after writing"));
  // A cut, clipped or overlapping text is a fault of the view: the picture stays for people to
  // look at, and the test fails.
  QStringList faults;
  for (const QString& text : cutLabels(widget)) faults << QStringLiteral("cut: ") + text;
  for (const QString& text : clippedTexts(widget)) faults << QStringLiteral("clipped: ") + text;
  for (const QString& text : overlappingTexts(widget)) faults << QStringLiteral("overlap: ") + text;
  if (!faults.isEmpty()) {
    QTest::qFail(qPrintable(QStringLiteral("%1: %2").arg(name, faults.join(QStringLiteral("; ")))),
                 __FILE__, __LINE__);
  }
  return path;
}

QString saveScreenshotOver(QWidget* window, QWidget* above, const QString& name) {
  QPixmap picture = window->grab();
  QPainter painter(&picture);
  painter.drawPixmap(above->geometry().topLeft() - window->geometry().topLeft(), above->grab());
  painter.end();
  const QString path =
      QStringLiteral("%1/%2-%3-%4.png")
          .arg(screenshotDir(), name, gLanguage,
               MacColors::isDark(window) ? QStringLiteral("dark") : QStringLiteral("light"));
  return picture.save(path) ? path : QString();
}

QStringList cutLabels(const QWidget* root) {
  QStringList out;
  for (const MacLabel* label : root->findChildren<MacLabel*>()) {
    if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
    if (label->height() < label->heightForWidth(label->width())) out << label->text();
  }
  return out;
}

QStringList clippedTexts(const QWidget* root) {
  QStringList out;
  for (const MacLabel* label : shownLabels(root)) {
    const QRectF text = label->textRect();
    // Half a point of antialiasing may spill over an edge.
    bool clipped = !QRectF(label->rect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(text);
    for (const QWidget* at = label->parentWidget(); !clipped && at != nullptr;
         at = at->parentWidget()) {
      if (isViewport(at)) break;
      const QRectF inAt = text.translated(label->mapTo(at, QPoint()));
      clipped = !QRectF(at->rect()).adjusted(-0.5, -0.5, 0.5, 0.5).contains(inAt);
      if (at == root) break;
    }
    if (clipped) out << label->text();
  }
  return out;
}

QStringList overlappingTexts(const QWidget* root) {
  QStringList out;
  const QList<const MacLabel*> labels = shownLabels(root);
  QList<QRectF> boxes;
  for (const MacLabel* label : labels) boxes << shownTextRect(label, root);
  for (int i = 0; i < labels.size(); ++i) {
    for (int j = i + 1; j < labels.size(); ++j) {
      if (overlayOf(labels[i]) != overlayOf(labels[j])) continue;
      const QRectF both = boxes[i] & boxes[j];
      if (both.width() > 1 && both.height() > 1)
        out << labels[i]->text() + QStringLiteral(" / ") + labels[j]->text();
    }
  }
  return out;
}

void forEachLook(const std::function<void(const L& l)>& body) {
  const bool animations = macAnimations();
  setMacAnimations(false);
  for (const QString& look : lookNames()) body(*useLook(look));
  resetLook();
  setMacAnimations(animations);
}

QStringList lookNames() {
  return {QStringLiteral("en-light"), QStringLiteral("en-dark"), QStringLiteral("ru-light"),
          QStringLiteral("ru-dark")};
}

std::unique_ptr<L> useLook(const QString& name) {
  const QString language = name.section(QLatin1Char('-'), 0, 0);
  setScreenshotLanguage(language);
  setMacAppearance(name.endsWith(QLatin1String("-dark")) ? MacAppearance::Dark
                                                         : MacAppearance::Light);
  return language == QLatin1String("ru") ? makeLRu() : makeLEn();
}

void resetLook() {
  setMacAppearance(std::nullopt);
  setScreenshotLanguage(QStringLiteral("en"));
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
