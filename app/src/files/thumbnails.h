#pragma once

// The thumbnails of the images a listing shows as icons: fetched into the private cache folder a
// few at a time, only for the cells in view, and decoded off the interface thread.

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "files/file_node.h"

namespace app {

class AppState;
class PrivateCache;

class Thumbnails : public QObject {
  Q_OBJECT
 public:
  // Fetches running at once, the side of the decoded image, the largest file fetched.
  static constexpr int kFetches = 4;
  static constexpr int kSide = 168;
  static constexpr qint64 kMaxBytes = 4194304;

  // The thumbnails go to the "thumbs" folder of cache, which outlives this.
  Thumbnails(AppState& app, const PrivateCache& cache, QObject* parent = nullptr);

  // The fetched files by node id.
  const QHash<QString, QString>& paths() const { return paths_; }
  // The node ids asked for and not settled.
  const QSet<QString>& loading() const { return loading_; }
  // The decoded thumbnail of a node id (at most kSide on its longer side); null when none.
  QImage image(const QString& id) const { return images_.value(id); }

  // Queues a thumbnail for a node shown as an icon; failures are never reported.
  void ensure(const Node& node);
  // The nodes whose cells are in view now: the queue becomes exactly those that still need a
  // thumbnail, so cells scrolled away start no fetch.
  void setInView(const QList<Node>& nodes);
  // Forgets the thumbnails asked for and not started.
  void dropWanted();

 Q_SIGNALS:
  // A thumbnail is ready.
  void arrived();

 private:
  void pump();
  void fetch(const Node& node);
  static QImage decode(const QString& path);

  AppState& app_;
  const PrivateCache& cache_;
  QHash<QString, QString> paths_;
  QHash<QString, QImage> images_;
  QSet<QString> loading_;
  // Asked for and not started, oldest first.
  QList<Node> wanted_;
  int fetching_ = 0;
};

}  // namespace app
