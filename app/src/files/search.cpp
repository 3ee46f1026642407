/*
 * Turns the field's text and scope into either a filter on the browser's listing or a delayed
 * "search" request whose pages gather in results_. setText and setWholeDrive both end in
 * refreshQuery, which makes that choice; the timer, or a direct call for a further page, then runs
 * find, and its reply fills the fields before changed goes out. A reply counts only while its
 * number still equals generation_.
 */
#include "files/search.h"

#include <QJsonArray>

#include "json_text.h"
#include "state.h"

namespace app {

FilesSearch::FilesSearch(FilesListing& browser, QObject* parent)
    : QObject(parent), browser_(browser) {}

FilesSearch::~FilesSearch() = default;

bool FilesSearch::diskSearch() const {
  return !q().isEmpty() && (browser_.atRoot() || wholeDrive_);
}

void FilesSearch::notify() {
  Q_EMIT changed();
}

void FilesSearch::setText(const QString& text) {
  if (text == lastQuery_) return;
  lastQuery_ = text;
  refreshQuery();
}

void FilesSearch::setWholeDrive(bool on) {
  wholeDrive_ = on;
  refreshQuery();
}

void FilesSearch::refreshQuery() {
  debounce_.reset();
  // Whatever is under way belongs to the text or scope before this one.
  ++generation_;
  searching_ = false;
  // The next page of other words is no page of these.
  nextCursor_.reset();
  if (diskSearch()) {
    if (!browser_.query().isEmpty()) browser_.setQuery(QString());
    debounce_ = browser_.app().clock().schedule(kDebounceMs, false, [this] {
      debounce_.reset();
      find(false);
    });
    notify();
    return;
  }
  results_.reset();
  error_.reset();
  browser_.setQuery(browser_.atRoot() ? QString() : lastQuery_);
  notify();
}

void FilesSearch::find(bool more) {
  const QString text = q();
  if (text.isEmpty()) return;
  // Taking a new number here also outdates a request already sent, so of two overlapping finds the
  // later one counts.
  const qint64 generation = ++generation_;
  searching_ = true;
  if (!more) Q_EMIT firstPageStarted();
  Params params{{"q", text}};
  if (more && nextCursor_) params.append({QStringLiteral("cursor"), *nextCursor_});
  notify();
  browser_.app().ipc().call(
      QStringLiteral("search"), params, this, [this, generation, more](const Reply& reply) {
        if (generation != generation_) return;
        if (reply) {
          QList<Node> items;
          for (const QJsonValue& entry : reply->value(QStringLiteral("items")).toArray())
            if (entry.isObject()) items.append(entry.toObject());
          // A later page joins the list, a first page replaces it. A failure touches neither
          // results nor cursor, so the same page can be asked for again.
          if (more && results_)
            results_->append(items);
          else
            results_ = items;
          const QJsonValue next = reply->value(QStringLiteral("next_cursor"));
          if (next.isUndefined() || next.isNull())
            nextCursor_.reset();
          else
            nextCursor_ = textForm(next);
          error_.reset();
        } else {
          error_ = reply.failure().text;
        }
        searching_ = false;
        notify();
      });
}

}  // namespace app
