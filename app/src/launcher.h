#pragma once

// Finds the core's executable, makes sure the service of an instance is installed and answering,
// replaces a service of another version, and runs the core's one-shot command lines.

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "instance.h"
#include "ipc.h"
#include "result.h"

namespace app {

inline constexpr const char* kNotStarted = "служба не запустилась";
inline constexpr const char* kNotStartedAfterUpdate = "служба не запустилась после обновления";
inline constexpr const char* kNoCore =
    "не найдена программа sk-core: её нет рядом с приложением, и SK_CORE_BIN не задана";

// The core of the build tree this program was built in, in a development build; none otherwise.
std::optional<QString> buildTreeCore();

struct RunOutput {
  int code = 0;
  QString out;
  QString err;
};

// Callbacks run only while their context lives; the launcher must outlive the contexts it is given.
class ServiceLauncher {
 public:
  struct Options {
    int pollIntervalMs = 200;
    int pollCount = 50;
    int replyTimeoutMs = IpcClient::kReplyTimeoutMs;
    // Taken when neither SK_CORE_BIN nor a core beside the application is there.
    std::optional<QString> developmentCore = buildTreeCore();
  };

  explicit ServiceLauncher(Instance instance) : ServiceLauncher(std::move(instance), Options()) {}
  ServiceLauncher(Instance instance, Options options);

  // The core's executable, first match wins: $SK_CORE_BIN when set and not empty (it must name an
  // executable file), "sk-core" beside this program, the options' development core. Never a name
  // looked up in the search path or the working directory: whatever sk-core lies first there would
  // be installed as the user's service. None of them: kind Process with kNoCore.
  Result<QString> coreBinary() const;

  // Completes once the core answers "ping" (and, with a version expected, a core that answered
  // at once reports it or is reinstalled). Fails with kind Ipc when it does not come up, or Process
  // when the executable cannot be started.
  void ensureRunning(const QString& expectVersion, QObject* context,
                     std::function<void(Result<Done>)> done);
  // The exit code of a program whose outputs are discarded.
  void runUntilExit(const QString& program, const QStringList& args, QObject* context,
                    std::function<void(Result<int>)> done);
  // The core with "--instance", the id, then args: exit code and both outputs as UTF-8.
  void run(const QStringList& args, QObject* context, std::function<void(Result<RunOutput>)> done);
  // The same command line; the exit code only.
  void control(const QStringList& args, QObject* context, std::function<void(Result<int>)> done);

 private:
  QStringList coreArgs(const QStringList& args) const;
  void install(QObject* context, std::function<void(Result<int>)> done);
  void poll(int left, const QString& failure, QObject* context,
            std::function<void(Result<Done>)> done);

  Instance instance_;
  Options options_;
  IpcClient ipc_;
};

}  // namespace app
