#pragma once

// The search of the files page: the in-folder filter, which only narrows the browser's listing,
// and the whole-drive search, asked 400 ms after the text last changed and paged by the core's
// cursor. Every change of text or scope starts a new generation; an answer of an older one is
// dropped.

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "files/listing.h"

namespace app {

class ClockTimer;

class FilesSearch : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kDebounceMs = 400;

  explicit FilesSearch(FilesListing& browser, QObject* parent = nullptr);
  ~FilesSearch() override;

  // The field's text as last acted on, and trimmed.
  const QString& text() const { return lastQuery_; }
  QString q() const { return lastQuery_.trimmed(); }
  // Scope inside a folder: true the whole drive, false this folder. Kept across folders.
  bool wholeDrive() const { return wholeDrive_; }
  // A whole-drive search is shown: text at the root, or text with the whole-drive scope.
  bool diskSearch() const;
  const std::optional<QList<Node>>& results() const { return results_; }
  const std::optional<QString>& nextCursor() const { return nextCursor_; }
  const std::optional<QString>& error() const { return error_; }
  bool searching() const { return searching_; }
  qint64 generation() const { return generation_; }
  bool waiting() const { return debounce_ != nullptr; }

  // The field's text changed; the same text again does nothing.
  void setText(const QString& text);
  void setWholeDrive(bool on);
  // Sends "search" for the first page or, with more, for the page after the results.
  void find(bool more = false);
  // The text, results and timer are dropped at once (the page emptied the field to go back).
  void clear() { setText(QString()); }

 Q_SIGNALS:
  void changed();
  // A first page is asked for: the page clears its selection.
  void firstPageStarted();

 private:
  void refreshQuery();
  void notify();

  FilesListing& browser_;
  QString lastQuery_;
  bool wholeDrive_ = false;
  std::optional<QList<Node>> results_;
  std::optional<QString> nextCursor_;
  std::optional<QString> error_;
  bool searching_ = false;
  qint64 generation_ = 0;
  std::unique_ptr<ClockTimer> debounce_;
};

}  // namespace app
