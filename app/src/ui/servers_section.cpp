#include "ui/servers_section.h"

#include "l10n/app_localizations.h"

namespace app {

QString serverName(const ServerEntry& entry) {
  if (!entry.title.isEmpty()) return entry.title;
  if (!entry.server.isEmpty()) return entry.server;
  return QStringLiteral("New server");
}

std::optional<QString> serverSubtitle(const ServerEntry&) {
  return std::nullopt;
}

MacServersGroup::MacServersGroup(AppState&, std::function<void(const Failure&)>, QWidget* parent)
    : QWidget(parent) {}

}  // namespace app
