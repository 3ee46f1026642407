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

}  // namespace app
