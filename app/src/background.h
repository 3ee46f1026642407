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
#include "sync/background_pass.h"

namespace app {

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
