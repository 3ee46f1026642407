/*
 * Shows one file or folder as a page of rows: a head, chips, facts, links to related pages, a
 * checksum and, for a file, its versions. load() merges the server's answer into node_, fills
 * versions_ or error_, and schedules a render; render() then builds the rows from those fields. A
 * version's menu leads to restore(), or to fetchAnd(), which downloads a copy through fetch() and
 * previews or shares it. Both set busy_ before they start and clear it in the last callback given
 * to guard, and while it is set no other version action begins. Callbacks that may run after the
 * page is gone hold it through a QPointer.
 */
#include "files/file_info_page.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

#include "display.h"
#include "files/comments_page.h"
#include "files/file_info_text.h"
#include "files/node_extras.h"
#include "files/node_tags_page.h"
#include "files/node_views_page.h"
#include "files/viewer.h"
#include "json_text.h"
#include "state.h"
#include "ui/macos/widgets.h"
#include "ui/macos/widgets_file_card.h"
#include "ui/macos/widgets_flow.h"

namespace app {

namespace {

// The head: its margins, the gap beside the icon and the name's size; the chips' line: its margins
// and the gap between chips.
constexpr QMargins kHeadMargins{20, 16, 20, 8};
constexpr int kHeadGap = 14;
constexpr qreal kNameSize = 18;
// A folder's icon in the head.
constexpr int kFolderGlyph = 52;
constexpr QMargins kChipsMargins{20, 0, 20, 8};
constexpr int kChipGap = 6;

// Qt keeps JSON numbers as doubles, so this tests the kind and not the value: 0 passes, while a
// missing field, null or the string "12" does not.
bool isNumber(const QJsonValue& value) {
  return value.isDouble();
}

QString text(const QJsonObject& record, const char* key) {
  return textOrEmpty(record.value(QLatin1String(key)));
}

// Gives an empty string for anything but an object, so callers can pass a missing field and just
// skip the row.
QString nameIn(const QJsonValue& value) {
  return value.isObject() ? text(value.toObject(), "name") : QString();
}

bool present(const QJsonObject& record, const char* key) {
  return presentText(record.value(QLatin1String(key))).has_value();
}

// "PDF · application/pdf": the extension after the last "." and the type, each when there.
QString typeLine(const QString& name, const QString& mime) {
  // The dot must have something after it: "report.tar.gz" gives "GZ", "notes." gives no extension,
  // and ".profile" gives "PROFILE". With one part there is no separator, and with neither the
  // result is empty.
  QStringList parts;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot >= 0 && dot + 1 < name.size()) parts << name.mid(dot + 1).toUpper();
  if (!mime.isEmpty()) parts << mime;
  return parts.join(QStringLiteral(" · "));
}

QString infoTitle(const L& l) {
  return l.pick(texts::kInfo);
}

QString versionTitle(const L& l, qint64 number) {
  return l.pick(texts::kVersion) + QString::number(number);
}

}  // namespace

// The caller's node is kept as the starting record, so the page has facts to show before the first
// answer arrives. Without a language function it asks the app for its locale at each call, so the
// texts follow a later change; that function holds app by reference, which must therefore outlive
// the page. An empty cacheRoot selects the default cache base.
FileInfoPage::FileInfoPage(AppState& app, const QJsonObject& node, bool macStyle,
                           const QString& back, LFn l, CopyTarget* target, const QString& cacheRoot)
    : AdaptivePage(macStyle,
                   l ? std::move(l) : LFn([&app]() -> const L& { return windowL(app.locale()); })),
      app_(app),
      back_(back),
      target_(target),
      cache_(cacheRoot.isEmpty() ? defaultCacheBase() : cacheRoot,
             {QStringLiteral("Skerry"), app.instance().id()}),
      node_(node) {
  setObjectName(QStringLiteral("info-page"));
  load();
}

