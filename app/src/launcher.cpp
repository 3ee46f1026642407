/*
 * Starts the core as a child process and brings its service up, reporting through callbacks
 * instead of blocking. The one-shot commands all pass through startProcess(), with coreBinary()
 * choosing the executable and coreArgs() putting the instance in front. ensureRunning() builds on
 * both sides: it pings over ipc_, installs the service through control() when needed, then lets
 * poll() ping until the core answers or the tries run out. The pending steps hold a plain pointer
 * to the launcher, so it must still exist when they run.
 */
#include "launcher.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace app {

namespace {

// The isFile() test matters because directories usually carry the execute bit too and would pass
// isExecutable() alone.
bool executableFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

// A finished or failed child process; the object deletes itself.
void startProcess(const QString& program, const QStringList& args, bool keepOutput,
                  QObject* context, std::function<void(Result<RunOutput>)> done) {
  // The process has no parent on purpose of lifetime: owned by the context, it would be killed
  // when the context is destroyed. As it is, the child runs to its end and the guard merely drops
  // the callback.
  auto* process = new QProcess;
  QPointer<QObject> guard(context);
  // Without the redirection QProcess would collect both outputs in memory, though nobody reads
  // them.
  if (!keepOutput) {
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
  }
  // Both signal handlers below share this one function, and one of them calls it, once. It also
  // frees the process, with deleteLater() because it runs inside a signal of that very object.
  auto finish = std::make_shared<std::function<void(Result<RunOutput>)>>(
      [guard, done = std::move(done), process](Result<RunOutput> result) mutable {
        process->deleteLater();
        if (guard) done(std::move(result));
      });
  QObject::connect(process, &QProcess::finished, process,
                   [process, finish, keepOutput](int code, QProcess::ExitStatus status) {
                     // The sum below is 137 whichever signal ended the child, so a caller sees a
                     // non-zero code but cannot tell the signal from it.
                     RunOutput out;
                     // A child ended by a signal has no exit code of its own.
                     out.code = status == QProcess::NormalExit ? code : 128 + 9;
                     if (keepOutput) {
                       out.out = QString::fromUtf8(process->readAllStandardOutput());
                       out.err = QString::fromUtf8(process->readAllStandardError());
                     }
                     (*finish)(out);
                   });
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, finish, program](QProcess::ProcessError error) {
                     // Other errors are left to the finished handler: a crash, for instance, is
                     // signalled here and then as finished, and answering both would run done
                     // twice. After FailedToStart no finished signal comes, so this is the one
                     // place to report it.
                     if (error != QProcess::FailedToStart) return;
                     (*finish)(Failure::of(Failure::Kind::Process, program + QStringLiteral(": ") +
                                                                       process->errorString()));
                   });
  // Comes after both connections, so a failure signalled from within start() still finds its
  // handler.
  process->start(program, args);
}

}  // namespace

// Members are initialised in the order of their declaration, so instance_ is copied before the
// parameter is moved into ipc_. Declaring ipc_ ahead of instance_ would leave instance_ copied
// from a moved-from object.
ServiceLauncher::ServiceLauncher(Instance instance, Options options)
    : instance_(instance), options_(options), ipc_(std::move(instance), options.replyTimeoutMs) {}

std::optional<QString> buildTreeCore() {
#ifdef SK_BUILD_TREE_CORE
  return QStringLiteral(SK_BUILD_TREE_CORE);
#else
  return std::nullopt;
#endif
}

Result<QString> ServiceLauncher::coreBinary() const {
  const QString configured = qEnvironmentVariable("SK_CORE_BIN");
  if (!configured.isEmpty()) {
    // A configured path that is unusable ends the search: even with a good core beside the
    // application the result is a failure, not a silent switch to another executable.
    if (!executableFile(configured))
      return Failure::of(
          Failure::Kind::Process,
          QStringLiteral("SK_CORE_BIN не указывает на исполняемый файл: ") + configured);
    return configured;
  }
  // applicationDirPath() needs an application object. Without one it gives an empty string, and
  // the path tried would be "/sk-core" at the root.
  if (QCoreApplication::instance() != nullptr) {
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/sk-core");
    if (executableFile(beside)) return beside;
  }
  if (options_.developmentCore && executableFile(*options_.developmentCore))
    return *options_.developmentCore;
  return Failure::of(Failure::Kind::Process, QString::fromUtf8(kNoCore));
}

// The instance option goes before the command: {"service", "install"} becomes --instance, the id,
// service, install.
QStringList ServiceLauncher::coreArgs(const QStringList& args) const {
  return QStringList{QStringLiteral("--instance"), instance_.id()} + args;
}

void ServiceLauncher::runUntilExit(const QString& program, const QStringList& args,
                                   QObject* context, std::function<void(Result<int>)> done) {
  startProcess(program, args, false, context,
               [done = std::move(done)](const Result<RunOutput>& ran) {
                 // A non-zero exit code is still a successful Result; a failure here means that
                 // the program did not start.
                 done(ran ? Result<int>(ran->code) : Result<int>(ran.failure()));
               });
}

