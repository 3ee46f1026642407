#pragma once

// The texts the share dialog and its pages build from the server's records: dates, access and
// role titles, the facts line of a link, the kind of a recipient and the title of a history event.

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace app {

class L;

// The key's value as text; "" when absent or JSON null.
QString textIn(const QJsonObject& record, const QString& key);

// The local date of an ISO 8601 time as DD.MM.YYYY; "" for a value that is no date.
QString shareDate(const QJsonValue& value);

// "download", "edit", "collab_folder", anything else: view only.
QString linkAccessTitle(const L& l, const QString& access);
// The facts of a link joined by " · ": label, access, dates, protection, use, author.
QString linkLine(const L& l, const QJsonObject& link);
// A link the server holds back until a manager approves it; it has no address yet.
bool linkPending(const QJsonObject& link);
// What a link awaiting approval waits for; an empty approver is the manager.
QString approvalNotice(const L& l, const QString& approver);

// The subtitle of a share's row: counterparty, group, else the recipient's address.
QString shareKind(const L& l, const QJsonObject& share);
// What a role may do, one sentence.
QString roleHint(const L& l, const QString& role);
// The title of a role. A role we have no title for keeps its own name, so that a role with more
// rights (a server's "manager") is never shown as a viewer.
QString roleTitle(const L& l, const QString& role);

// The title of a history event, with its recipient, name or text after ": ".
QString eventTitle(const L& l, const QJsonObject& event);

}  // namespace app
