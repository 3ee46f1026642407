/*
 * Carries the domain calls to the fp system and brings the answers back to the thread of home_.
 * Work runs on the fp queue and returns a closure holding the answer, which onQueue() passes to
 * later() for the event loop. signal() and path() answer at once, within the call, when the domain
 * has no manager. running_, under mu_, counts the queued work that still uses this object, and the
 * destructor waits for it to reach zero.
 */
#include "file_provider_stand_in.h"

#include <QFileInfo>

#include <string>
#include <string_view>

#include "fp_system.h"
#include "servers.h"
#include "sk_shared.h"

namespace runner {

namespace {

constexpr char kNotAdded[] = "File Provider: домен не добавлен: ";
constexpr char kNotRemoved[] = "File Provider: домен не снят: ";
constexpr char kNoFolder[] = "File Provider: папка диска не известна: ";
constexpr char kBadInstance[] = "имя экземпляра «%1» недопустимо для домена File Provider";

fp::Domain systemDomain(const FileProviderDomain& domain) {
  return {domain.identifier.toStdString(), domain.displayName.toStdString()};
}

QString text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}

void log(const char* line, const std::string& description) {
  fp::systemLog(line + description);
}

// The extension serves the instance "default" for a domain whose instance name it cannot use:
// such a domain would show default's files under another instance's title.
std::optional<QString> refusal(const FileProviderDomain& domain) {
  const std::string identifier = domain.identifier.toStdString();
  // The identifier has to be at least as long as the prefix, since substr throws beyond the end.
  const std::string instance = identifier.substr(std::string_view(skfp::kDomainPrefix).size());
  // An unusable name comes back as "default", differs from the one asked for and is refused; the
  // real "default" compares equal and passes.
  if (skfp::SkShared::instance(identifier) == instance) return std::nullopt;
  return QString::fromUtf8(kBadInstance).arg(text(instance));
}

}  // namespace

// The registry lies beside the support folder, not in it: for /x/Support it is /x/FileProvider.
app::Result<std::filesystem::path> StandInFileProvider::userRegistry() {
  const auto support = app::supportFolder();
  if (!support) return support.failure();
  return std::filesystem::path(
      (QFileInfo(*support).path() + QStringLiteral("/FileProvider")).toStdString());
}

StandInFileProvider::StandInFileProvider(std::filesystem::path registry)
    : system_(std::move(registry)) {}

// Queued work holds a bare pointer to this object, so the members have to stay until the last
// piece has finished.
StandInFileProvider::~StandInFileProvider() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void StandInFileProvider::later(std::function<void()> answer) {
  // The queued connection defers the answer even when the caller is already on home_'s thread, so
  // `done` does not run inside the call that asked.
  QMetaObject::invokeMethod(&home_, std::move(answer), Qt::QueuedConnection);
}

void StandInFileProvider::onQueue(std::function<std::function<void()>()> work) {
  {
    std::lock_guard lock(mu_);
    // Counted before the work is queued; counting inside it would let the destructor see zero
    // while work is still waiting.
    ++running_;
  }
  fp::userInitiatedQueue().async([this, work = std::move(work)] {
    // The answer is posted before the count drops, while home_ is sure to exist.
    later(work());
    std::lock_guard lock(mu_);
    --running_;
    // Notified under the lock, so the destructor cannot leave its wait and destroy idle_ during
    // this call.
    idle_.notify_all();
  });
}

void StandInFileProvider::registerDomain(const FileProviderDomain& domain, bool loggedIn,
                                         std::function<void(std::optional<QString>)> done) {
  // Converted to a value here because the work runs after the call has returned, when the caller's
  // domain may be gone.
  const fp::Domain wanted = systemDomain(domain);
  // Removal comes before the check of the instance name, so a domain with an unusable name can
  // still be removed.
  if (!loggedIn) {
    return onQueue([this, wanted, done = std::move(done)]() -> std::function<void()> {
      const auto removed = system_.remove(wanted);
      // The error goes to the log only; `done` hears of the kept folder or of none.
      if (removed.error) log(kNotRemoved, removed.error->description);
      std::optional<QString> kept;
      if (removed.value) kept = text(removed.value->native());
      return [done, kept] { done(kept); };
    });
  }
  if (const auto refused = refusal(domain)) {
    log(kNotAdded, refused->toStdString());
    return later([done = std::move(done), refused] { done(refused); });
  }
  onQueue([this, wanted, done = std::move(done)]() -> std::function<void()> {
    const auto failed = system_.add(wanted);
    if (failed) log(kNotAdded, failed->description);
    // Whether or not adding failed, a domain that is there lists its root afresh.
    if (const auto manager = system_.forDomain(wanted))
      manager->signalEnumerator(fp::kRootContainer);
    // Only the result of adding is reported; the signal to the root has no influence on the
    // answer.
    std::optional<QString> error;
    if (failed) error = text(failed->description);
    return [done, error] { done(error); };
  });
}

void StandInFileProvider::signal(const FileProviderDomain& domain, std::function<void()> done) {
  // The lookup runs on the caller's thread; only the signal itself goes to the queue.
  const auto manager = system_.forDomain(systemDomain(domain));
  if (!manager) return done();
  onQueue([manager = *manager, done = std::move(done)]() -> std::function<void()> {
    // Nobody hears of a failed signal: the next change signals again.
    manager.signalEnumerator(fp::kWorkingSet);
    return done;
  });
}

void StandInFileProvider::enabled(const FileProviderDomain& domain,
                                  std::function<void(std::optional<bool>)> done) {
  onQueue([this, identifier = domain.identifier.toStdString(),
           done = std::move(done)]() -> std::function<void()> {
    // A listing that failed counts as an empty one.
    const auto listed = system_.domains();
    // Stays empty when no identifier matches, which keeps an unregistered domain apart from one
    // the user has switched off.
    std::optional<bool> on;
    for (const auto& d : listed.value.value_or(std::vector<fp::Domain>{}))
      if (d.identifier == identifier) {
        on = d.userEnabled;
        break;
      }
    return [done, on] { done(on); };
  });
}

// The stand-in has no settings pane: the user's switch of a domain is the driver's to play.
bool StandInFileProvider::openSettings() {
  return false;
}

void StandInFileProvider::path(const FileProviderDomain& domain,
                               std::function<void(std::optional<QString>)> done) {
  const auto manager = system_.forDomain(systemDomain(domain));
  if (!manager) return done(std::nullopt);
  onQueue([manager = *manager, done = std::move(done)]() -> std::function<void()> {
    // A failure is logged and reaches the caller as no folder, the same answer as for an unknown
    // domain.
    const auto visible = manager.userVisibleURL(fp::kRootContainer);
    if (visible.error) log(kNoFolder, visible.error->description);
    std::optional<QString> folder;
    if (visible.value) folder = text(visible.value->native());
    return [done, folder] { done(folder); };
  });
}

}  // namespace runner
