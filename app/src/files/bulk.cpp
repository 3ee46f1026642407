/*
 * Carries one bulk operation from the user's choice to the message that reports it. runBulk packs
 * its arguments into a Run, which the callbacks copy by value, so a chain of dialogs and answers
 * needs nothing from the caller's stack. Copy, move and trash ask first and then send; tag has to
 * fetch the list of tags before it can ask. After a dialog the page is tested again, then
 * Run::send issues the command and bulkResultText words the counts. The dialogs in the second half
 * stand in when the caller's BulkUi leaves one empty.
 */
#include "files/bulk.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

#include "files/node_extras.h"
#include "json_text.h"
#include "state.h"
#include "ui/macos/widgets.h"
#include "ui/macos/window_base.h"

namespace app {

namespace {

// The tag sheet's margins and gap.
constexpr QMargins kTagSheetMargins{20, 18, 20, 16};
constexpr int kTagSheetGap = 12;

// The dot before a tag's name in the tag sheet.
constexpr int kTagDotSize = 12;

using Message = std::optional<QString>;

// What the run holds while it waits for the user and the core. The page and the browser may go
// meanwhile; the state outlives both.
struct Run {
  // Becomes null when the widget is destroyed; shown() and the fallback dialogs test it before
  // using the page.
  QPointer<QWidget> page;
  AppState* app;
  QPointer<FilesBrowser> browser;
  BulkOp op;
  QStringList ids;
  bool macStyle;
  BulkUi ui;
  Then<Message> done;

  const L& l() const { return windowL(*app); }
  bool shown() const { return page && page->isVisible(); }
  // An empty message is still a success: it means nothing was done. Failures go to done directly
  // instead.
  void finish(Message message) const { done(Result<Message>(std::move(message))); }

