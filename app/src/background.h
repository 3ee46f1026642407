#pragma once

// The background entry: a native host starts it without a window; it runs one background pass per
// instance of the registry against the in-process core, then reports to the host.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "console.h"
#include "ffi_channel.h"
#include "platform_bridge.h"
#include "result.h"

namespace app {

// What one pass did; written to the instance's background_last.json.
struct BackgroundReport {
  qint64 at = 0;  // when the pass ended, milliseconds since the epoch
  QString kind;
  int pairs = 0;   // pairs whose sync ran a cycle
  int photos = 0;  // photos and videos uploaded
  QStringList errors;
  std::optional<QString> skipped;  // why the instance had nothing to do (wiped, not signed in)
  bool stopped = false;            // the host stopped the pass

  // {"at","kind","pairs","photos","errors","skipped","stopped"} in this order.
  QByteArray toJson() const;
};

// One pass over one instance; it notices stop() between its steps.
class BackgroundPass {
 public:
  virtual ~BackgroundPass() = default;
  virtual void run(std::function<void(Result<BackgroundReport>)> done) = 0;
  virtual void stop() = 0;
};

struct BackgroundParts {
  // The pass of an instance, over its channel, of the given kind.
  std::function<std::unique_ptr<BackgroundPass>(const QString& name, CommandChannel& channel,
                                                const QString& kind)>
      makePass;
  // Delivers the instance's new server notifications as system notifications.
  std::function<void(CommandChannel& channel, const QString& name, std::function<void()> done)>
      deliverNotifications;
  Console console = standardConsole();
  QString library;  // where the core's entry points are looked up; empty: this process
  int masterKeyRetryMs = FfiChannel::kMasterKeyRetryMs;
};

// Runs the passes (kind: the first argument, else "refresh") and sends "done" with {"ok"} on the
// background channel; done gets the host's answer to that, the run's only failure.
void backgroundMain(const QStringList& args, HostBridge& host, const QString& registryFile,
                    BackgroundParts parts, std::function<void(Result<Done>)> done);

// The entry as a native host starts it: the registry under the home folder, the core's entry points
// in this process, and the running system's pass and notifications.
void backgroundMain(const QStringList& args, HostBridge& host,
                    std::function<void(Result<Done>)> done);

}  // namespace app
