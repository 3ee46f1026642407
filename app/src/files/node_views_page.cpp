/*
 * Builds two pages about one node, each loading its data over ipc in its constructor and drawing
 * it in render(). The views page only reads: one reply fills either views_ or error_. The
 * subscription page also writes: flip() changes the local records first, draws them, sends the
 * resulting lists of ids, and on failure puts the old values back. Its switches refer to records
 * by position, which works because the lists are filled by the one load and are not reordered
 * afterwards.
 */
#include "files/node_views_page.h"

#include <QJsonArray>

#include "files/file_info_text.h"
#include "files/node_extras.h"
#include "json_text.h"
#include "state.h"

namespace app {

namespace {

const QString kId = QStringLiteral("id");
const QString kOn = QStringLiteral("on");

// The fallback holds app by reference, so app must outlive the page that keeps the function.
LFn orWindow(LFn l, AppState& app) {
  return l ? std::move(l) : LFn([&app]() -> const L& { return windowL(app.locale()); });
}

// toBool gives false for a missing "on" or one that is no boolean, so such a record counts as off.
QStringList idsOn(const QList<QJsonObject>& records) {
  QStringList ids;
  for (const QJsonObject& record : records)
    if (record.value(kOn).toBool()) ids << textForm(record.value(kId));
  return ids;
}

// The records of a list the way a reply's "items" are read.
QList<QJsonObject> records(const QJsonValue& list) {
  // The bare list is wrapped as "items" so that replyItems can read it by the same rules as a
  // whole reply.
  return replyItems(QJsonObject{{QStringLiteral("items"), list}});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Views

NodeViewsPage::NodeViewsPage(AppState& app, const QJsonObject& node, bool macStyle,
                             const QString& back, LFn l)
    : AdaptivePage(macStyle, orWindow(std::move(l), app)), app_(app), back_(back) {
  // Asked once, and the node isn't kept: after a failure views_ stays empty and the page shows
  // just the error.
  app_.ipc().call(QStringLiteral("node_views"),
                  {{QStringLiteral("node_id"), textForm(node.value(kId))}}, this,
                  [this](Reply reply) {
                    if (reply) {
                      views_ = replyItems(*reply);
                      error_.reset();
                    } else {
                      error_ = reply.failure().text;
                    }
                    scheduleRender();
                  });
}

void NodeViewsPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kViewedBy));
  scaffold_->setBackTitle(back_);
  QList<QWidget*> rows;
  if (error_) rows << keptSection(QStringLiteral("views-error"), {}, {}, *error_);
  // Until there are views the page ends here, with the progress row only while no error has come.
  if (!views_) {
    if (!error_) rows << progressRow(QStringLiteral("views-loading"));
    scaffold_->setRows(rows);
    return;
  }
  QList<QWidget*> list;
  for (const QJsonObject& view : *views_) {
    const QJsonObject user = view.value(QStringLiteral("user")).toObject();
    const QString name = textOrEmpty(user.value(QStringLiteral("name")));
    // The id keys the tile from one render to the next; a user without one is keyed by name.
    const std::optional<QString> id = presentText(user.value(kId));
    QStringList facts;
    // Each fact is added only when the record has it, so the join puts a dot between two facts and
    // none beside a single one; with neither, the subtitle is empty.
    if (const QJsonValue count = view.value(QStringLiteral("count")); count.isDouble())
      facts << l.viewsTimes(wholeNumber(count));
    if (const QJsonValue at = view.value(QStringLiteral("at")); presentText(at))
      facts << l.pick("last ", "последний ") + infoDateTime(at);
    TileOptions row;
    row.subtitle = facts.join(QStringLiteral(" · "));
    list << keptTile(QStringLiteral("view-") + id.value_or(name), name, row,
                     [this, name] { return ui_.avatar(name); });
  }
  rows << keptSection(QStringLiteral("views-list"), list, {},
                      list.isEmpty()
                          ? l.pick("No one has viewed it yet.", "Пока никто не просматривал.")
                          : QString());
  scaffold_->setRows(rows);
}

