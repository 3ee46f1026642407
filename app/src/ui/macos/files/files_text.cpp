/*
 * Derives a listing's kind and size texts from the fields a node record happens to carry, testing
 * each value's JSON type before using it.
 */
#include "ui/macos/files/files_text.h"

#include <QJsonArray>

#include "json_text.h"
#include "l10n/app_localizations.h"

namespace app {

FileKind nodeKind(const QJsonObject& node) {
  return fileKind(node.value(QStringLiteral("name")).toString(), isFolderNode(node));
}

QString nodeSizeText(const L& l, const QJsonObject& node) {
  const QJsonValue recipients = node.value(QStringLiteral("recipients"));
  // An array decides the text even when it is empty, so a record with "recipients" never reaches
  // its links or size.
  if (recipients.isArray()) return l.sharedWithN(recipients.toArray().size());
  const QJsonValue links = node.value(QStringLiteral("public_links"));
  if (links.isArray()) return l.placeLinksN(links.toArray().size());
  const QString dash = QStringLiteral("—");
  if (!isFolderNode(node)) {
    const QJsonValue size = node.value(QStringLiteral("size"));
    return size.isDouble() ? humanSize(size.toDouble(), l) : dash;
  }
  const QJsonValue children = node.value(QStringLiteral("children_count"));
  return children.isDouble() ? l.filesItemsCount(wholeNumber(children)) : dash;
}

}  // namespace app