// Makes the callback given to a page opened from here, run when that page closes. The condition is
// evaluated then, not when the callback is made, so it sees the node_ of that moment.
std::function<void()> FileInfoPage::reloadAfter(std::function<bool()> when) {
  QPointer<FileInfoPage> self = this;
  return [self, when = std::move(when)] {
    // The order matters: a condition may capture the page itself, so it must not be called once
    // self is null.
    if (!self || !when()) return;
    self->changed_ = true;
    self->load();
  };
}

bool FileInfoPage::folder() const {
  return text(node_, "type") == QLatin1String("folder");
}

// An index into versions_, or -1 while there is no list or an empty one. If no version is marked
// with a true is_current, the first counts as current, which is the one with the highest number
// because load() sorts them so.
qsizetype FileInfoPage::currentIndex() const {
  if (!versions_ || versions_->isEmpty()) return -1;
  for (qsizetype i = 0; i < versions_->size(); ++i)
    if (versions_->at(i).value(QStringLiteral("is_current")) == true) return i;
  return 0;
}

// Prefers the sum of the current version and falls back to the node's own when there is no version
// list, as for a folder, or when that version carries no sum. Empty when neither has one, and
// render() then leaves the section out.
QString FileInfoPage::checksum() const {
  if (const qsizetype current = currentIndex(); current >= 0) {
    const QString sum = text(versions_->at(current), "sha256");
    if (!sum.isEmpty()) return sum;
  }
  return text(node_, "sha256");
}

// Works in two steps: node_info first, then node_versions for a file. The second request waits for
// the first because only the merged record settles whether this is a folder. done runs once the
// chain ends, after a failure too, so a caller must not take it as a sign of success.
void FileInfoPage::load(std::function<void()> done) {
  const QString id = text(node_, "id");
  // A failure leaves node_ and versions_ as they are, so the page goes on showing what it already
  // knew together with the error.
  auto fail = [this, done](const Failure& failure) {
    error_ = failure.text;
    scheduleRender();
    if (done) done();
  };
  app_.ipc().call(
      QStringLiteral("node_info"), {{QStringLiteral("node_id"), id}}, this,
      [this, id, fail, done](const Reply& info) {
        if (!info) return fail(info.failure());
        // The answer is laid over the present record instead of replacing it; an empty answer
        // changes nothing.
        if (!info->isEmpty()) node_ = laidOver(node_, info.value());
        // A folder has no versions to ask for, so its load is complete here and an earlier error
        // is cleared.
        if (folder()) {
          error_.reset();
          scheduleRender();
          if (done) done();
          return;
        }
        app_.ipc().call(
            QStringLiteral("node_versions"), {{QStringLiteral("node_id"), id}}, this,
            [this, fail, done](const Reply& listed) {
              if (!listed) return fail(listed.failure());
              QList<QJsonObject> items;
              for (const QJsonValue& item : listed->value(QStringLiteral("items")).toArray())
                if (item.isObject()) items << item.toObject();
              // Highest number first, which currentIndex() relies on for its fallback. Versions
              // with equal numbers keep the server's order, and one without a number counts as 0
              // and so sinks below the positive ones.
              std::stable_sort(items.begin(), items.end(),
                               [](const QJsonObject& a, const QJsonObject& b) {
                                 return a.value(QStringLiteral("number")).toDouble() >
                                        b.value(QStringLiteral("number")).toDouble();
                               });
              versions_ = items;
              // The failure a later load got past is over.
              error_.reset();
              scheduleRender();
              if (done) done();
            });
      });
}

// A render has to follow, since the version rows get their tap handler only while the page is not
// busy.
void FileInfoPage::setBusy(bool busy) {
  busy_ = busy;
  scheduleRender();
}

