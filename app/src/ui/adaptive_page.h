#pragma once

// What every page of the file-details and sharing chains has in common: the page layer in the
// chosen rendering, its frame, a render that runs once per pass of the event loop, and rows and
// sections kept by key from one render to the next. And the one way such a page is presented.

#include <QHash>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>

#include "ui/adaptive_ui.h"

namespace app {

using LFn = std::function<const L&()>;

class AdaptivePage : public QWidget {
  Q_OBJECT
 public:
  // l: the page's language (none: the window's).
  AdaptivePage(bool macStyle, LFn l, QWidget* parent = nullptr);

  const AdaptiveUi& ui() const { return ui_; }
  AdaptiveScaffold* scaffold() const { return scaffold_; }
  // Runs a render now when one is due (tests and benchmarks read the page right after a change).
  void renderNow();

 protected:
  // Renders on the next pass of the event loop: a change often comes from inside the tap of a row
  // that the render replaces.
  void scheduleRender();
  virtual void render() = 0;
  // False while the page has nothing to render from.
  virtual bool canRender() const { return true; }
  const L& l() const { return l_(); }
  // The row of the key from the last render, set anew, or a new one: a list that reloads keeps
  // its rows. makeLeading makes the leading widget of a new row; a kept row keeps its own.
  AdaptiveTile* keptTile(const QString& key, const QString& title, TileOptions options,
                         const std::function<QWidget*()>& makeLeading = {});
  template <class W>
  W* kept(const QString& key) const {
    return qobject_cast<W*>(kept_.value(key).data());
  }
  // Keeps a widget the page made itself under the key.
  void keep(const QString& key, QWidget* widget) { kept_.insert(key, widget); }
  AdaptiveSection* keptSection(const QString& key, const QList<QWidget*>& rows,
                               const QString& header = {}, const QString& footer = {});
  // How many rows of a list of `total` a render builds: a screenful until the page has first been
  // drawn, so that a long list's first rows show without waiting for the rest, then every row.
  qsizetype rowsToBuild(qsizetype total);
  // While busy, a small spinner (named key) at the right of the title bar.
  void showBusy(bool busy, const QString& key);
  // A row with a spinner, for lists not loaded yet.
  QWidget* progressRow(const QString& key) const;
  // Text outside a section, inset like the sections' rows.
  QWidget* note(const QString& text, const QString& key, bool error = false) const;

  LFn l_;
  AdaptiveUi ui_;
  AdaptiveScaffold* scaffold_;

 private:
  bool renderDue_ = false;
  bool drawn_ = false;
  bool drawWatched_ = false;
  // Rows and sections by key; a render that leaves one out deletes it.
  QHash<QString, QPointer<QWidget>> kept_;
};

// Shows the page over the context: pushed onto the pages the context stands in, else in a sheet
// of its window (where the pages it opens are pushed). done runs when it has closed.
void presentPage(QWidget* context, QWidget* page, std::function<void()> done = {});
// Shows the page in a sheet of that size over the context's window, the pages it opens pushed
// inside. done runs when it has closed.
void presentSheet(QWidget* context, QWidget* page, QSize size, std::function<void()> done = {});

// The colour of a row's symbol, resolved against the appearance when it paints.
enum class GlyphTone { Accent, Secondary, Amber };
// The leading symbol of a row.
MacGlyphView* glyphOf(MacGlyph glyph, GlyphTone tone, int size = 20);
void setTone(MacGlyphView* view, GlyphTone tone);

}  // namespace app
