#pragma once

// The button of an organisation's policy notice: update the application, or open a web page.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace app {

class AppState;
class L;

struct NoticeAction {
  QString label;
  std::function<void()> run;
};

// The notice's button, or none for an action this window does not offer.
std::optional<NoticeAction> noticeAction(const L& l, AppState& state, const QJsonObject& notice);

// Opens an http or https address in the user's browser; any other address is refused, so a notice
// cannot make the window open a local file or a program's own scheme.
bool openWebAddress(const QString& address);

}  // namespace app