// The widget is built once and then reused; later renders only change the name and, if needed, the
// icon.
QWidget* FileInfoPage::head() {
  const QString name = text(node_, "name");
  if (!head_) {
    head_ = new QWidget;
    head_->setObjectName(QStringLiteral("info-name"));
    auto* layout = new QHBoxLayout(head_);
    layout->setContentsMargins(kHeadMargins);
    layout->setSpacing(kHeadGap);
    auto* label = new MacLabel(QString(), MacTextStyle::Body, head_);
    label->setObjectName(QStringLiteral("info-name-text"));
    label->setFont(MacText::font(kNameSize, QFont::DemiBold));
    label->setMaxLines(4);
    layout->addWidget(label, 1);
  }
  // The label is added first and the icon is inserted before it, so a count above 1 means that
  // item 0 is the icon. On the first pass only the label is there and icon is null.
  auto* layout = static_cast<QHBoxLayout*>(head_->layout());
  // The icon follows the kind, which the first load may change.
  QWidget* icon = layout->count() > 1 ? layout->itemAt(0)->widget() : nullptr;
  const bool wantFolder = folder();
  auto* folderIcon = qobject_cast<MacGlyphView*>(icon);
  auto* fileIcon = qobject_cast<FileTypeIcon*>(icon);
  if (wantFolder && !folderIcon) {
    // Deleting a widget also takes it out of its layout, so the new icon can go in at position 0
    // with the label after it. On the first pass icon is null and the delete does nothing.
    delete icon;
    icon = new MacGlyphView(MacGlyph::Folder, kFolderGlyph, QColor(kFolderBlue), head_);
    icon->setObjectName(QStringLiteral("info-folder-icon"));
    layout->insertWidget(0, icon, 0, Qt::AlignTop);
  } else if (!wantFolder && !fileIcon) {
    delete icon;
    fileIcon = new FileTypeIcon(name, 56, head_);
    layout->insertWidget(0, fileIcon, 0, Qt::AlignTop);
  } else if (fileIcon) {
    // The icon already has the right kind, but the file may have been renamed since the last load.
    fileIcon->setName(name);
  }
  head_->findChild<MacLabel*>(QStringLiteral("info-name-text"))->setText(name);
  return head_;
}

QWidget* FileInfoPage::chips() {
  const QJsonValue grif = node_.value(QStringLiteral("grif"));
  QList<QJsonObject> tags;
  for (const QJsonValue& tag : node_.value(QStringLiteral("tags")).toArray())
    if (tag.isObject()) tags << tag.toObject();
  // Null tells render() to add no row, so a node without tags or classification leaves no empty
  // strip.
  if (!grif.isObject() && tags.isEmpty()) return nullptr;
  // Made anew: the chips are few and change only with a load.
  auto* row = new QWidget;
  row->setObjectName(QStringLiteral("info-chips"));
  auto* flow = new MacFlowLayout(row, kChipGap);
  flow->setContentsMargins(kChipsMargins);
  if (grif.isObject()) {
    const QJsonObject g = grif.toObject();
    // The chip prefers the short code and falls back to the name; the classification row in
    // details() does the reverse.
    QString label = text(g, "code");
    if (label.isEmpty()) label = text(g, "name");
    auto* chip = new TagChip(label, tagColor(g.value(QStringLiteral("color"))), true, row);
    chip->setObjectName(QStringLiteral("info-grif"));
    flow->addWidget(chip);
  }
  for (const QJsonObject& tag : tags) {
    auto* chip =
        new TagChip(text(tag, "name"), tagColor(tag.value(QStringLiteral("color"))), false, row);
    chip->setObjectName(QStringLiteral("info-tag-") + text(tag, "id"));
    flow->addWidget(chip);
  }
  return row;
}

