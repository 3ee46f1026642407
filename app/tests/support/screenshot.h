#pragma once

// Helpers of the view tests. Screenshots of widgets for people to look at: saveScreenshot writes
// <build dir>/screenshots/<name>-<en|ru>-<light|dark>.png. The language is the one set with
// setScreenshotLanguage (forEachLook sets it), the appearance the component set's override. And a
// count of paints, to check that a render which changed nothing draws nothing.

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

#include "l10n/app_localizations.h"

namespace app::test {

// The folder the PNGs go to (made on first use).
QString screenshotDir();
void setScreenshotLanguage(const QString& language);
QString screenshotLanguage();

// Lays the widget out, renders it as it is now (a widget never shown is shown offscreen first) and
// saves the PNG in place of any earlier one; the path written, or an empty text when saving
// failed. A picture that was not written, or that shows a cut, clipped or overlapping text, fails
// the running test.
QString saveScreenshot(QWidget* widget, const QString& name);
// The window with another shown window over it, each where it stands, as the screen shows them
// (a floating panel over its owner); saved as saveScreenshot saves, the path or an empty text.
QString saveScreenshotOver(QWidget* window, QWidget* above, const QString& name);

// The texts of the shown labels inside root that are given less height than their lines need
// (a layout that cut them); empty when every text is whole.
QStringList cutLabels(const QWidget* root);
// The texts that run past their label or one of the widgets around it, which clips them.
QStringList clippedTexts(const QWidget* root);
// Pairs of texts of one surface (the window's content, an alert, a sheet) that lie over each other.
QStringList overlappingTexts(const QWidget* root);

// Runs body once per look: English and Russian, each in light and dark. The appearance override
// and the screenshot language are set for each run and the appearance is reset after the last;
// animations are off meanwhile so sheets stand in place.
void forEachLook(const std::function<void(const L& l)>& body);
// The looks by name, "en-light", "en-dark", "ru-light", "ru-dark": the rows of a test with one
// case per screen and look. useLook sets one as forEachLook sets it for a run of its body (the
// animations aside) and gives its language's texts; resetLook takes it back.
QStringList lookNames();
std::unique_ptr<L> useLook(const QString& name);
void resetLook();

// Counts the paint events of the widgets it is installed on.
class PaintCounter : public QObject {
 public:
  // Watches the widget and everything inside it now.
  explicit PaintCounter(QWidget* root);
  int paints() const { return paints_; }
  void reset() { paints_ = 0; }
  // Runs the pending work of the event loop until passes paint nothing more (a layout settles in
  // a few passes), then starts counting from 0.
  void settle();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int paints_ = 0;
};

}  // namespace app::test
