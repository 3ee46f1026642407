/*
 * Shows the organisation's tags as a checklist for one node and sends changes to the core over
 * ipc. load() reads the tags and the palette, then the node's own tags; render() draws a row for
 * each tag and marks those found in mine_. A tap or a newly created tag ends in attach(), which
 * sends the complete list of ids and takes mine_ from the reply. busy_ is set before a change
 * starts and leaves the rows without tap handlers until the guard has finished.
 */
#include "files/node_tags_page.h"

#include <QJsonArray>

#include "files/node_extras.h"
#include "json_text.h"
#include "state.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_style.h"

namespace app {

namespace {

// A tag row's mark.
constexpr int kMark = 22;

const QString kId = QStringLiteral("id");

// Ids are compared in their text form, the same form that mineIds() sends and the widget keys are
// built from.
bool sameId(const QJsonValue& a, const QJsonValue& b) {
  return textForm(a) == textForm(b);
}

bool holds(const QList<QJsonObject>& records, const QJsonValue& id) {
  for (const QJsonObject& record : records)
    if (sameId(record.value(kId), id)) return true;
  return false;
}

}  // namespace

// mine_ starts with the tags the node record carries, so the marks have something to show if the
// tags load but the node_tags call fails. The fallback for l keeps a reference to app, which must
// therefore outlive the page.
NodeTagsPage::NodeTagsPage(AppState& app, const QJsonObject& node, bool macStyle,
                           const QString& back, LFn l)
    : AdaptivePage(macStyle,
                   l ? std::move(l) : LFn([&app]() -> const L& { return windowL(app.locale()); })),
      app_(app),
      node_(node),
      back_(back),
      mine_(
          replyItems(QJsonObject{{QStringLiteral("items"), node.value(QStringLiteral("tags"))}})) {
  load();
}

QString NodeTagsPage::nodeId() const {
  return textForm(node_.value(kId));
}

bool NodeTagsPage::attached(const QJsonValue& id) const {
  return holds(mine_, id);
}

QStringList NodeTagsPage::mineIds() const {
  QStringList ids;
  for (const QJsonObject& tag : mine_) ids << textForm(tag.value(kId));
  return ids;
}

// The second call is sent only after the first has succeeded. A failure of the first leaves tags_
// as it was; a failure of the second leaves the list usable, with the error shown above it. error_
// is cleared only when both have succeeded.
void NodeTagsPage::load() {
  app_.ipc().call(QStringLiteral("tags"), {}, this, [this](Reply all) {
    if (!all) {
      error_ = all.failure().text;
      scheduleRender();
      return;
    }
    tags_ = replyItems(*all);
    // create() can run load() again, so the old colours must go before the new ones are appended.
    palette_.clear();
    for (const QJsonValue& colour : all->value(QStringLiteral("palette")).toArray())
      palette_ << textForm(colour);
    app_.ipc().call(QStringLiteral("node_tags"), {{QStringLiteral("node_id"), nodeId()}}, this,
                    [this](Reply own) {
                      if (own) {
                        mine_ = replyItems(*own);
                        error_.reset();
                      } else {
                        error_ = own.failure().text;
                      }
                      scheduleRender();
                    });
  });
}

void NodeTagsPage::setBusy(bool busy) {
  busy_ = busy;
  scheduleRender();
}

// The ids replace what is attached, so a caller must pass the tags to keep as well as the new one.
// mine_ changes only on success and before done runs; after a failure the marks still show the
// earlier state.
void NodeTagsPage::attach(const QStringList& ids, std::function<void(Result<Done>)> done) {
  app_.ipc().call(QStringLiteral("node_tags_set"),
                  {{QStringLiteral("node_id"), nodeId()},
                   {QStringLiteral("tag_ids"), QJsonArray::fromStringList(ids)}},
                  this, [this, done = std::move(done)](Reply reply) {
                    if (!reply) return done(reply.failure());
                    mine_ = replyItems(*reply);
                    done(Done{});
                  });
}

void NodeTagsPage::toggle(const QJsonValue& id) {
  QStringList ids = mineIds();
  // removeOne returns false when the id isn't there, which makes this a toggle: with "3" and "5"
  // attached, a tap on "5" sends "3", and a tap on "8" sends "3", "5", "8".
  if (!ids.removeOne(textForm(id))) ids << textForm(id);
  setBusy(true);
  // The page may be closed before the guard calls back; the QPointer is null by then, so the
  // callbacks test it before touching the page.
  QPointer<NodeTagsPage> self = this;
  ui_.guard(
      [self, ids](std::function<void(Result<Done>)> done) {
        if (self) self->attach(ids, std::move(done));
      },
      [self] {
        if (self) self->setBusy(false);
      });
}

void NodeTagsPage::create() {
  const L& l = this->l();
  QPointer<NodeTagsPage> self = this;
  ui_.form(
      l.pick(texts::kNewTag), {FormField(l.pick("Tag name", "Название тега"))},
      l.pick("Create", "Создать"), [self](std::optional<QStringList> texts) {
        // A form without an answer, or a name of nothing but spaces, ends here before the page
        // turns busy.
        if (!self || !texts || texts->isEmpty()) return;
        const QString name = texts->first().trimmed();
        if (name.isEmpty()) return;
        Params params{{QStringLiteral("name"), name}};
        if (!self->palette_.isEmpty()) {
          // The number of known tags picks the colour, so new tags walk through the palette: with
          // 7 tags and 3 colours, 7 % 3 takes the colour at index 1. An empty palette is skipped
          // above, which also avoids a division by zero; the tag is then sent without a colour.
          const qsizetype made = self->tags_ ? self->tags_->size() : 0;
          params.append({QStringLiteral("color"), self->palette_.at(made % self->palette_.size())});
        }
        self->setBusy(true);
        // One guard covers both steps, creating and attaching: done is handed on to attach(), so
        // the page stays busy until the second step has its outcome.
        self->ui_.guard(
            [self, params](std::function<void(Result<Done>)> done) {
              if (!self) return;
              self->app_.ipc().call(
                  QStringLiteral("tag_create"), params, self,
                  [self, done = std::move(done)](Reply reply) {
                    if (!reply) return done(reply.failure());
                    const QJsonObject tag = reply.value();
                    const QJsonValue id = tag.value(kId);
                    // Without an id the tag cannot be told apart: the list is read again.
                    if (!presentText(id)) {
                      self->load();
                      return done(Done{});
                    }
                    // A tag already in the list isn't added again, since two rows with one id
                    // would share the same widget keys.
                    if (!self->tags_ || !holds(*self->tags_, id))
                      self->tags_ = self->tags_.value_or(QList<QJsonObject>{}) << tag;
                    if (self->attached(id)) return done(Done{});
                    // Drawn before the attach call is answered: if attaching fails, the new tag
                    // exists all the same and stays in the list unmarked.
                    self->scheduleRender();
                    self->attach(self->mineIds() << textForm(id), std::move(done));
                  });
            },
            [self] {
              if (self) self->setBusy(false);
            });
      });
}

void NodeTagsPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kTags));
  scaffold_->setBackTitle(back_);
  showBusy(busy_, QStringLiteral("tags-busy"));
  QList<QWidget*> rows;
  if (error_) rows << keptSection(QStringLiteral("tags-error"), {}, {}, *error_);
  // Before the first successful load there is either the error or the progress row, and no way to
  // add a tag.
  if (!tags_) {
    if (!error_) rows << progressRow(QStringLiteral("tags-loading"));
    scaffold_->setRows(rows);
    return;
  }
  const QColor tint = ui_.tint();
  QList<QWidget*> list;
  for (const QJsonObject& tag : *tags_) {
    const QJsonValue id = tag.value(kId);
    const QColor colour = tagColor(tag.value(QStringLiteral("color")));
    const bool on = attached(id);
    TileOptions row;
    // No handler while busy: a second tap would build its list from a mine_ that the running
    // change is about to replace, and sending it would undo that change.
    if (!busy_) row.onTap = [this, id] { toggle(id); };
    auto* mark = kept<MacGlyphView>(QStringLiteral("tag-mark-") + textForm(id));
    if (!mark) {
      mark = new MacGlyphView(MacGlyph::Circle, kMark);
      keep(QStringLiteral("tag-mark-") + textForm(id), mark);
    }
    // A mark kept from an earlier render still has its old look, so the glyph and the colour are
    // set on every pass, not only when it is made.
    mark->setGlyph(on ? MacGlyph::CheckCircleFill : MacGlyph::Circle);
    mark->setColor(on ? tint : QColor::fromRgba(kTagUncheckedRing));
    row.trailing = mark;
    AdaptiveTile* tile =
        keptTile(QStringLiteral("tag-") + textForm(id), textForm(tag.value(QStringLiteral("name"))),
                 row, [colour] { return new TagDot(colour); });
    // A kept tile may hold a dot in an earlier colour, so the present one is set again.
    if (auto* dot = qobject_cast<TagDot*>(tile->leading())) dot->setColor(colour);
    list << tile;
  }
  rows << keptSection(QStringLiteral("tags-list"), list, {},
                      tags_->isEmpty()
                          ? l.pick(texts::kYourOrganizationHasNoTags)
                          : l.pick("Check the tags for this file. Everyone with access to the file "
                                   "sees them.",
                                   "Отметьте теги этого файла. Теги видят все сотрудники, у кого "
                                   "есть доступ к файлу."));
  TileOptions add;
  add.accent = true;
  if (!busy_) add.onTap = [this] { create(); };
  rows << keptSection(QStringLiteral("tags-add"),
                      {keptTile(QStringLiteral("tags-new"), l.pick(texts::kNewTag), add, [] {
                        return glyphOf(MacGlyph::PlusCircleFill, GlyphTone::Accent);
                      })});
  scaffold_->setRows(rows);
}

// No l is passed, so the page takes its texts from the app's locale. Loading starts in the
// constructor, before the page is presented.
void openNodeTags(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                  bool macStyle, std::function<void()> done) {
  presentPage(context, new NodeTagsPage(app, node, macStyle, back), std::move(done));
}

}  // namespace app