// Builds the fact rows in their fixed order from node_ alone, leaving out those whose field is
// missing. The type row is the exception and is there for each node.
QList<QWidget*> FileInfoPage::details() {
  const L& l = this->l();
  const bool isFolder = folder();
  QList<QWidget*> rows;
  auto subtitled = [&](const char* key, const QString& title, const QString& subtitle) {
    TileOptions options;
    options.subtitle = subtitle;
    rows << keptTile(QLatin1String(key), title, options);
  };
  auto valued = [&](const char* key, const QString& title, const QString& value) {
    TileOptions options;
    options.value = value;
    rows << keptTile(QLatin1String(key), title, options);
  };
  const QString name = text(node_, "name");
  // A row stands for a fact the server gave; a subtitle that comes out empty still shows the row.
  TileOptions type;
  type.subtitle = isFolder ? l.pick("Folder", "Папка") : typeLine(name, text(node_, "mime"));
  rows << keptTile(QStringLiteral("info-type"), l.pick("Type", "Тип"), type);
  // Tests for a number and not for a nonzero value, so an empty file still shows its size of 0.
  if (!isFolder && isNumber(node_.value(QStringLiteral("size"))))
    subtitled("info-size", l.pick(texts::kSize), infoSize(node_.value(QStringLiteral("size")), l));
  if (present(node_, "created_at"))
    valued("info-created", l.pick("Created", "Создан"),
           infoDateTime(node_.value(QStringLiteral("created_at"))));
  if (present(node_, "modified_at"))
    valued("info-modified", l.pick(texts::kModified),
           infoDateTime(node_.value(QStringLiteral("modified_at"))));
  // The server's owner_is_me wins over owner_name, so the user sees "you" and not their own name.
  // With neither, the owner is empty and the row is left out.
  const QString owner = node_.value(QStringLiteral("owner_is_me")) == true
                            ? l.pick(texts::kYou)
                            : text(node_, "owner_name");
  if (!owner.isEmpty()) valued("info-owner", l.pick("Owner", "Владелец"), owner);
  const QString creator = nameIn(node_.value(QStringLiteral("created_by")));
  if (!creator.isEmpty()) valued("info-created-by", l.pick("Created by", "Создал"), creator);
  const QString modifier = nameIn(node_.value(QStringLiteral("modified_by")));
  if (!modifier.isEmpty()) valued("info-modified-by", l.pick("Modified by", "Изменил"), modifier);
  if (isFolder && isNumber(node_.value(QStringLiteral("children_count"))))
    valued("info-children", l.pick("Items inside", "Объектов внутри"),
           QString::number(wholeNumber(node_.value(QStringLiteral("children_count")))));
  const QString path = text(node_, "path");
  if (!path.isEmpty()) subtitled("info-path", l.pick("Path", "Путь"), path);
  const QJsonValue grif = node_.value(QStringLiteral("grif"));
  if (grif.isObject()) {
    QString grifName = text(grif.toObject(), "name");
    if (grifName.isEmpty()) grifName = text(grif.toObject(), "code");
    subtitled("info-grif-tile", l.pick("Classification", "Гриф"), grifName);
  }
  QStringList labels;
  // Each label shows its title, or its id when it has no title. An entry that is not an object
  // turns into an empty record, yields no text and is skipped.
  for (const QJsonValue& label : node_.value(QStringLiteral("labels")).toArray()) {
    const QJsonObject record = label.toObject();
    QString shown = text(record, "title");
    if (shown.isEmpty()) shown = text(record, "id");
    if (!shown.isEmpty()) labels << shown;
  }
  if (!labels.isEmpty())
    subtitled("info-labels", l.pick("Labels", "Метки"), labels.join(QStringLiteral(", ")));
  if (present(node_, "locked_by"))
    subtitled("info-locked", l.pick("Locked by", "Заблокирован"),
              textForm(node_.value(QStringLiteral("locked_by"))));
  return rows;
}