void ServiceLauncher::run(const QStringList& args, QObject* context,
                          std::function<void(Result<RunOutput>)> done) {
  const auto binary = coreBinary();
  if (!binary) {
    // Even this early failure arrives through the event loop, so done does not run before run()
    // has returned, and it is dropped if the context goes first.
    QTimer::singleShot(0, context,
                       [done = std::move(done), failure = binary.failure()] { done(failure); });
    return;
  }
  startProcess(*binary, coreArgs(args), true, context, std::move(done));
}

void ServiceLauncher::control(const QStringList& args, QObject* context,
                              std::function<void(Result<int>)> done) {
  const auto binary = coreBinary();
  if (!binary) {
    QTimer::singleShot(0, context,
                       [done = std::move(done), failure = binary.failure()] { done(failure); });
    return;
  }
  runUntilExit(*binary, coreArgs(args), context, std::move(done));
}

void ServiceLauncher::install(QObject* context, std::function<void(Result<int>)> done) {
  control({QStringLiteral("service"), QStringLiteral("install")}, context, std::move(done));
}

// Each round waits, then pings, and passes done on to the next with one try fewer. With the
// default options that is 50 waits of 200 ms, 10 seconds plus the time of the pings. The count
// must not start below zero, since the end is tested as exactly 0.
void ServiceLauncher::poll(int left, const QString& failure, QObject* context,
                           std::function<void(Result<Done>)> done) {
  if (left == 0) {
    done(Failure::ipc(failure));
    return;
  }
  QTimer::singleShot(options_.pollIntervalMs, context,
                     [this, left, failure, context, done = std::move(done)]() mutable {
                       ipc_.ping(context, [this, left, failure, context,
                                           done = std::move(done)](bool answered) mutable {
                         if (answered)
                           done(Done{});
                         else
                           poll(left - 1, failure, context, std::move(done));
                       });
                     });
}

void ServiceLauncher::ensureRunning(const QString& expectVersion, QObject* context,
                                    std::function<void(Result<Done>)> done) {
  ipc_.ping(context, [this, expectVersion, context, done = std::move(done)](bool answered) mutable {
    if (!answered) {
      // Not answering: install the service; when that fails, start "serve" ourselves.
      install(context, [this, context, done = std::move(done)](Result<int> code) mutable {
        // Two kinds of trouble part here: a core that cannot be found or started ends the whole
        // attempt, while one that ran and returned non-zero leads to starting "serve" directly.
        if (!code) return done(code.failure());
        if (*code != 0) {
          const auto binary = coreBinary();
          if (!binary) return done(binary.failure());
          QProcess serve;
          serve.setProgram(*binary);
          serve.setArguments(coreArgs({QStringLiteral("serve")}));
          // A detached child outlives this object and the application. It would otherwise inherit
          // the application's standard streams, so all three are pointed at the null device.
          serve.setStandardInputFile(QProcess::nullDevice());
          serve.setStandardOutputFile(QProcess::nullDevice());
          serve.setStandardErrorFile(QProcess::nullDevice());
          if (!serve.startDetached())
            return done(Failure::of(Failure::Kind::Process,
                                    *binary + QStringLiteral(": ") + serve.errorString()));
        }
        poll(options_.pollCount, QString::fromUtf8(kNotStarted), context, std::move(done));
      });
      return;
    }
    // With no version expected, any core that answers will do.
    if (expectVersion.isEmpty()) return done(Done{});
    ipc_.call(QStringLiteral("status"), {}, context,
              [this, expectVersion, context, done = std::move(done)](const Reply& status) mutable {
                const QJsonValue version =
                    status ? status->value(QStringLiteral("version")) : QJsonValue();
                const QString text =
                    version.isUndefined() || version.isNull() ? QString() : textForm(version);
                // A failed status call, or a version that is missing or null, gives an empty text
                // and is accepted; a reinstall needs a version that is present and different.
                if (text.isEmpty() || text == expectVersion) return done(Done{});
                // Another version answers: reinstall (a second time when the first fails).
                auto finish = std::make_shared<std::function<void(Result<Done>)>>(std::move(done));
                // Copied into both install callbacks below, which is why done sits behind a shared
                // pointer: whichever branch is reached last calls the same function.
                auto wait = [this, context, finish] {
                  poll(options_.pollCount, QString::fromUtf8(kNotStartedAfterUpdate), context,
                       *finish);
                };
                install(context, [this, context, finish, wait](Result<int> code) {
                  if (!code) return (*finish)(code.failure());
                  if (*code == 0) return wait();
                  install(context, [finish, wait](Result<int> again) {
                    // The repeat's exit code is not examined; a program that cannot start is.
                    if (!again) return (*finish)(again.failure());
                    wait();
                  });
                });
              });
  });
}

}  // namespace app
