/*
 * Shows the comments on one node and lets the user add comments and edit or delete their own. A
 * load follows the server's cursors through fetch, gathers the records aside and swaps them into
 * comments_ at the end, so the old list stays visible meanwhile. Adding, editing and deleting
 * don't load again: they change comments_ from the command's answer and schedule a render.
 * loading_ holds the number of the load whose answers count, or 0, and busy_ blocks a second send.
 * Callbacks that may outlive the page hold it through a QPointer and test it first.
 */
#include "files/comments_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QWheelEvent>

#include "files/file_info_text.h"
#include "state.h"
#include "ui/macos/widgets_badges.h"
#include "ui/macos/widgets_buttons.h"
#include "ui/macos/widgets_fields.h"
#include "ui/macos/widgets_glyphs.h"
#include "ui/macos/widgets_modal.h"
#include "ui/macos/widgets_text.h"

namespace app {

namespace {

// The bar with the field: its margins and gap; around the text of an empty list.
constexpr QMargins kBarMargins{12, 8, 12, 10};
constexpr int kBarGap = 8;
constexpr QMargins kEmptyMargins{32, 40, 32, 16};
// The spinner over the send button, in the desktop look and the other.
constexpr int kSendSpinnerDesktop = 7;
constexpr int kSendSpinner = 10;

// A server that keeps handing out cursors would keep the page loading for ever.
constexpr int kMostPages = 100;
constexpr int kFieldLines = 5;

QString key(const char* text) {
  return QString::fromLatin1(text);
}

QString idOf(const QJsonObject& record) {
  return textForm(record.value(key("id")));
}

// A missing author, or one that isn't an object, becomes an empty object, so lookups in it give
// empty text rather than fail.
QJsonObject authorOf(const QJsonObject& comment) {
  return comment.value(key("author")).toObject();
}

// The author's name, else e-mail; empty for a comment without an author.
QString authorName(const QJsonObject& comment) {
  const QJsonObject author = authorOf(comment);
  const QString name = textOrEmpty(author.value(key("name")));
  return name.isEmpty() ? textOrEmpty(author.value(key("email"))) : name;
}

// A record without "mine" reads as someone else's and gets no menu for editing or deleting.
bool mine(const QJsonObject& comment) {
  return comment.value(key("mine")).toBool();
}

}  // namespace

// The pages of one load gathered until the last.
struct CommentsPage::Load {
  // Compared with loading_ when an answer comes; a mismatch means a newer load has taken over.
  int number = 0;
  // Pages asked for so far, counted when the request goes out.
  int pages = 0;
  QList<QJsonObject> collected;
  // Cursors already followed; meeting one again ends the load.
  QSet<QString> cursors;
};

// The bar is built once, here, and sits outside the rows that render() replaces, so typed text
// survives a render. Without l the texts follow the app's locale.
CommentsPage::CommentsPage(AppState& app, const QJsonObject& node, bool macStyle,
                           const QString& back, LFn l)
    : AdaptivePage(macStyle,
                   l ? std::move(l) : LFn([&app]() -> const L& { return windowL(app.locale()); })),
      app_(app),
      node_(node),
      back_(back) {
  auto* bar = new QWidget;
  bar->setObjectName(key("comment-bar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(kBarMargins);
  row->setSpacing(kBarGap);
  field_ = new MacTextField;
  field_->setObjectName(key("comment-field"));
  field_->setGrowing(kFieldLines);
  // Only the send control follows the text: the list stays as it is while the user types.
  field_->setOnChanged([this](const QString&) { showSendState(); });
  field_->setOnSubmit([this](const QString&) { send(); });
  row->addWidget(field_, 1, Qt::AlignBottom);
  // The two looks use different button classes behind one pointer; showSendState finds out by
  // casting which one it has.
  if (ui_.macStyle()) {
    sendButton_ = new MacButton(QString(), MacButtonKind::Primary, MacButtonSize::Regular,
                                [this] { send(); });
  } else {
    sendButton_ = new MacIconButton(MacGlyph::ArrowUp, QString(), [this] { send(); });
  }
  sendButton_->setObjectName(key("comment-send"));
  // A layout on the button itself centres the spinner over its face.
  auto* over = new QHBoxLayout(sendButton_);
  over->setContentsMargins(0, 0, 0, 0);
  sendSpinner_ = new MacSpinner(ui_.macStyle() ? kSendSpinnerDesktop : kSendSpinner);
  sendSpinner_->setObjectName(key("comment-sending"));
  sendSpinner_->hide();
  over->addWidget(sendSpinner_, 0, Qt::AlignCenter);
  row->addWidget(sendButton_, 0, Qt::AlignBottom);
  scaffold_->setBottom(bar);
  // Pulling the list down past its top loads it anew, even when it is short.
  scaffold_->scrollArea()->viewport()->installEventFilter(this);
  // Disables the send button for the still empty field before the first load starts.
  showSendState();
  reload();
}

QString CommentsPage::nodeId() const {
  return idOf(node_);
}

// Starting a load makes the earlier one stale: if load 1 still waits for its second page when load
// 2 begins, loading_ is 2 and the late answer for 1 is dropped. The list and the error on screen
// stay until the new load ends.
void CommentsPage::reload() {
  auto load = std::make_shared<Load>();
  load->number = ++loads_;
  loading_ = load->number;
  fetch(load, std::nullopt);
}

// Asks for one page and calls itself for the next; no cursor means the first page. The shared Load
// lives as long as a pending answer holds it.
void CommentsPage::fetch(const std::shared_ptr<Load>& load, const std::optional<QString>& cursor) {
  Params params{{key("node_id"), nodeId()}};
  if (cursor) params.append({key("cursor"), *cursor});
  ++load->pages;
  // An answer after the page has gone never arrives: the page is the call's context.
  app_.ipc().call(key("comments"), params, this, [this, load](const Reply& reply) {
    if (load->number != loading_) return;
    // The pages gathered so far are dropped, and comments_ keeps what an earlier load brought, so
    // render() shows the error above the old list.
    if (!reply) {
      loading_ = 0;
      error_ = reply.failure().text;
      scheduleRender();
      return;
    }
    for (const QJsonValue& item : reply->value(key("items")).toArray())
      if (item.isObject()) load->collected.append(item.toObject());
    const std::optional<QString> next = presentText(reply->value(key("next_cursor")));
    // The load ends when there is no cursor, when 100 pages have been asked for, or when a cursor
    // comes back. With the cursors a, b, a the third answer repeats a, so the load ends with three
    // pages.
    if (next && load->pages < kMostPages && !load->cursors.contains(*next)) {
      load->cursors.insert(*next);
      fetch(load, next);
      return;
    }
    loading_ = 0;
    comments_ = std::move(load->collected);
    // Cleared on success alone, so an old error stays visible while a retry is running.
    error_.reset();
    scheduleRender();
  });
}

bool CommentsPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel && watched == scaffold_->scrollArea()->viewport()) {
    const auto* wheel = static_cast<QWheelEvent*>(event);
    const QScrollBar* bar = scaffold_->scrollArea()->verticalScrollBar();
    // A positive delta scrolls up. A list too short to scroll has its bar at the minimum, so it
    // passes too. Testing loading() keeps one long wheel movement from restarting the load again
    // and again. The event is passed on, not swallowed.
    if (wheel->angleDelta().y() > 0 && bar->value() == bar->minimum() && !loading()) reload();
  }
  return AdaptivePage::eventFilter(watched, event);
}

// Derives the send control from busy_ and the field's text, so it has to be called after either
// changes. Text of nothing but spaces counts as empty.
void CommentsPage::showSendState() {
  const L& l = this->l();
  const bool can = !busy_ && !field_->text().trimmed().isEmpty();
  const QString send = l.pick(texts::kSend);
  if (auto* button = qobject_cast<MacButton*>(sendButton_)) {
    // The button keeps the width of its text while the spinner stands in for it.
    button->setText(send);
    button->setFixedWidth(button->sizeHint().width());
    if (busy_) button->setText(QString());
  } else if (auto* icon = qobject_cast<MacIconButton*>(sendButton_)) {
    // The round button has no visible text, so the word goes into its tooltip and accessible
    // label.
    icon->setToolTip(send);
    icon->setAccessibleLabel(send);
    icon->setGlyph(busy_ ? MacGlyph::None : MacGlyph::ArrowUp);
  }
  sendSpinner_->setVisible(busy_);
  sendButton_->setEnabled(can);
}

// Tells three states apart: comments_ unset (nothing loaded yet), set but empty, and filled. Texts
// are set again on each render, so a changed language shows without rebuilding the page.
void CommentsPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kComments));
  scaffold_->setBackTitle(back_);
  field_->setPlaceholder(l.pick(texts::kComment));
  showSendState();
  QList<QWidget*> rows;
  if (error_) rows << keptSection(key("comment-error"), {}, {}, *error_);
  if (!comments_) {
    // After a failed first load the error row stands alone, without a spinner.
    if (!error_) rows << progressRow(key("comment-loading"));
  } else if (comments_->isEmpty()) {
    // The row is built once and kept under its key; later renders only set its text again.
    auto* empty = kept<QWidget>(key("comment-empty-row"));
    if (!empty) {
      empty = new QWidget;
      auto* box = new QHBoxLayout(empty);
      box->setContentsMargins(kEmptyMargins);
      auto* text = new MacLabel(QString(), MacTextStyle::Body, empty);
      text->setObjectName(key("comment-empty"));
      text->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      text->setColorRole([this](const MacColors&) { return ui_.secondary(); });
      box->addWidget(text, 1);
      keep(key("comment-empty-row"), empty);
    }
    empty->findChild<MacLabel*>(key("comment-empty"))
        ->setText(l.pick("No comments yet. Write the first one: the owner will be notified.",
                         "Комментариев пока нет. Напишите первый: владелец получит уведомление."));
    rows << empty;
  } else {
    QList<QWidget*> list;
    QHash<QString, int> seen;
    // Rows are built for this many comments from the front of the list, not necessarily for the
    // whole of it.
    const qsizetype built = rowsToBuild(comments_->size());
    for (qsizetype i = 0; i < built; ++i) {
      const QJsonObject& comment = comments_->at(i);
      // Two records of one id still get a row each.
      const QString id = idOf(comment);
      // The first record of an id gets 0 and the plain key; two records of id 7 become "comment-7"
      // and "comment-7~1". Equal keys would make both claim the same kept row.
      const int repeat = seen[id]++;
      list << commentRow(
          comment, key("comment-") + id + (repeat ? QStringLiteral("~%1").arg(repeat) : QString()));
    }
    rows << keptSection(key("comment-list"), list, textOrEmpty(node_.value(key("name"))));
  }
  scaffold_->setRows(rows);
}

