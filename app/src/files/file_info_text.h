#pragma once

// The texts the detail pages of a node build from the server's values: a moment and a size.

#include <QJsonValue>
#include <QString>

namespace app {

class L;

// A moment as local "DD.MM.YYYY HH:MM" (the year in full); "" for a value that is no date-time.
QString infoDateTime(const QJsonValue& value);
// "1.5 KB (1536 bytes)"; "" for a value that is no number.
QString infoSize(const QJsonValue& value, const L& l);

}  // namespace app
