#pragma once

// The kind of network the device is on, for the background work that must not use a metered link:
// the types of the active connections as NetworkManager names them.

#include <QStringList>

#include <memory>
#include <optional>

class QDBusConnection;

namespace app {

// NetworkManager's connection types that the decisions look at.
inline constexpr const char* kWifiType = "802-11-wireless";
inline constexpr const char* kEthernetType = "802-3-ethernet";
inline constexpr const char* kGsmType = "gsm";
inline constexpr const char* kCdmaType = "cdma";
// The loopback device, which NetworkManager may list as a connection: no network at all.
inline constexpr const char* kLoopbackType = "loopback";

class Connectivity {
 public:
  virtual ~Connectivity() = default;
  // The types of the activated connections; none when the state cannot be read.
  virtual std::optional<QStringList> activeTypes() = 0;
};

// NetworkManager on the system bus, made on first use and shared by the process.
Connectivity& systemConnectivity();
// NetworkManager on the given bus.
std::unique_ptr<Connectivity> networkManagerOn(const QDBusConnection& bus);

// Not metered on Wi-Fi or Ethernet; otherwise metered exactly when a mobile link is up.
bool meteredOf(const QStringList& types);
// On Wi-Fi or Ethernet; no link at all is not; otherwise any link but a mobile one counts (a VPN
// or other link alone).
bool onWifiOf(const QStringList& types);

// The decisions on the current state: a state that cannot be read is not metered, and is no link
// for the Wi-Fi test.
bool currentMetered(Connectivity& connectivity);
bool onWifi(Connectivity& connectivity);

}  // namespace app
