#pragma once

// The record of server notifications already met, one small file per instance, which decides what
// is fresh. Nothing is held in memory: every call reads and rewrites the file, so the window and a
// background pass of the same instance share the record (the last writer wins).

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

#include "state.h"

namespace app {

class SeenNotifications : public QObject, public NotificationStore {
  Q_OBJECT
 public:
  static constexpr qsizetype kKept = 300;

  // The seen-ids file of an instance: "notifications_seen.json" (per instance by instanceFileName)
  // in the interface's folder beside the instance folders.
  static QString fileOf(const QString& instance);

  explicit SeenNotifications(QString file, QObject* parent = nullptr);
  const QString& file() const { return file_; }

  // The unread items whose ids were not recorded, in order; none at all while nothing usable is
  // recorded (a first run records without showing). Records every given id, read or not, and
  // of the older ids the newest, up to kKept in all.
  QList<QJsonObject> fresh(const QList<QJsonObject>& items) override;
  // The recorded ids; none when the file is missing or is no JSON list.
  std::optional<QStringList> load() const;
  // Writes the last keep ids; failures are ignored.
  void save(const QStringList& ids, qsizetype keep = kKept) const;

 private:
  QString file_;
};

}  // namespace app