// ---------------------------------------------------------------------------------------------
// Subscription

SubscriptionPage::SubscriptionPage(AppState& app, const QJsonObject& node, bool macStyle,
                                   const QString& back, LFn l)
    : AdaptivePage(macStyle, orWindow(std::move(l), app)),
      app_(app),
      nodeId_(textForm(node.value(kId))),
      back_(back) {
  // Events and channels come from the same reply and are set together, so a filled events_ also
  // means that channels_ has been read.
  app_.ipc().call(QStringLiteral("subscription"), {{QStringLiteral("node_id"), nodeId_}}, this,
                  [this](Reply reply) {
                    if (reply) {
                      events_ = records(reply->value(QStringLiteral("events")));
                      channels_ = records(reply->value(QStringLiteral("channels")));
                      error_.reset();
                    } else {
                      error_ = reply.failure().text;
                    }
                    scheduleRender();
                  });
}

// The known ids are matched without regard to case, so "Email" and "email" get the same translated
// name. Any other channel shows its label, or its raw id when it has none.
QString SubscriptionPage::channelName(const QJsonObject& channel) const {
  const L& l = this->l();
  const QString id = textForm(channel.value(kId));
  const QString lower = id.toLower();
  if (lower == QStringLiteral("email")) return l.pick("Email", "На почту");
  if (lower == QStringLiteral("push")) return l.pick("Push notifications", "Push-уведомления");
  if (lower == QStringLiteral("sms")) return QStringLiteral("SMS");
  return presentText(channel.value(QStringLiteral("label"))).value_or(id);
}

// For the event side events_ must be filled, and the index must be in range; flip() checks the
// range before its first use. The reference points into the list itself, so writing through it
// changes the page's state.
QJsonObject& SubscriptionPage::record(Side side, qsizetype index) {
  return (side == Side::Event ? *events_ : channels_)[index];
}

void SubscriptionPage::restore(const QList<Moved>& moved) {
  // A record that had no "on" gets that back too: its value before is undefined, and inserting an
  // undefined value into a QJsonObject removes the key.
  for (const Moved& m : moved) record(m.side, m.index).insert(kOn, m.before);
}

void SubscriptionPage::flip(Side side, qsizetype index, bool on) {
  // One change at a time: the reply handler restores by position and old value, which a second
  // change in between would make stale.
  if (busy_ || index >= (side == Side::Event ? events_->size() : channels_.size())) return;
  // Every switch the change moves, with its value before: a refused change puts them all back.
  QList<Moved> moved{{side, index, record(side, index).value(kOn)}};
  record(side, index).insert(kOn, on);
  // Read after the insert above, so both lists already contain the flipped switch.
  const QStringList events = idsOn(*events_);
  QStringList channels = idsOn(channels_);
  // Events that are on need a channel to be sent through. If the user has just turned off the last
  // channel, the change is refused; if an event was turned on while no channel was, the first
  // channel is switched on with it. A node without any channels skips this and sends its events
  // alone.
  if (!events.isEmpty() && channels.isEmpty() && !channels_.isEmpty()) {
    if (side == Side::Channel) {
      restore(moved);
      // The switch on screen has already moved, so a render is needed to set it back to the
      // restored record.
      scheduleRender();
      ui_.say(l().pick("At least one channel is needed. To unfollow, turn off the events.",
                       "Нужен хотя бы один способ, иначе сообщать будет некуда. Чтобы отписаться, "
                       "выключите события."));
      return;
    }
    // Recorded before it is overwritten, so that a failed call switches this channel off again
    // along with the event.
    moved.append({Side::Channel, 0, channels_[0].value(kOn)});
    channels_[0].insert(kOn, true);
    channels = idsOn(channels_);
  }
  busy_ = true;
  scheduleRender();
  // Both lists are sent complete. With no event left, the channels go out as an empty list even if
  // some are still on here: turning off the last event while "email" is on sends no events and no
  // channels.
  app_.ipc().call(QStringLiteral("subscription_set"),
                  {{QStringLiteral("node_id"), nodeId_},
                   {QStringLiteral("events"), QJsonArray::fromStringList(events)},
                   {QStringLiteral("channels"),
                    QJsonArray::fromStringList(events.isEmpty() ? QStringList{} : channels)}},
                  this, [this, moved, unfollowed = events.isEmpty()](Reply reply) {
                    // Nothing reloads the lists while a change is sent, so the records are where
                    // they were.
                    if (reply) {
                      // Brings the local channels in line with the empty list that was sent; done
                      // only on success, so a failed unfollow leaves them as they were.
                      if (unfollowed)
                        for (QJsonObject& channel : channels_) channel.insert(kOn, false);
                    } else {
                      restore(moved);
                      // The failure is told in a message and not put in error_, which is for
                      // loading; the switches stay on the page.
                      ui_.say(reply.failure().text);
                    }
                    // Cleared before the render, which gives the switches their handlers back.
                    busy_ = false;
                    scheduleRender();
                  });
}

