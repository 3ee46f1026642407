/*
 * Gives a page its render cycle: requests made before the next pass of the event loop merge into
 * one render. Tiles and sections are looked up by key, so a later render updates those of the last
 * one and builds only what is missing. The table holds guarded pointers, which turn null when a
 * widget is deleted, so the next lookup creates it afresh. The free functions show a finished page
 * on the navigator around the context, or in a sheet with a new navigator when there is none, and
 * colour row glyphs by tone.
 */
#include "ui/adaptive_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/macos/widgets_badges.h"
#include "ui/macos/widgets_glyphs.h"

namespace app {

namespace {

// Around a loading row's spinner.
constexpr QMargins kAdaptiveContentMargins{20, 16, 20, 16};

// The spinners of a loading row and of the bar; around a note; the sheet a page opens in without a
// navigator: the room it leaves of the window's height, its height without a window, its least and
// its most.
constexpr int kProgressSpinner = 9;
constexpr int kBusySpinner = 7;
constexpr QMargins kNoteMargins{20, 8, 20, 8};
constexpr int kSheetRoom = 40;
constexpr int kSheetHeight = 640;
constexpr int kSheetMinHeight = 420;
constexpr int kSheetMaxHeight = 720;

// More rows than the tallest window shows at once.
constexpr qsizetype kFirstRows = 32;

// Runs `then` once, after the first paint of the widget it watches.
class PaintWatch : public QObject {
 public:
  // The watcher is a child of the widget it watches, so it is deleted with it, and a timer still
  // pending on it then does not fire.
  PaintWatch(QWidget* watched, std::function<void()> then)
      : QObject(watched), then_(std::move(then)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && then_) {
      // With the filter gone, a second paint before the timer fires cannot queue the callback
      // again.
      watched->removeEventFilter(this);
      // After the paint has finished, not inside it.
      QTimer::singleShot(0, this, [this] {
        then_();
        deleteLater();
      });
    }
    return false;
  }

 private:
  std::function<void()> then_;
};

}  // namespace

// l_ is declared before ui_ in the class, so it is already set when ui_ is built from it; the
// parameter l has been moved from by then.
AdaptivePage::AdaptivePage(bool macStyle, LFn l, QWidget* parent)
    : QWidget(parent), l_(std::move(l)), ui_(this, l_, macStyle) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scaffold_ = ui_.scaffold(QString(), nullptr, {}, QString(), nullptr);
  layout->addWidget(scaffold_);
  // The render has to wait for the event loop: render() is pure virtual here and can be called
  // only once the derived constructor has run.
  scheduleRender();
}

void AdaptivePage::scheduleRender() {
  if (renderDue_) return;
  renderDue_ = true;
  QTimer::singleShot(0, this, &AdaptivePage::renderNow);
}

void AdaptivePage::renderNow() {
  // After a direct call the pending timer still fires and finds nothing due.
  if (!renderDue_) return;
  // Cleared before rendering, so that a change made during render() can schedule another pass. A
  // request that meets canRender() false is used up and has to be made again.
  renderDue_ = false;
  if (canRender()) render();
}

AdaptiveTile* AdaptivePage::keptTile(const QString& key, const QString& title, TileOptions options,
                                     const std::function<QWidget*()>& makeLeading) {
  options.key = key;
  auto* tile = qobject_cast<AdaptiveTile*>(kept_.value(key).data());
  if (!tile) {
    options.leading = makeLeading ? makeLeading() : nullptr;
    tile = ui_.tile(title, options);
    kept_.insert(key, tile);
    return tile;
  }
  // A leading widget the caller put in the options is overridden for new and kept tiles alike; a
  // kept tile is given its own one back.
  options.leading = tile->leading();
  tile->set(title, options);
  return tile;
}

AdaptiveSection* AdaptivePage::keptSection(const QString& key, const QList<QWidget*>& rows,
                                           const QString& header, const QString& footer) {
  auto* section = qobject_cast<AdaptiveSection*>(kept_.value(key).data());
  if (!section) {
    section = ui_.section(rows, header, footer, key);
    kept_.insert(key, section);
    return section;
  }
  section->setRows(rows);
  section->setHeader(header);
  section->setFooter(footer);
  return section;
}

