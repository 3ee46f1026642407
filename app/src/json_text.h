#pragma once

// JSON as the interface writes and reads it on the wire and on disk. QJsonObject sorts its keys,
// so objects whose key order matters are written with OrderedJson.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "result.h"

namespace app {

// Parameters of a command in the caller's order.
using Params = QList<QPair<QString, QJsonValue>>;

// The compact JSON text of one value (nested objects with sorted keys).
QByteArray compactJson(const QJsonValue& value);

// An object written with its keys in the order they were first set; setting a key again replaces
// its value in place.
class OrderedJson {
 public:
  OrderedJson& set(const QString& key, const QJsonValue& value);
  OrderedJson& setRaw(const QString& key, const QByteArray& json);
  QByteArray bytes() const;

 private:
  QList<QPair<QString, QByteArray>> fields_;
};

// One reply line: UTF-8 checked (a malformed byte is refused, never repaired), then parsed; the
// top level must be an object. Failures are of kind Decode.
Result<QJsonObject> parseObject(const QByteArray& bytes);

// The text form of a value as a screen shows it: a string as itself, anything else as JSON.
QString textForm(const QJsonValue& value);

// The text form of a value the core sent; none for null and for a missing key, which the core
// uses alike.
std::optional<QString> presentText(const QJsonValue& value);
// As presentText, with an empty text for none.
QString textOrEmpty(const QJsonValue& value);

// A count or size the core sent, its fraction dropped; 0 for anything that is no number.
qint64 wholeNumber(const QJsonValue& value);

// The records of a reply's "items" list, in order; entries that are no records are skipped, and a
// reply that is no record or has no list gives none.
QList<QJsonObject> replyItems(const QJsonValue& reply);

// The record with every key of over laid over it (over wins).
QJsonObject laidOver(QJsonObject record, const QJsonObject& over);

// Whether the bytes are well-formed UTF-8.
bool validUtf8(const QByteArray& bytes);

}  // namespace app
