#include "notify/seen_notifications.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include "file_io.h"
#include "json_text.h"
#include "servers.h"

namespace app {

QString SeenNotifications::fileOf(const QString& instance) {
  // Without a home folder there is no record: nothing is shown.
  const auto folder = supportFolder();
  if (!folder) return {};
  return *folder + QLatin1Char('/') +
         instanceFileName(QStringLiteral("notifications_seen.json"), instance);
}

SeenNotifications::SeenNotifications(QString file, QObject* parent)
    : QObject(parent), file_(std::move(file)) {}

QList<QJsonObject> SeenNotifications::fresh(const QList<QJsonObject>& items) {
  const std::optional<QStringList> recorded = load();
  QStringList ids;
  for (const QJsonObject& item : items) ids << textForm(item.value(QStringLiteral("id")));

  QList<QJsonObject> out;
  if (recorded) {
    const QSet<QString> known(recorded->begin(), recorded->end());
    for (qsizetype i = 0; i < items.size(); ++i) {
      const QJsonValue read = items[i].value(QStringLiteral("read"));
      if (!(read.isBool() && read.toBool()) && !known.contains(ids[i])) out << items[i];
    }
  }
  const QSet<QString> present(ids.begin(), ids.end());
  QStringList record;
  for (const QString& id : recorded.value_or(QStringList()))
    if (!present.contains(id)) record << id;
  record << ids;
  // Every id the server lists now is kept, however many: one dropped while it is still listed
  // would come back as fresh on the next call, and on every call after.
  save(record, std::max(kKept, ids.size()));
  return out;
}

std::optional<QStringList> SeenNotifications::load() const {
  QFile file(file_);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QStringList ids;
  for (const QJsonValue& id : document.array()) ids << textForm(id);
  return ids;
}

void SeenNotifications::save(const QStringList& ids, qsizetype keep) const {
  if (!QDir().mkpath(QFileInfo(file_).path())) return;
  QJsonArray list;
  for (qsizetype i = std::max<qsizetype>(0, ids.size() - keep); i < ids.size(); ++i)
    list.append(ids[i]);
  // A failure leaves the older file, or none, which the next call reads as such.
  (void)writeFileAtomically(file_, QJsonDocument(list).toJson(QJsonDocument::Compact));
}

}  // namespace app
