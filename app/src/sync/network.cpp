/*
 * Turns NetworkManager's active connections, read over D-Bus, into two answers: whether the link
 * is metered and whether it counts as Wi-Fi. The reader lists the connection paths, then asks each
 * for its state and type, and keeps the types of the activated ones. The decisions work on that
 * list alone, so they can be used without a bus. Nothing is cached: each question reads the bus
 * again.
 */
#include "sync/network.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace app {

namespace {

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kPath = "/org/freedesktop/NetworkManager";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
// NM_ACTIVE_CONNECTION_STATE_ACTIVATED: connections still coming up carry no traffic yet.
constexpr uint kActivated = 2;
// A bus that does not answer must not hold up a background pass for long.
constexpr int kTimeoutMs = 2000;

class NetworkManager final : public Connectivity {
 public:
  explicit NetworkManager(const QDBusConnection& bus) : bus_(bus) {}

  std::optional<QStringList> activeTypes() override {
    // None means the list could not be read; an empty list means it was read and no connection is
    // activated.
    if (!bus_.isConnected()) return std::nullopt;
    const auto paths = property(QString::fromLatin1(kPath), QString::fromLatin1(kService),
                                QStringLiteral("ActiveConnections"));
    if (!paths) return std::nullopt;
    QList<QDBusObjectPath> connections;
    // QtDBus hands over an array of object paths still marshalled, so it is unpacked here.
    paths->value<QDBusArgument>() >> connections;
    QStringList types;
    for (const QDBusObjectPath& connection : connections) {
      const auto state = property(connection.path(), QString::fromLatin1(kActiveInterface),
                                  QStringLiteral("State"));
      const auto type = property(connection.path(), QString::fromLatin1(kActiveInterface),
                                 QStringLiteral("Type"));
      // A connection that went away between the two reads is simply not there.
      if (!state || !type || state->toUInt() != kActivated) continue;
      types << type->toString();
    }
    return types;
  }

 private:
  std::optional<QVariant> property(const QString& path, const QString& interface,
                                   const QString& name) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    message << interface << name;
    // Blocks the calling thread; the limit holds for each read, and an error reply, a timeout
    // included, becomes none.
    const QDBusMessage reply = bus_.call(message, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
      return std::nullopt;
    // Properties.Get wraps its answer in a D-Bus variant, which is opened here.
    return reply.arguments().first().value<QDBusVariant>().variant();
  }

  QDBusConnection bus_;
};

}  // namespace

Connectivity& systemConnectivity() {
  static const std::unique_ptr<Connectivity> shared =
      networkManagerOn(QDBusConnection::systemBus());
  return *shared;
}

std::unique_ptr<Connectivity> networkManagerOn(const QDBusConnection& bus) {
  return std::make_unique<NetworkManager>(bus);
}

bool meteredOf(const QStringList& types) {
  // Tested first, so Wi-Fi beside "gsm" is not metered, while "gsm" with "vpn" is.
  if (types.contains(QLatin1String(kWifiType)) || types.contains(QLatin1String(kEthernetType)))
    return false;
  return types.contains(QLatin1String(kGsmType)) || types.contains(QLatin1String(kCdmaType));
}

bool onWifiOf(const QStringList& types) {
  if (types.contains(QLatin1String(kWifiType)) || types.contains(QLatin1String(kEthernetType)))
    return true;
  // Loopback is dropped first: "loopback" alone gives false, "vpn" alone true, "vpn" with "gsm"
  // false.
  QStringList links = types;
  links.removeAll(QLatin1String(kLoopbackType));
  if (links.isEmpty()) return false;
  return !links.contains(QLatin1String(kGsmType)) && !links.contains(QLatin1String(kCdmaType));
}

bool currentMetered(Connectivity& connectivity) {
  const auto types = connectivity.activeTypes();
  // The list is opened only when there is one.
  return types && meteredOf(*types);
}

bool onWifi(Connectivity& connectivity) {
  return onWifiOf(connectivity.activeTypes().value_or(QStringList{}));
}

}  // namespace app
