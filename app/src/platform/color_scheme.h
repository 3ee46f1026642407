#pragma once

// The desktop's preferred colour scheme, as the freedesktop settings portal tells it over the
// D-Bus session bus ("color-scheme" of "org.freedesktop.appearance"): read once at start and
// followed as the desktop changes it.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <optional>

namespace app {

enum class ColorScheme { NoPreference, Dark, Light };

// The scheme of the portal's value: 1 dark, 2 light, anything else no preference.
ColorScheme colorSchemeOf(const QVariant& value);

class DesktopColorScheme : public QObject {
  Q_OBJECT
 public:
  explicit DesktopColorScheme(QDBusConnection bus, QObject* parent = nullptr);

  // Asks the portal once and listens for its changes; without a portal nothing is ever known.
  void start();
  // None until the portal has answered.
  std::optional<ColorScheme> scheme() const { return scheme_; }

 Q_SIGNALS:
  void changed(app::ColorScheme scheme);

 private Q_SLOTS:
  // "SettingChanged" (group, key, value) of the portal.
  void settingChanged(const QDBusMessage& change);

 private:
  void take(ColorScheme scheme);

  QDBusConnection bus_;
  std::optional<ColorScheme> scheme_;
};

}  // namespace app