// Which rows appear depends on the counts in node_. With comments_count 3 the comments row shows
// "3" and the tags and subscription rows follow; with 0 those rows remain but the comments row has
// no number; without the field only the comments row is left, plus the views row if views_count is
// a number.
QWidget* FileInfoPage::links() {
  const L& l = this->l();
  const QJsonValue comments = node_.value(QStringLiteral("comments_count"));
  const QJsonValue views = node_.value(QStringLiteral("views_count"));
  // A server that counts comments also keeps tags and subscriptions.
  const bool extras = isNumber(comments);
  QList<QWidget*> rows;
  // The one place that shapes a link row. The glyph is captured by value because the function that
  // draws it can run after this helper has returned.
  auto row = [&](const char* key, const QString& title, MacGlyph glyph,
                 std::optional<QString> value, std::function<void()> tap) {
    TileOptions options;
    options.value = std::move(value);
    options.chevron = true;
    options.onTap = std::move(tap);
    rows << keptTile(QLatin1String(key), title, options,
                     [glyph] { return glyphOf(glyph, GlyphTone::Accent); });
  };
  std::optional<QString> count;
  if (extras && wholeNumber(comments) != 0) count = QString::number(wholeNumber(comments));
  row("info-comments", l.pick(texts::kComments), MacGlyph::SpeechBubble, count, [this] {
    // Closing the comments page reloads this one only if the server counts comments; otherwise
    // there is no number here that could have changed.
    openComments(this, app_, node_, infoTitle(this->l()), ui_.macStyle(), reloadAfter([this] {
                   return isNumber(node_.value(QStringLiteral("comments_count")));
                 }));
  });
  if (extras) {
    const qsizetype tags = node_.value(QStringLiteral("tags")).toArray().size();
    row("info-tags", l.pick(texts::kTags), MacGlyph::Tag,
        tags > 0 ? std::optional<QString>(QString::number(tags)) : std::nullopt, [this] {
          // Tags are shown here both as chips and as a count, so closing the tags page reloads
          // without a condition.
          openNodeTags(this, app_, node_, infoTitle(this->l()), ui_.macStyle(),
                       reloadAfter([] { return true; }));
        });
  }
  // Unlike comments, a count of 0 is shown here, since the row exists whenever the field is a
  // number.
  if (isNumber(views))
    row("info-views", l.pick(texts::kViewedBy), MacGlyph::Eye, QString::number(wholeNumber(views)),
        [this] { openNodeViews(this, app_, node_, infoTitle(this->l()), ui_.macStyle()); });
  if (extras)
    row("info-subscription", l.pick(texts::kFollowChanges), MacGlyph::Bell, std::nullopt,
        [this] { openSubscription(this, app_, node_, infoTitle(this->l()), ui_.macStyle()); });
  return keptSection(QStringLiteral("info-links"), rows);
}