// The subtitle joins the author, the date and an "edited" mark; the user's own comments show "You"
// instead of the name.
QWidget* CommentsPage::commentRow(const QJsonObject& comment, const QString& rowKey) {
  const L& l = this->l();
  QStringList facts;
  facts << (mine(comment) ? l.pick(texts::kYou) : authorName(comment))
        << infoDateTime(comment.value(key("created_at")));
  if (presentText(comment.value(key("edited_at")))) facts << l.pick("edited", "изменён");
  // Empty facts are dropped before joining, so a comment without an author doesn't start with a
  // separator.
  facts.removeAll(QString());
  TileOptions options;
  options.subtitle = facts.join(QStringLiteral(" · "));
  // Tap and menu share one handler, set for the user's own comments; other tiles get neither.
  if (mine(comment)) options.onTap = options.onMenu = [this, comment] { own(comment); };
  QString avatarName = authorName(comment);
  if (avatarName.trimmed().isEmpty()) avatarName = l.pick(texts::kYou);
  AdaptiveTile* tile = keptTile(rowKey, textOrEmpty(comment.value(key("text"))), options,
                                [this, avatarName] { return ui_.avatar(avatarName); });
  // A tile kept from an earlier render still has the avatar built then, so the name is set on it
  // again.
  if (auto* avatar = qobject_cast<AdaptiveAvatar*>(tile->leading()))
    avatar->set(avatarName, false, false);
  return tile;
}

