/*
 * Turns image nodes into small decoded pictures kept in memory by node id. ensure filters and
 * queues a node, pump starts queued nodes while slots are free, and fetch takes the file from the
 * cache folder or downloads it, then decodes it on the thread pool. Each started fetch ends in its
 * settle function, which frees the slot, stores a good result and pumps again. The queue, the sets
 * and the counter are touched only outside the pool's work, so they carry no lock.
 */
#include "files/thumbnails.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QPointer>
#include <QThreadPool>

#include "display.h"
#include "files/local_files.h"
#include "json_text.h"
#include "state.h"

namespace app {

Thumbnails::Thumbnails(AppState& app, const PrivateCache& cache, QObject* parent)
    : QObject(parent), app_(app), cache_(cache) {}

void Thumbnails::ensure(const Node& node) {
  const QString id = idOf(node);
  const QString name = textOrEmpty(node.value(QStringLiteral("name")));
  const QJsonValue size = node.value(QStringLiteral("size"));
  // loading_ covers queued and running ids alike, so a node cannot be queued twice. A size that is
  // not a number is refused, since the limit could not be checked. Only an explicit false forbids
  // the download; a missing permission does not. A failed id is in neither set afterwards, so a
  // later call tries again.
  if (paths_.contains(id) || loading_.contains(id) || isFolderNode(node) || isExternal(node) ||
      !isImageName(name) || !size.isDouble() || size.toDouble() > double(kMaxBytes) ||
      canOf(node).value(QStringLiteral("download")) == false)
    return;
  loading_.insert(id);
  wanted_.append(node);
  pump();
}

void Thumbnails::setInView(const QList<Node>& nodes) {
  // Queued ids must leave loading_ first, or ensure would skip the very nodes that are still in
  // view. Running fetches keep their ids and go on.
  dropWanted();
  for (const Node& node : nodes) ensure(node);
}

void Thumbnails::dropWanted() {
  for (const Node& wanted : wanted_) loading_.remove(idOf(wanted));
  wanted_.clear();
}

void Thumbnails::pump() {
  // With 10 nodes queued, 4 start and 6 wait for a settle. A fetch can settle before it returns
  // and so re-enter this method; the node is taken off the list beforehand, and the conditions are
  // read afresh on each turn.
  while (fetching_ < kFetches && !wanted_.isEmpty()) {
    fetch(wanted_.takeFirst());
  }
}

void Thumbnails::fetch(const Node& node) {
  const QString id = idOf(node);
  QPointer<Thumbnails> self(this);
  auto settle = [self, id](const std::optional<QString>& path, const QImage& image) {
    if (!self) return;
    --self->fetching_;
    self->loading_.remove(id);
    if (path && !image.isNull()) {
      self->paths_.insert(id, *path);
      self->images_.insert(id, image);
      Q_EMIT self->arrived();
    }
    self->pump();
  };
  // Decoding a picture of some megabytes takes long enough to stall the window: it runs on the
  // pool, and the image comes back on the event loop.
  auto decodeLater = [settle](const QString& path) {
    QPointer<QCoreApplication> loop(QCoreApplication::instance());
    QThreadPool::globalInstance()->start([settle, path, loop] {
      const QImage image = decode(path);
      // At exit the application may be gone; the image then goes nowhere.
      if (loop)
        QMetaObject::invokeMethod(
            loop.data(), [settle, path, image] { settle(path, image); }, Qt::QueuedConnection);
    });
  };
  // Counted before the first early return, because settle takes one off on failure too.
  ++fetching_;
  const Result<QString> folder = cache_.dir({QStringLiteral("thumbs")});
  if (!folder) return settle(std::nullopt, {});
  const QString path = folder.value() + QLatin1Char('/') + thumbFileName(node);
  // A file already in the cache passes here and goes straight to decoding, without a download.
  if (sealFetched(path)) return decodeLater(path);
  app_.ipc().call(QStringLiteral("download_file"), {{"node_id", id}, {"dest", path}}, this,
                  [path, settle, decodeLater](const Reply& reply) {
                    if (!reply || !sealFetched(path)) return settle(std::nullopt, {});
                    decodeLater(path);
                  });
}

QImage Thumbnails::decode(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // The reader's allocation limit stays in force: a small file that claims a huge picture is
  // refused before its pixels are made.
  QImageReader reader(&file);
  const QSize full = reader.size();
  // The size is reduced before reading: 4000×3000 becomes 168×126.
  if (full.isValid() && (full.width() > kSide || full.height() > kSide))
    reader.setScaledSize(full.scaled(kSide, kSide, Qt::KeepAspectRatio));
  QImage image = reader.read();
  // Catches pictures whose size was not known before reading and which therefore came out at full
  // size.
  if (image.width() > kSide || image.height() > kSide)
    image = image.scaled(kSide, kSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

}  // namespace app