// Puts the whole page together from the present fields, in the order the user sees. It sends no
// requests itself, so it may run at any time, also before the first answer.
void FileInfoPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(infoTitle(l));
  scaffold_->setBackTitle(back_);
  showBusy(busy_, QStringLiteral("info-busy"));
  QList<QWidget*> rows{head()};
  if (QWidget* chipRow = chips()) rows << chipRow;
  // The error is one more section and does not replace the rest, so the facts already known stay
  // readable.
  if (error_) rows << keptSection(QStringLiteral("info-error"), {}, {}, *error_);
  rows << keptSection(QStringLiteral("info-details"), details(), l.pick("Details", "О файле"));
  rows << links();
  const QString sum = checksum();
  if (!sum.isEmpty()) {
    TileOptions options;
    options.subtitle = sum;
    // The sum is captured by value, so a tap copies the very text shown in this row even if a load
    // has changed versions_ meanwhile.
    options.onTap = [this, sum] {
      ui_.copy(sum, this->l().pick("Checksum copied", "Контрольная сумма скопирована"));
    };
    rows << keptSection(
        QStringLiteral("info-checksum"),
        {keptTile(QStringLiteral("info-sha256"), QStringLiteral("SHA-256"), options)},
        l.pick("Checksum", "Контрольная сумма"),
        l.pick("Checksum of the current version. Tap to copy and compare with another copy of "
               "the file.",
               "Сумма текущей версии. Нажмите, чтобы скопировать и сверить с другой копией "
               "файла."));
  }
  if (!folder()) {
    // The progress row stands only until the first load ends either way. After a failure the
    // missing list is treated as empty, so the page does not seem to wait for an answer that will
    // not come.
    if (!versions_ && !error_) {
      rows << progressRow(QStringLiteral("info-versions-loading"));
    } else {
      const QList<QJsonObject> versions = versions_.value_or(QList<QJsonObject>());
      const qsizetype current = currentIndex();
      QList<QWidget*> list;
      // The loop may stop before the end of the list, as rowsToBuild decides, but the heading
      // below counts the full list.
      const qsizetype built = rowsToBuild(versions.size());
      for (qsizetype i = 0; i < built; ++i) {
        const QJsonObject& version = versions[i];
        const bool isCurrent = i == current;
        QString title = versionTitle(l, wholeNumber(version.value(QStringLiteral("number"))));
        if (isCurrent) title += QStringLiteral(" · ") + l.pick("current", "текущая");
        // The date comes first; the size and the author join it only when the version has them.
        QStringList facts{infoDateTime(version.value(QStringLiteral("created_at")))};
        if (isNumber(version.value(QStringLiteral("size"))))
          facts << humanSize(version.value(QStringLiteral("size")).toDouble(), l);
        const QString author = text(version, "author_name");
        if (!author.isEmpty()) facts << author;
        TileOptions options;
        options.subtitle = facts.join(QStringLiteral(" · "));
        options.chevron = true;
        // The version is captured by value, because a later load replaces versions_ and a
        // reference into it would dangle.
        if (!busy_) options.onTap = [this, version, isCurrent] { versionMenu(version, isCurrent); };
        list << keptTile(QStringLiteral("info-version-") + text(version, "version_id"), title,
                         options, [] { return glyphOf(MacGlyph::Clock, GlyphTone::Accent); });
      }
      rows << keptSection(
          QStringLiteral("info-versions"), list,
          l.pick("Versions (", "Версии (") + QString::number(versions.size()) + QLatin1Char(')'));
    }
  }
  scaffold_->setRows(rows);
}

void FileInfoPage::versionMenu(const QJsonObject& version, bool isCurrent) {
  // A row built before the page became busy can still be tapped until the next render, so the flag
  // is checked here as well.
  if (busy_) return;
  const L& l = this->l();
  const qint64 number = wholeNumber(version.value(QStringLiteral("number")));
  const QJsonValue can = node_.value(QStringLiteral("can"));
  // Only an explicit false forbids writing. A node without "can", or whose "can" lacks "write",
  // counts as writable, and the menu then offers the restore action.
  const bool writable = !(can.isObject() && can.toObject().value(QStringLiteral("write")) == false);
  QList<ActionChoice> choices{{QStringLiteral("open"), l.pick(texts::kOpen)},
                              {QStringLiteral("share"), l.pick(texts::kSendACopy)}};
  if (!isCurrent && writable)
    choices << ActionChoice(QStringLiteral("restore"), l.pick("Make current", "Сделать текущей"));
  QPointer<FileInfoPage> self = this;
  ui_.actions(versionTitle(l, number), choices,
              [self, version, number](const std::optional<QString>& chosen) {
                // The menu stays open for as long as the user likes: the page may be gone by now,
                // another action may have made it busy, or nothing was chosen.
                if (!self || !chosen || self->busy_) return;
                if (*chosen == QLatin1String("restore"))
                  self->restore(version, number);
                else
                  self->fetchAnd(version, *chosen == QLatin1String("open"));
              });
}

