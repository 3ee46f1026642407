/*
 * Reduces the JSON maps of pairs, storages and activity to small display values, without touching
 * a widget. pairHeld underlies pairSummary, and serverReach underlies signedInReach. Nothing is
 * kept between calls, so each result depends on the arguments alone.
 */
#include "ui/macos/overview_text.h"

#include <algorithm>

#include "display.h"
#include "json_text.h"
#include "l10n/app_localizations.h"

namespace app {

bool present(const QJsonValue& value) {
  return !value.isUndefined() && !value.isNull();
}

bool pairHeld(const QJsonObject& pair) {
  // Only a JSON true counts as paused; a reason in the status holds the pair even when the flag is
  // false or absent.
  const QJsonValue paused = pair.value(QStringLiteral("paused"));
  return (paused.isBool() && paused.toBool()) ||
         present(pair.value(QStringLiteral("status"))
                     .toObject()
                     .value(QStringLiteral("paused_reason")));
}

PairSummary pairSummary(const L& l, const QJsonObject& pair) {
  const QJsonObject status = pair.value(QStringLiteral("status")).toObject();
  const bool held = pairHeld(pair);
  QStringList parts{l.pairFilesTracked(wholeNumber(status.value(QStringLiteral("files_tracked"))))};
  if (present(status.value(QStringLiteral("last_cycle_at"))))
    parts << l.pick(texts::kSynced) + shortDate(status.value(QStringLiteral("last_cycle_at")));
  if (present(status.value(QStringLiteral("paused_reason"))))
    parts << l.pick(texts::kStopped) + textForm(status.value(QStringLiteral("paused_reason")));
  else if (held)
    parts << l.pick(texts::kPaused);
  const QJsonValue skipped = status.value(QStringLiteral("skipped"));
  // The skipped files may come as a list or as a map; with another type the count is 0 and the
  // part is left out.
  const qint64 skippedCount = skipped.isArray()    ? skipped.toArray().size()
                              : skipped.isObject() ? skipped.toObject().size()
                                                   : 0;
  if (skippedCount > 0) parts << l.pick("skipped: ", "пропущено: ") + QString::number(skippedCount);
  return {held, textOrEmpty(pair.value(QStringLiteral("remote_title"))),
          textOrEmpty(pair.value(QStringLiteral("local_path"))) + QLatin1Char('\n') +
              parts.join(QStringLiteral("  ·  ")),
          held ? l.pick(texts::kPaused) : l.pick(texts::kOK)};
}

ServerReach serverReach(const QJsonObject& storage) {
  const QJsonValue connection = storage.value(QStringLiteral("connection"));
  if (connection == QStringLiteral("offline")) return ServerReach::Offline;
  if (connection == QStringLiteral("untrusted")) return ServerReach::Untrusted;
  return ServerReach::Online;
}

ServerReach signedInReach(const QList<QJsonObject>& storages) {
  // std::max relies on the declared order Online, Offline, Untrusted: one offline and one
  // untrusted storage give Untrusted. With no storage signed in the result stays Online.
  ServerReach worst = ServerReach::Online;
  for (const QJsonObject& storage : storages)
    if (storage.value(QStringLiteral("logged_in")) == QJsonValue(true))
      worst = std::max(worst, serverReach(storage));
  return worst;
}

bool activityIsNew(const QJsonArray& shown, const QJsonArray& fetched) {
  if (shown.size() != fetched.size()) return true;
  // Both are empty here, and first() below must not be called on an empty array.
  if (fetched.isEmpty()) return false;
  return fetched.first().toObject().value(QStringLiteral("at")) !=
         shown.first().toObject().value(QStringLiteral("at"));
}

}  // namespace app
