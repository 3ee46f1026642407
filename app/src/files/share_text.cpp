/*
 * Builds localized display strings from the server's JSON records for links, shares, roles and
 * history events. The functions keep no state: each takes the language and a record or a plain
 * value, and returns finished text. textIn and shareDate sit at the bottom and turn missing or
 * unusable values into "", while linkLine, shareKind and eventTitle read their fields through them
 * and decide which facts to show. Where a field is optional, its presence is tested first, so that
 * no bare label or separator appears for it.
 */
#include "files/share_text.h"

#include <QStringList>

#include "display.h"
#include "files/share_controller.h"
#include "json_text.h"
#include "l10n/app_localizations.h"

namespace app {

QString textIn(const QJsonObject& record, const QString& key) {
  return textOf(record, key).value_or(QString());
}

// serverTime answers with an optional, and an empty one becomes "" here, so callers can append the
// result without testing it.
QString shareDate(const QJsonValue& value) {
  const auto at = serverTime(value);
  return at ? dayMonthYear(*at) : QString();
}

QString linkAccessTitle(const L& l, const QString& access) {
  if (access == QLatin1String("download"))
    return l.pick("View and download", "Просмотр и скачивание");
  if (access == QLatin1String("edit")) return l.pick("Editor", "Редактор");
  if (access == QLatin1String("collab_folder")) return l.pick("Shared folder", "Совместная папка");
  return l.pick("View only", "Только просмотр");
}

// The access title and the expiry and usage parts are added for every link; the others depend on
// the record. A link named "Draft" with access "edit", no dates, 3 opens and 1 download reads
// "Draft · Editor", then the no-expiry text, then "opens 3 · downloads 1".
QString linkLine(const L& l, const QJsonObject& link) {
  QStringList parts;
  const QString name = textIn(link, QStringLiteral("name"));
  if (!name.isEmpty()) parts << name;
  parts << linkAccessTitle(l, textIn(link, QStringLiteral("access")));
  if (present(link, QStringLiteral("created_at")))
    parts << l.pick("created ", "создана ") + shareDate(link.value(QStringLiteral("created_at")));
  // The server's flag decides whether a link has expired; the date is not compared with the local
  // clock. The flag is tested first, so an expired link is never described as open-ended or as
  // still running.
  if (link.value(QStringLiteral("is_expired")).toBool())
    parts << l.pick(texts::kExpired) + shareDate(link.value(QStringLiteral("expires_at")));
  else if (!present(link, QStringLiteral("expires_at")))
    parts << l.pick(texts::kNoExpiry);
  else
    parts << l.pick(texts::kUntil) + shareDate(link.value(QStringLiteral("expires_at")));
  if (link.value(QStringLiteral("has_password")).toBool())
    parts << l.pick("with password", "с паролем");
  if (present(link, QStringLiteral("email_code")))
    parts << l.pick("by email code", "по коду на почту");
  const qint64 opens = wholeNumber(link.value(QStringLiteral("opens")));
  const qint64 downloads = wholeNumber(link.value(QStringLiteral("downloads")));
  // Both counters must be 0 for the "not opened yet" wording. With 0 opens and 2 downloads the
  // line still gives both numbers.
  if (opens == 0 && downloads == 0)
    parts << l.pick("not opened yet", "ещё не открывали");
  else
    parts << l.pick("opens ", "открытий ") + QString::number(opens) +
                 l.pick(" · downloads ", " · скачиваний ") + QString::number(downloads);
  // The author is an object with its own name. When created_by holds another type, or the name is
  // absent, the part is left out.
  const QJsonValue author = link.value(QStringLiteral("created_by"));
  if (author.isObject() && present(author.toObject(), QStringLiteral("name")))
    parts << l.pick("created by ", "создал ") + textIn(author.toObject(), QStringLiteral("name"));
  return parts.join(QStringLiteral(" · "));
}

bool linkPending(const QJsonObject& link) {
  return link.value(QStringLiteral("status")).toString() == QLatin1String("pending_approval");
}

QString approvalNotice(const L& l, const QString& approver) {
  if (approver.isEmpty())
    return l.pick("A manager must approve publishing. The link appears once approved.",
                  "Публикацию утверждает руководитель. Ссылка появится после одобрения.");
  return l
      .pick("%1 must approve publishing. The link appears once approved.",
            "Публикацию утверждает %1. Ссылка появится после одобрения.")
      .arg(approver);
}

QString shareKind(const L& l, const QJsonObject& share) {
  const QJsonObject recipient = share.value(QStringLiteral("recipient")).toObject();
  // The counterparty flag is tested before the kind, so a recipient that is both a counterparty
  // and a group reads as a counterparty. Without a recipient object, toObject gives an empty one
  // and the result is "".
  if (recipient.value(QStringLiteral("counterparty")).toBool())
    return l.pick("Counterparty", "Контрагент");
  if (recipient.value(QStringLiteral("kind")).toString() == QLatin1String("group"))
    return l.pick("Group", "Группа");
  return textIn(recipient, QStringLiteral("email"));
}

QString roleHint(const L& l, const QString& role) {
  if (role == QLatin1String("editor"))
    return l.pick("Editor: opens, downloads and edits; cannot delete or reshare.",
                  "Редактор: откроет, скачает и сможет изменять; удалять и раздавать доступ "
                  "дальше не сможет.");
  if (role == QLatin1String("commenter"))
    return l.pick(
        "Commenter: opens the document and leaves comments; cannot edit, delete or share.",
        "Комментатор: откроет документ и оставит комментарии; изменить, удалить или "
        "раздать доступ не сможет.");
  return l.pick("Viewer: opens and downloads, cannot edit or delete.",
                "Просмотр: откроет и скачает, изменить или удалить не сможет.");
}

QString roleTitle(const L& l, const QString& role) {
  if (role == QLatin1String("editor")) return l.pick(texts::kEditor);
  if (role == QLatin1String("commenter")) return l.pick("Commenter", "Комментатор");
  // A record without a role counts as a viewer; only a non-empty unknown name passes through
  // unchanged.
  if (role == QLatin1String("viewer") || role.isEmpty()) return l.pick(texts::kViewer);
  return role;
}

QString eventTitle(const L& l, const QJsonObject& event) {
  const QString kind = textIn(event, QStringLiteral("kind"));
  const QJsonObject details = event.value(QStringLiteral("details")).toObject();
  QString title =
      kind.startsWith(QLatin1String("task")) ? l.pick("Task", "Задача") : l.sdEventKind(kind);
  // The order matters: the first key present wins and the rest are ignored. A kind "task_done"
  // with the name "Plan" and some text gives "Task: Plan". With none of the three keys, the title
  // stands alone.
  for (const char* key : {"recipient", "name", "text"}) {
    const QString name = QString::fromLatin1(key);
    if (present(details, name)) return title + QStringLiteral(": ") + textIn(details, name);
  }
  return title;
}

}  // namespace app