// Makes an older version current, then reloads, then tells the user, in that order, so the list
// behind the message has been asked for anew.
void FileInfoPage::restore(const QJsonObject& version, qint64 number) {
  setBusy(true);
  QPointer<FileInfoPage> self = this;
  const QJsonValue etag = node_.value(QStringLiteral("etag"));
  // The request is fixed before it is sent, so a load that changes node_ meanwhile does not alter
  // it. A node without an etag sends null, because an undefined value is no proper JSON value.
  const Params params{{QStringLiteral("node_id"), text(node_, "id")},
                      {QStringLiteral("version_id"), text(version, "version_id")},
                      {QStringLiteral("etag"), etag.isUndefined() ? QJsonValue() : etag}};
  ui_.guard(
      [self, params, number](std::function<void(Result<Done>)> done) {
        self->app_.ipc().call(
            QStringLiteral("version_restore"), params, self,
            [self, number, done](const Reply& reply) {
              if (!reply) return done(reply.failure());
              // Set as soon as the server has accepted the restore, before the reload, so the
              // change is recorded even if that reload fails.
              self->changed_ = true;
              // load() runs this after a failure too, and the message still holds then, since the
              // restore itself has succeeded.
              self->load([self, number, done] {
                if (!self) return;
                const L& l = self->l();
                // done is passed on only from the callback of the message, so guard learns of the
                // end after the message and not before.
                self->ui_.say(
                    versionTitle(l, number) + l.pick(" is now current. Earlier versions are kept.",
                                                     " стала текущей. Прежние версии сохранены."),
                    [done] { done(Done{}); });
              });
            });
      },
      [self] {
        if (self) self->setBusy(false);
      });
}

// Downloads a copy of the version and then previews it if open is true, or shares it if false. In
// both cases done is handed on to that last step, so the action is not reported as finished when
// the download ends.
void FileInfoPage::fetchAnd(const QJsonObject& version, bool open) {
  setBusy(true);
  QPointer<FileInfoPage> self = this;
  ui_.guard(
      [self, version, open](std::function<void(Result<Done>)> done) {
        self->fetch(version, [self, open, done](Result<QString> path) {
          if (!path) return done(path.failure());
          // The preview and the share need the page as their context, so a copy that arrives after
          // the page is gone is not shown.
          if (!self) return;
          if (open) {
            previewFile(
                self, self->app_, path.value(), text(self->node_, "name"), [done] { done(Done{}); },
                self->target_, self->l_);
            return;
          }
          shareFile(self, path.value(), self->target_, done);
        });
      },
      [self] {
        if (self) self->setBusy(false);
      });
}

// The version is part of the cache key, so copies of two versions of one file do not share a key.
// Version 3 gives the node's id followed by "-v3"; a version without a number uses its version_id
// instead.
Result<QString> FileInfoPage::versionCopyPath(const QJsonObject& version) const {
  const QJsonValue number = version.value(QStringLiteral("number"));
  const QString which =
      isNumber(number) ? QString::number(wholeNumber(number)) : safeId(text(version, "version_id"));
  return cache_.openCopyPath(safeId(text(node_, "id")) + QStringLiteral("-v") + which,
                             plainFileName(node_));
}

// Finds the place in the cache, downloads into it, seals the copy and records its stamp. done gets
// the path only when the first three have worked, and otherwise the failure of the step that
// stopped it.
void FileInfoPage::fetch(const QJsonObject& version, std::function<void(Result<QString>)> done) {
  const Result<QString> dest = versionCopyPath(version);
  if (!dest) return done(dest.failure());
  const QString path = dest.value();
  app_.ipc().call(QStringLiteral("download_file"),
                  {{QStringLiteral("node_id"), text(node_, "id")},
                   {QStringLiteral("version_id"), text(version, "version_id")},
                   {QStringLiteral("dest"), path}},
                  this, [this, path, done](const Reply& reply) {
                    if (!reply) return done(reply.failure());
                    const Result<LocalStamp> stamp = sealFetched(path);
                    if (!stamp) return done(stamp.failure());
                    // Without its stamp the copy counts as changed next time: a new folder then.
                    (void)cache_.rememberFetched(path, stamp.value());
                    done(path);
                  });
}

// Passes no language function, copy target or cache root, so the constructor's default arguments
// apply to pages opened this way.
void openFileInfo(QWidget* context, AppState& app, const QJsonObject& node, bool macStyle,
                  const QString& back, std::function<void()> done) {
  presentPage(context, new FileInfoPage(app, node, macStyle, back), std::move(done));
}

}  // namespace app
