#pragma once

// The system's File Provider domains as the core channel reaches them.

#include <QString>

#include <functional>
#include <optional>

namespace runner {

// Built anew for every core-channel call.
struct FileProviderDomain {
  QString identifier;   // "ru.orlenta.skerry." followed by the instance
  QString displayName;  // the name Finder shows for the location
};

// Every answer comes exactly once, on the main thread; failures are turned into answers, never
// errors.
class FileProviderDomains {
 public:
  virtual ~FileProviderDomains() = default;
  // Logged in: adds the domain; none when it was added, else the system's error text. Otherwise
  // removes it; the folder where the system kept files not yet uploaded, or none.
  virtual void registerDomain(const FileProviderDomain& domain, bool loggedIn,
                              std::function<void(std::optional<QString>)> done) = 0;
  // Tells the system that the domain's working set changed.
  virtual void signal(const FileProviderDomain& domain, std::function<void()> done) = 0;
  // Whether the user has the domain enabled; none when no registered domain has its identifier.
  virtual void enabled(const FileProviderDomain& domain,
                       std::function<void(std::optional<bool>)> done) = 0;
  // Opens the system settings of extensions; whether they opened.
  virtual bool openSettings() = 0;
  // The domain's root folder as the file manager shows it.
  virtual void path(const FileProviderDomain& domain,
                    std::function<void(std::optional<QString>)> done) = 0;
};

}  // namespace runner