// The trimmed text is sent, but the text as typed is remembered too, to find it in the field again
// when the answer comes.
void CommentsPage::send() {
  const QString typed = field_->text();
  const QString text = typed.trimmed();
  // Submitting from the field doesn't go through the button, so its disabled state isn't enough to
  // stop an empty or second send.
  if (text.isEmpty() || busy_) return;
  busy_ = true;
  showSendState();
  QPointer<CommentsPage> self(this);
  const Params params{{key("node_id"), nodeId()}, {key("text"), text}};
  ui_.guard(
      [self, params, typed](std::function<void(Result<Done>)> done) {
        if (!self) return;
        self->app_.ipc().call(
            key("comment_add"), params, self, [self, done, typed](const Reply& reply) {
              // The field isn't touched on failure, so the text is still there to send again.
              if (!reply) {
                done(reply.failure());
                return;
              }
              // The field stays open while the comment goes: what was typed after it is kept.
              const QString now = self->field_->text();
              // If "Hi" was sent and the field now reads "Hi there", " there" stays. If the start
              // was changed meanwhile, the whole text is kept.
              self->field_->setText(now.startsWith(typed) ? now.mid(typed.size()) : now);
              // comments_ may still be unset if no load has succeeded; the new comment then starts
              // the list. The answer itself is the record appended.
              QList<QJsonObject> next = self->comments_.value_or(QList<QJsonObject>());
              next.append(*reply);
              self->comments_ = std::move(next);
              self->scheduleRender();
              done(Done{});
            });
      },
      [self] {
        if (!self) return;
        self->busy_ = false;
        self->showSendState();
      });
}