void SubscriptionPage::render() {
  const L& l = this->l();
  scaffold_->setTitle(l.pick(texts::kFollowChanges));
  scaffold_->setBackTitle(back_);
  showBusy(busy_, QStringLiteral("sub-busy"));
  QList<QWidget*> rows;
  if (error_) rows << keptSection(QStringLiteral("sub-error"), {}, {}, *error_);
  if (!events_) {
    if (!error_) rows << progressRow(QStringLiteral("sub-loading"));
    scaffold_->setRows(rows);
    return;
  }
  // Makes the switches of one side, or takes those kept under the same key. It reads events_
  // directly, so it may run only after the check above.
  const auto switches = [this](Side side, const QString& prefix,
                               const std::function<QString(const QJsonObject&)>& title) {
    const QList<QJsonObject>& list = side == Side::Event ? *events_ : channels_;
    QList<QWidget*> out;
    for (qsizetype i = 0; i < list.size(); ++i) {
      const QString key = prefix + textForm(list[i].value(kId));
      std::function<void(bool)> changed;
      // The handler carries the position, not the id, and flip() looks the record up by it. While
      // a change is being sent the handler stays empty.
      if (!busy_) changed = [this, side, i](bool on) { flip(side, i, on); };
      auto* toggle = kept<AdaptiveToggle>(key);
      if (!toggle) {
        // Made blank and off; the lines below fill in the title, value and handler for new and
        // kept switches alike.
        toggle = ui_.toggle(key, {}, {}, false);
        keep(key, toggle);
      }
      toggle->setTitle(title(list[i]));
      // The value comes from the record, not from the switch, which is how a refused or failed
      // flip moves back on screen.
      toggle->setValue(list[i].value(kOn).toBool());
      toggle->setOnChanged(std::move(changed));
      out << toggle;
    }
    return out;
  };
  rows << keptSection(
      QStringLiteral("sub-events"),
      switches(
          Side::Event, QStringLiteral("sub-event-"),
          [](const QJsonObject& event) { return textForm(event.value(QStringLiteral("name"))); }),
      l.pick("Notify me when", "Сообщать, когда"),
      l.pick("Turn off all events to unfollow.", "Выключите все события, чтобы отписаться."));
  // With no channels to choose from, the section is left out and its heading with it.
  if (!channels_.isEmpty())
    rows << keptSection(
        QStringLiteral("sub-channels"),
        switches(Side::Channel, QStringLiteral("sub-channel-"),
                 [this](const QJsonObject& channel) { return channelName(channel); }),
        l.pick("Send to", "Куда присылать"));
  scaffold_->setRows(rows);
}

void openNodeViews(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                   bool macStyle, std::function<void()> done) {
  presentPage(context, new NodeViewsPage(app, node, macStyle, back), std::move(done));
}

// Like openNodeViews, this passes no l, so the texts follow the app's locale.
void openSubscription(QWidget* context, AppState& app, const QJsonObject& node, const QString& back,
                      bool macStyle, std::function<void()> done) {
  presentPage(context, new SubscriptionPage(app, node, macStyle, back), std::move(done));
}

}  // namespace app
