#pragma once

// The background pass of one instance: status, the network's kind, one sync cycle per folder pair
// and new photos, within the time the host granted; it ends with a report written beside the
// instance's other files.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "console.h"
#include "ipc.h"
#include "result.h"

namespace app {

class Clock;
class Connectivity;
class PhotoSource;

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

struct BackgroundEnv {
  Clock& clock;
  Connectivity& connectivity;
  PhotoSource& photos;
  QString folder;      // the folder of the interface's per-instance files
  QString tempFolder;  // where the photo library's temporary copies lie; empty when it makes none
  Console console;
};

// Seconds a pass may start new steps: a short grant ("refresh") and any other.
inline constexpr qint64 kRefreshBudgetMs = 25 * 1000;
inline constexpr qint64 kProcessingBudgetMs = 480 * 1000;

// The platform's documents folder of the application, where folders of pairs under an older
// documents folder are looked for again.
QString offlineRoot();

std::unique_ptr<BackgroundPass> makeBackgroundPass(const QString& name, CommandChannel& channel,
                                                   const QString& kind, BackgroundEnv env);

// BackgroundParts::makePass for the running system: the system clock, NetworkManager, the user's
// pictures folder and the support folder. Without a support folder the pass fails.
std::function<std::unique_ptr<BackgroundPass>(const QString&, CommandChannel&, const QString&)>
backgroundPassFactory(Console console);

}  // namespace app