// The choice comes back as a key, not as the label shown, so the test below doesn't depend on the
// language.
void CommentsPage::own(const QJsonObject& comment) {
  const L& l = this->l();
  QPointer<CommentsPage> self(this);
  ui_.actions(l.pick("Your comment", "Ваш комментарий"),
              {ActionChoice(key("edit"), l.pick(texts::kEdit)),
               ActionChoice(key("delete"), l.pick(texts::kDelete), true)},
              [self, comment](std::optional<QString> chosen) {
                if (!self || !chosen) return;
                if (*chosen == key("edit")) self->edit(comment);
                if (*chosen == key("delete")) self->remove(comment);
              });
}

// The id is carried through the form and the call instead of a position in the list, because a
// load may replace the list meanwhile.
void CommentsPage::edit(const QJsonObject& comment) {
  const L& l = this->l();
  const QString stored = textOrEmpty(comment.value(key("text")));
  QPointer<CommentsPage> self(this);
  ui_.form(l.pick(texts::kEdit), {FormField(l.pick(texts::kComment), stored)}, l.pick(texts::kSave),
           [self, comment, stored](std::optional<QStringList> texts) {
             if (!self || !texts || texts->isEmpty()) return;
             const QString text = texts->first();
             // An emptied or unchanged text sends nothing; removing a comment goes through
             // remove().
             if (text.isEmpty() || text == stored) return;
             const QString id = idOf(comment);
             const Params params{{key("comment_id"), id}, {key("text"), text}};
             self->ui_.guard([self, params, id](std::function<void(Result<Done>)> done) {
               if (!self) return;
               self->app_.ipc().call(key("comment_edit"), params, self,
                                     [self, id, done](const Reply& reply) {
                                       if (!reply) {
                                         done(reply.failure());
                                         return;
                                       }
                                       // The entry is looked up when the answer arrives: records
                                       // of that id take the answer's values, and if a load has
                                       // dropped it nothing changes.
                                       if (self->comments_) {
                                         for (QJsonObject& entry : *self->comments_)
                                           if (idOf(entry) == id)
                                             entry = laidOver(entry, reply.value());
                                       }
                                       self->scheduleRender();
                                       done(Done{});
                                     });
             });
           });
}

void CommentsPage::remove(const QJsonObject& comment) {
  const L& l = this->l();
  QPointer<CommentsPage> self(this);
  const QString id = idOf(comment);
  auto* bin = new MacGlyphView(MacGlyph::Trash, mac::kAlertGlyph, QColor(kAdaptiveDestructive));
  MacAlert* alert = showMacAlert(
      this, bin, l.pick("Delete this comment?", "Удалить комментарий?"), QString(),
      {MacAlertButton(l.pick(texts::kDelete), true, false, true, key("comment-delete-confirm")),
       MacAlertButton(l.pick(texts::kCancel), false, true, false, key("comment-delete-cancel"))},
      [self, id](const QVariant& confirmed) {
        // Closing the alert without a value reads as false and deletes nothing.
        if (!self || !confirmed.toBool()) return;
        self->ui_.guard([self, id](std::function<void(Result<Done>)> done) {
          if (!self) return;
          self->app_.ipc().call(key("comment_delete"), {{key("comment_id"), id}}, self,
                                [self, id, done](const Reply& reply) {
                                  if (!reply) {
                                    done(reply.failure());
                                    return;
                                  }
                                  // Removes the records of this id from the list after the server
                                  // has agreed, so a refused deletion leaves the row in place.
                                  if (self->comments_)
                                    self->comments_->removeIf([&id](const QJsonObject& entry) {
                                      return idOf(entry) == id;
                                    });
                                  self->scheduleRender();
                                  done(Done{});
                                });
        });
      });
  alert->setObjectName(key("comment-delete-question"));
}

// Here back comes before macStyle, while the constructor takes them the other way round.
void openComments(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                  bool macStyle, std::function<void()> done) {
  presentPage(context, new CommentsPage(app, node, macStyle, back), std::move(done));
}

}  // namespace app
