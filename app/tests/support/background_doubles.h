#pragma once

// Test doubles of the platform's photo library and connectivity state for the background pass
// and the photo uploader, a folder of the interface's files, and the scripted core they both run
// against.

#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>

#include <utility>

#include "instance.h"
#include "ipc.h"
#include "support/fake_clock.h"
#include "support/fake_core.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "sync/network.h"
#include "sync/photo_library.h"

namespace app::test {

class Links final : public Connectivity {
 public:
  std::optional<QStringList> types = QStringList{QString::fromLatin1(kWifiType)};
  std::optional<QStringList> activeTypes() override { return types; }
};

// A library of items with their files; records every query.
class Library final : public PhotoSource {
 public:
  QList<PhotoItem> items;
  QHash<QString, QString> files;  // item id → local file; an item without one is not on the device
  bool access = true;
  QList<std::pair<qint64, bool>> queries;  // (from, videos)

  QList<PhotoItem> since(qint64 fromMs, bool videos) override {
    queries.append({fromMs, videos});
    QList<PhotoItem> out;
    for (const PhotoItem& item : items)
      if (item.createdAt * 1000 >= fromMs && (videos || !item.isVideo)) out << item;
    return out;
  }
  std::optional<QString> fileOf(const PhotoItem& item) override {
    if (!files.contains(item.id)) return std::nullopt;
    return files.value(item.id);
  }
  bool hasAccess() override { return access; }

  // Adds an item with a file of that name in folder.
  void add(const QString& folder, const QString& id, qint64 createdAt, const QString& title,
           bool video = false) {
    items.append({id, createdAt, title, video});
    const QString path = folder + QLatin1Char('/') + id;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write("image bytes");
    files.insert(id, path);
  }
};

// In a temporary home: the scripted core of the instance "default", listening and taking uploads,
// a channel to it, the fake clock, the platform's doubles, and the folders of the interface's files
// and of the pictures.
struct BackgroundDoubles {
  BackgroundDoubles() {
    core.listen();
    core.script(QStringLiteral("upload_file"), {Answer::ok(QJsonObject{})});
  }

  TempHome home;
  FakeCore core{Instance(QStringLiteral("default")).socketPath()};
  IpcClient client{Instance(QStringLiteral("default"))};
  FakeClock clock;
  Links links;
  Library library;
  QTemporaryDir support, pictures;
};

// Sets a file's modification time (milliseconds since the epoch), as a holder's heartbeat would.
inline bool setModified(const QString& path, qint64 epochMs) {
  const timespec at{time_t(epochMs / 1000), long(epochMs % 1000) * 1000000};
  const timespec times[2] = {at, at};
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

}  // namespace app::test
