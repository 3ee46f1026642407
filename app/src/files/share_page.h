#pragma once

// What the share dialog and the pages it opens have in common: the dialog's controller, the page
// layer in the chosen rendering, and a render that follows every change of the controller.

#include <QHash>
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
  // The row of the key from the last render, set anew, or a new one: a list that reloads keeps
  // its rows. makeLeading makes the leading widget of a new row; a kept row keeps its own.
  AdaptiveTile* keptTile(const QString& key, const QString& title, TileOptions options,
                         const std::function<QWidget*()>& makeLeading = {});
  template <class W>
  W* kept(const QString& key) const {
    return qobject_cast<W*>(kept_.value(key).data());
  }
  AdaptiveSection* keptSection(const QString& key, const QList<QWidget*>& rows,
                               const QString& header = {}, const QString& footer = {});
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
  // Rows and sections by key; a render that leaves one out deletes it.
  QHash<QString, QPointer<QWidget>> kept_;
};

// The colour of a row's symbol, resolved against the appearance when it paints.
enum class GlyphTone { Accent, Secondary, Amber };
// The leading symbol of a row.
MacGlyphView* glyphOf(MacGlyph glyph, GlyphTone tone, int size = 20);
void setTone(MacGlyphView* view, GlyphTone tone);

}  // namespace app
