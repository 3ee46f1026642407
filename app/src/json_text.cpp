/*
 * Turns JSON values into bytes and reply bytes back into values. Writing rests on compactJson,
 * whose output OrderedJson stores per key and joins in first-set order. Reading goes through
 * parseObject, which checks encoding, syntax and top-level type in that order and stops at the
 * first failure. The small readers below it turn missing or mistyped values into defaults instead
 * of errors.
 */
#include "json_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

namespace app {

QByteArray compactJson(const QJsonValue& value) {
  // The writer takes only arrays and objects: a one-element array, with its brackets cut off.
  const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // The string a becomes ["a"] and is cut to "a", quotes kept; the number 5 becomes [5] and then
  // 5.
  return wrapped.mid(1, wrapped.size() - 2);
}

OrderedJson& OrderedJson::set(const QString& key, const QJsonValue& value) {
  return setRaw(key, compactJson(value));
}

OrderedJson& OrderedJson::setRaw(const QString& key, const QByteArray& json) {
  for (auto& field : fields_) {
    if (field.first == key) {
      field.second = json;
      return *this;
    }
  }
  // The linear search above keeps keys unique, so bytes() needs no check for duplicates.
  fields_.append({key, json});
  return *this;
}

QByteArray OrderedJson::bytes() const {
  QByteArray out = "{";
  for (qsizetype i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ',';
    // Keys go through the same writer as values, so quotes and control characters in them are
    // escaped.
    out += compactJson(fields_[i].first);
    out += ':';
    out += fields_[i].second;
  }
  out += '}';
  return out;
}

QList<QJsonObject> replyItems(const QJsonValue& reply) {
  QList<QJsonObject> out;
  // toObject and toArray give empty containers for a wrong type, so a malformed reply just ends
  // the loop at once.
  for (const QJsonValue& item : reply.toObject().value(QStringLiteral("items")).toArray())
    if (item.isObject()) out.append(item.toObject());
  return out;
}

QJsonObject laidOver(QJsonObject record, const QJsonObject& over) {
  for (auto it = over.begin(); it != over.end(); ++it) record.insert(it.key(), it.value());
  return record;
}

bool validUtf8(const QByteArray& bytes) {
  // The initial byte-order mark is kept as a character so that it is not silently dropped.
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
  // The text itself is not needed; decoding is what sets the error state read below.
  const QString text = decoder(bytes);
  Q_UNUSED(text);
  return !decoder.hasError();
}

Result<QJsonObject> parseObject(const QByteArray& bytes) {
  if (!validUtf8(bytes))
    return Failure::of(Failure::Kind::Decode, QStringLiteral("ответ не в кодировке UTF-8"));
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError)
    return Failure::of(Failure::Kind::Decode,
                       QStringLiteral("ответ не разобрался как JSON: %1 (позиция %2)")
                           .arg(error.errorString())
                           .arg(error.offset));
  if (!doc.isObject())
    return Failure::of(Failure::Kind::Decode, QStringLiteral("ответ не объект JSON"));
  return doc.object();
}

QString textForm(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  return QString::fromUtf8(compactJson(value));
}

std::optional<QString> presentText(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  return textForm(value);
}

QString textOrEmpty(const QJsonValue& value) {
  return presentText(value).value_or(QString());
}

qint64 wholeNumber(const QJsonValue& value) {
  // The cast drops the fraction towards zero: 3.9 gives 3.
  return value.isDouble() ? qint64(value.toDouble()) : 0;
}

}  // namespace app
