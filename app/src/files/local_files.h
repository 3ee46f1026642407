#pragma once

// The files the browser keeps on this machine: the names it gives them and the private folder
// they live in. The core writes wherever it is told, so these names and checks are the only
// guard between a server's names and the local disk.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

#include "result.h"

namespace app {

// The longest file name the local file systems take, in bytes.
inline constexpr int kMaxNameBytes = 255;

// The user's cache folder: $XDG_CACHE_HOME when it is absolute, else ~/.cache.
QString defaultCacheBase();

// Every character outside A-Z, a-z, 0-9, ".", "_" and "-" made "_", cut to fit a name.
QString safeId(const QString& text);
// The name cut to at most maxBytes of UTF-8, its extension (from the last ".") kept whole when
// it fits; a character is never split.
QString fitName(const QString& name, int maxBytes = kMaxNameBytes);
// The node's name with "/", NUL and control characters made "_", cut to fit; empty, "." or ".."
// gives the safe id.
QString plainFileName(const QJsonObject& node);
// "<safe id>-<safe version>.<extension>": the version is the etag, else the size.
QString thumbFileName(const QJsonObject& node);

// The size and modification time of a file as it was fetched.
struct LocalStamp {
  qint64 size = 0;
  qint64 mtimeNs = 0;
  bool operator==(const LocalStamp& other) const {
    return size == other.size && mtimeNs == other.mtimeNs;
  }
};

// A fetched file made plain through its descriptor, never following a link: every execute bit
// cleared. Its stamp afterwards; a file that is missing or no plain file fails.
Result<LocalStamp> sealFetched(const QString& path);

// The private folder of one instance's local files: base (the user's cache folder) and the levels
// below it. Each level is opened relative to the one above and must be a folder of this user, not
// a link; the levels below base are made 0700.
class PrivateCache {
 public:
  PrivateCache(QString base, QStringList levels);

  const QString& path() const { return path_; }
  // The folder of the sub levels inside, made when missing.
  Result<QString> dir(const QStringList& sub) const;
  // Where the open copy of a node goes: "open/<safe id>/<name>", or the first of
  // "open/<safe id>-2", "-3", … whose copy of name is missing or still as it was fetched. A copy
  // the user changed is never written over.
  Result<QString> openCopyPath(const QString& safeId, const QString& name) const;
  // Keeps the stamp of a fresh open copy for the next openCopyPath.
  Result<Done> rememberFetched(const QString& path, const LocalStamp& stamp) const;

 private:
  QString base_;
  QStringList levels_;
  QString path_;
};

}  // namespace app