  // The bulk command, then the message that fits op for its counts.
  void send(const BulkArgs& args, std::function<QString(const L&, qint64 ok)> message) const {
    // With the browser gone there is nothing to send through, so the run ends as if cancelled.
    if (!browser) return finish(std::nullopt);
    // The Run that send is called on belongs to a dialog's callback and may be destroyed before
    // the answer comes; the copy keeps done and app usable until then.
    auto held = *this;
    browser->bulk(bulkOpName(op), ids, args, [held, message](const Result<BulkCounts>& counts) {
      // This is a failure of the whole command. Items that failed one by one arrive as a success
      // with counts and are worded below.
      if (!counts) return held.done(counts.failure());
      const L& l = held.l();
      held.finish(bulkResultText(l, counts->ok, counts->failed, message(l, counts->ok)));
    });
  }
};

// Reads the browser without a null test, so it must run directly from runBulk, where the browser
// is still a live reference.
void copyOrMove(const Run& run) {
  const L& l = run.l();
  const QList<Crumb>& crumbs = run.browser->crumbs();
  // Not a real node: the id is empty, the name is the text for the number of items, and the parent
  // is the open folder, or empty when there are no crumbs.
  const Node start{{QStringLiteral("id"), QString()},
                   {QStringLiteral("name"), l.filesItemsCount(run.ids.size())},
                   {QStringLiteral("parent_id"), crumbs.isEmpty() ? QString() : crumbs.last().id}};
  const PickPurpose purpose = run.op == BulkOp::Copy ? PickPurpose::Copy : PickPurpose::Move;
  const QSet<QString> selected(run.ids.begin(), run.ids.end());
  auto ask = run.ui.pickFolder;
  if (!ask) {
    ask = [run](const Node& from, PickPurpose why, const QSet<QString>& exclude,
                std::function<void(std::optional<Crumb>)> chosen) {
      if (!run.page) return chosen(std::nullopt);
      pickFolder(run.page, *run.app, from, why, run.macStyle, exclude, std::move(chosen));
    };
  }
  // Copy and move share this path; they differ in the purpose given to the picker, the name
  // bulkOpName sends and the final message.
  ask(start, purpose, selected, [run](std::optional<Crumb> crumb) {
    if (!crumb || !run.shown()) return run.finish(std::nullopt);
    // The title is copied out because the message is built after the answer, when the crumb no
    // longer exists.
    const QString title = crumb->title;
    const bool copy = run.op == BulkOp::Copy;
    run.send({crumb->id, {}}, [title, copy](const L& l, qint64 ok) {
      return copy ? l.bulkCopied(ok, title) : l.bulkMoved(ok, title);
    });
  });
}

void trash(const Run& run) {
  // Tested before the question as well as after it, so a hidden page opens no alert.
  if (!run.shown()) return run.finish(std::nullopt);
  const L& l = run.l();
  auto confirm = run.ui.confirmTrash;
  if (!confirm) {
    confirm = [run](const QString& title, const QString& message, std::function<void(bool)> yes) {
      if (!run.page) return yes(false);
      confirmBulkTrash(run.page, run.l(), title, message, std::move(yes));
    };
  }
  confirm(l.bulkTrashConfirm(run.ids.size()), bulkTrashMessage(l), [run](bool yes) {
    // A confirmation that comes after the page has gone does nothing.
    if (!yes || !run.shown()) return run.finish(std::nullopt);
    // Trash needs neither a folder nor a tag, so the arguments stay empty.
    run.send({}, [](const L& l, qint64 ok) { return l.bulkTrashed(ok); });
  });
}

void tag(const Run& run) {
  // The context is the app state, not the page, so the answer still arrives after the page has
  // gone and done is still called.
  run.app->ipc().call(QStringLiteral("tags"), {}, run.app, [run](const Reply& reply) {
    if (!reply) return run.done(reply.failure());
    if (!run.shown()) return run.finish(std::nullopt);
    QList<QJsonObject> tags;
    // A missing "items" reads as an empty array and ends in the "no tags" message below.
    for (const QJsonValue& entry : reply->value(QStringLiteral("items")).toArray()) {
      if (entry.isObject()) tags << entry.toObject();
    }
    const L& l = run.l();
    if (tags.isEmpty()) return run.finish(bulkNoTagsText(l));
    auto choose = run.ui.pickTag;
    if (!choose) {
      choose = [run](const QString& title, const QList<QJsonObject>& offered,
                     std::function<void(std::optional<QJsonObject>)> chosen) {
        if (!run.page) return chosen(std::nullopt);
        pickBulkTag(run.page, run.l(), title, offered, std::move(chosen));
      };
    }
    choose(bulkTagTitle(l), tags, [run](std::optional<QJsonObject> picked) {
      if (!picked || !run.shown()) return run.finish(std::nullopt);
      const QString name = textOrEmpty(picked->value(QStringLiteral("name")));
      // No parent folder, and a list of one tag id to add.
      run.send({std::nullopt, {textOrEmpty(picked->value(QStringLiteral("id")))}},
               [name](const L& l, qint64 ok) { return l.bulkTagged(name, ok); });
    });
  });
}

}  // namespace

QString bulkOpName(BulkOp op) {
  switch (op) {
    case BulkOp::Copy:
      return QStringLiteral("copy");
    case BulkOp::Move:
      return QStringLiteral("move");
    case BulkOp::Tag:
      return QStringLiteral("tag");
    case BulkOp::Trash:
      return QStringLiteral("trash");
  }
  return {};
}

// ids and ui are copied into the Run, so the caller may drop its own once this returns, even with
// a dialog open.
void runBulk(QWidget* page, AppState& app, FilesBrowser& browser, BulkOp op, const QStringList& ids,
             bool macStyle, const BulkUi& ui, Then<std::optional<QString>> done) {
  const Run run{page, &app, &browser, op, ids, macStyle, ui, std::move(done)};
  switch (op) {
    case BulkOp::Copy:
    case BulkOp::Move:
      return copyOrMove(run);
    case BulkOp::Trash:
      return trash(run);
    case BulkOp::Tag:
      return tag(run);
  }
}

// One failed item is enough to replace the message: ok 3 and failed 2 give "Done: 3, failed: 2."
// and the hint about permissions, while 3 and 0 give message unchanged.
QString bulkResultText(const L& l, qint64 ok, qint64 failed, const QString& message) {
  if (failed == 0) return message;
  return l
      .pick("Done: %1, failed: %2. Check your permissions for those items.",
            "Готово: %1, не получилось: %2. Проверьте права на эти объекты.")
      .arg(ok)
      .arg(failed);
}

QString bulkTrashMessage(const L& l) {
  return l.pick(texts::kTheFileGoesToTheServerTrash);
}

QString bulkNoTagsText(const L& l) {
  return l.pick(texts::kYourOrganizationHasNoTags);
}

QString bulkTagTitle(const L& l) {
  return l.pick("Which tag to add", "Какой тег поставить");
}

void confirmBulkTrash(QWidget* place, const L& l, const QString& title, const QString& message,
                      std::function<void(bool)> done) {
  auto* bin = new MacGlyphView(MacGlyph::Trash, mac::kAlertGlyph, QColor::fromRgba(kMacRed));
  // An invalid QVariant converts to false, so an alert closed without a value counts as "no".
  showMacAlert(place, bin, title, message,
               {MacAlertButton(l.pick(texts::kDelete), true, false, true,
                               QStringLiteral("bulk-trash-confirm")),
                MacAlertButton(l.pick(texts::kCancel), false, true, false,
                               QStringLiteral("bulk-trash-cancel"))},
               [done](const QVariant& result) { done(result.toBool()); });
}

// A tapped row and "Cancel" close the sheet in the same way; whether chosen_ holds a tag is what
// tells them apart.
BulkTagSheet::BulkTagSheet(const L& l, const QString& title, const QList<QJsonObject>& tags,
                           QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("bulk-tag-sheet"));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kTagSheetMargins);
  column->setSpacing(kTagSheetGap);
  auto* heading = new MacLabel(title, MacTextStyle::Emphasized, this);
  heading->setObjectName(QStringLiteral("bulk-tag-title"));
  column->addWidget(heading);

  auto* scroll = newMacListScroll(this);
  scroll->setObjectName(QStringLiteral("bulk-tag-list"));
  auto* group = new MacGroup;
  for (const QJsonObject& tag : tags) {
    auto* row = new MacRow(textOrEmpty(tag.value(QStringLiteral("name"))));
    row->setObjectName(QStringLiteral("bulk-tag-") + textOrEmpty(tag.value(QStringLiteral("id"))));
    row->titleLabel()->setMaxLines(1);
    row->setLeading(new TagDot(tagColor(tag.value(QStringLiteral("color"))), kTagDotSize));
    row->setOnTap([this, tag] {
      // Must be set before finish(), because pickBulkTag reads the choice when the sheet closes.
      chosen_ = tag;
      if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
    });
    group->addRow(row);
  }
  // setWidget takes ownership of the group and turns its background fill on, so the fill has to be
  // cleared after this call.
  scroll->setWidget(group);
  // The sheet paints its fill; the scroll area and the group's margins stay clear.
  group->setAutoFillBackground(false);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setMaximumHeight(kListHeight);
  // A short list takes its own height and a long one stops at the limit: a hint of 150 gives 150,
  // a hint of 900 gives 360 and scrolls.
  scroll->setMinimumHeight(std::min(kListHeight, group->sizeHint().height()));
  installMacScrollBar(scroll);
  column->addWidget(scroll);

  auto* cancel =
      new MacButton(l.pick(texts::kCancel), MacButtonKind::Secondary, MacButtonSize::Large, [this] {
        if (MacSheet* sheet = MacSheet::of(this)) sheet->finish();
      });
  cancel->setObjectName(QStringLiteral("bulk-tag-cancel"));
  column->addWidget(cancel, 0, Qt::AlignRight);
}

void pickBulkTag(QWidget* place, const L& l, const QString& title, const QList<QJsonObject>& tags,
                 std::function<void(std::optional<QJsonObject>)> done) {
  auto* content = new BulkTagSheet(l, title, tags);
  QPointer<BulkTagSheet> guard(content);
  // The sheet's own result is ignored; the choice is read from the content, and content already
  // destroyed counts as no choice.
  showMacSheet(place, content, BulkTagSheet::kWidth, [guard, done](const QVariant&) {
    if (done) done(guard ? guard->chosen() : std::nullopt);
  });
}

}  // namespace app
