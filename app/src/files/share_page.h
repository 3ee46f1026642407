#pragma once

// What the share dialog and the pages it opens have in common: the dialog's controller, the page
// layer in the chosen rendering, and a render that follows every change of the controller.

#include <QJsonObject>
#include <QPointer>
#include <QWidget>

#include <functional>

#include "files/share_controller.h"
#include "ui/adaptive_ui.h"

namespace app {


using LFn = std::function<const L&()>;

class SharePage : public QWidget {
  Q_OBJECT
 public:
  SharePage(ShareController* controller, bool cu, LFn l, QWidget* parent = nullptr);

  ShareController* controller() const { return c_; }
  const AdaptiveUi& ui() const { return ui_; }
  AdaptiveScaffold* scaffold() const { return scaffold_; }
  // Runs a render now when one is due (tests and benchmarks read the page right after a change).
  void renderNow();

 protected:
  // Renders on the next pass of the event loop: a notification often comes from inside the tap
  // of a row that the render replaces.
  void scheduleRender();
  virtual void render() = 0;
  const L& l() const { return l_(); }
  // A row with a spinner, for lists not loaded yet.
  QWidget* progressRow(const QString& key) const;
  // Text outside a section, inset like the sections' rows.
  QWidget* note(const QString& text, const QString& key, bool error = false) const;

  QPointer<ShareController> c_;
  LFn l_;
  AdaptiveUi ui_;
  AdaptiveScaffold* scaffold_;

 private:
  bool renderDue_ = false;
};

// The colour of a row's symbol, resolved against the appearance when it paints.
enum class GlyphTone { Accent, Secondary, Amber };
// The leading symbol of a row.
MacGlyphView* glyphOf(MacGlyph glyph, GlyphTone tone, int size = 20);

}  // namespace app