// For a visible page with 100 rows this gives 32 at first; the first paint sets drawn_ and
// schedules a render, which then gets 100. A list of 32 rows or fewer is built whole.
qsizetype AdaptivePage::rowsToBuild(qsizetype total) {
  // A page off screen is never drawn: it builds every row at once.
  if (drawn_ || total <= kFirstRows || !isVisible()) return total;
  if (!drawWatched_) {
    drawWatched_ = true;
    new PaintWatch(scaffold_->scrollArea()->viewport(), [this] {
      drawn_ = true;
      scheduleRender();
    });
  }
  return kFirstRows;
}

void AdaptivePage::showBusy(bool busy, const QString& key) {
  if (!busy) {
    // Only a widget named by this key is removed, so a trailing action the page set itself stays.
    if (scaffold_->trailing() && scaffold_->trailing()->objectName() == key)
      scaffold_->setTrailing(nullptr);
    return;
  }
  // An occupied slot is left alone, be it by this spinner from an earlier call or by the page's
  // own action.
  if (scaffold_->trailing()) return;
  auto* spinner = new MacSpinner(kBusySpinner);
  spinner->setObjectName(key);
  scaffold_->setTrailing(spinner);
}

QWidget* AdaptivePage::progressRow(const QString& key) const {
  auto* row = new QWidget;
  row->setObjectName(key);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kAdaptiveContentMargins);
  layout->addStretch(1);
  layout->addWidget(new MacSpinner(kProgressSpinner, row));
  layout->addStretch(1);
  return row;
}

QWidget* AdaptivePage::note(const QString& text, const QString& key, bool error) const {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kNoteMargins);
  auto* label = new MacLabel(text, MacTextStyle::Caption, row);
  // The key names the label, not the row around it, so a lookup by name finds the text itself.
  label->setObjectName(key);
  if (error) label->setColor(QColor(kAdaptiveDestructive));
  layout->addWidget(label, 1);
  return row;
}

void presentPage(QWidget* context, QWidget* page, std::function<void()> done) {
  if (AdaptiveNavigator* navigator = AdaptiveNavigator::of(context)) {
    navigator->push(page, [done = std::move(done)](const std::optional<QVariant>&) {
      if (done) done();
    });
    return;
  }
  // A window 600 high gives 560; one of 400 gives 360, raised to 420; one of 900 gives 860, cut to
  // 720. Without a context it is 640.
  const int height =
      context && context->window() ? context->window()->height() - kSheetRoom : kSheetHeight;
  presentSheet(context, page,
               QSize(mac::kSheetDefaultWidth, qBound(kSheetMinHeight, height, kSheetMaxHeight)),
               std::move(done));
}

void presentSheet(QWidget* context, QWidget* page, QSize size, std::function<void()> done) {
  auto* navigator = new AdaptiveNavigator(page);
  navigator->setFixedHeight(size.height());
  MacSheet* sheet =
      showMacSheet(context, navigator, size.width(), [done = std::move(done)](const QVariant&) {
        if (done) done();
      });
  // Popping the first page leaves the navigator empty, and that finishes the sheet around it.
  QObject::connect(navigator, &AdaptiveNavigator::emptied, sheet, [sheet] { sheet->finish(); });
}

MacGlyphView* glyphOf(MacGlyph glyph, GlyphTone tone, int size) {
  auto* view = new MacGlyphView(glyph, size);
  setTone(view, tone);
  return view;
}

void setTone(MacGlyphView* view, GlyphTone tone) {
  if (!view) return;
  view->setColorRole([tone](const MacColors& colors) {
    switch (tone) {
      case GlyphTone::Accent:
        return colors.accent;
      case GlyphTone::Secondary:
        return colors.secondaryLabel();
      case GlyphTone::Amber:
        break;
    }
    return QColor(kAdaptiveAmber);
  });
  view->update();
}

}  // namespace app
