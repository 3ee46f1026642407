#pragma once

// What the overview page says about a sync pair and how it decides that a fetched activity is
// new; kept apart from the page so they are checked without a window.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "json_text.h"

namespace app {

class L;

// Whether the status has a value (not null) under the key.
bool present(const QJsonValue& value);

// Held: paused by the user, or stopped by the core with a reason.
bool pairHeld(const QJsonObject& pair);

struct PairSummary {
  bool held = false;
  QString title;
  QString subtitle;
  QString pill;
};
PairSummary pairSummary(const L& l, const QJsonObject& pair);

// What the core last found of a storage's server: no claim (it answered, or nothing was asked
// yet), no connection (or no answer in time), or its certificate refused.
enum class ServerReach { Online, Offline, Untrusted };
ServerReach serverReach(const QJsonObject& storage);
// The worst of the signed-in storages': what the sync pairs, which reach them all, meet.
ServerReach signedInReach(const QList<QJsonObject>& storages);

// Whether a fetched activity replaces the shown one: a different length, or a different time of
// the newest entry.
bool activityIsNew(const QJsonArray& shown, const QJsonArray& fetched);

}  // namespace app
