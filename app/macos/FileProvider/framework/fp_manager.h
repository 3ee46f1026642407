#pragma once

// Domains and their managers: the system's set of registered domains, kept in one registry file
// (0600, rewritten whole through ".part") in a folder given at construction, and per domain its
// folders and the signals of its enumerators, which go to the test driver's socket when it runs.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fp_types.h"

namespace fp {

struct Domain {
  std::string identifier;
  std::string displayName;
  bool userEnabled = true;  // the user's switch in the system settings
  friend bool operator==(const Domain&, const Domain&) = default;
};

// A value or the error that stands in its place.
template <class T>
struct Answer {
  std::optional<T> value;
  std::optional<Error> error;
};

// A signal as the driver receives it.
struct Signal {
  std::string domain;
  ItemIdentifier container;
};

class DomainManager;

class FileProviderManager {
 public:
  explicit FileProviderManager(std::filesystem::path folder);

  // Registers the domain, or renames it when it is there already.
  std::optional<Error> add(const Domain& domain);
  // Unregisters the domain, keeping its files that were not uploaded: the folder they were moved
  // to, none when there were none.
  Answer<std::filesystem::path> remove(const Domain& domain);
  Answer<std::vector<Domain>> domains() const;
  // None when the domain is not registered.
  std::optional<DomainManager> forDomain(const Domain& domain) const;
  // The user turns the domain on or off in the system settings.
  std::optional<Error> setUserEnabled(const std::string& identifier, bool enabled);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path driverSocket() const { return folder_ / "driver.sock"; }
  // The folder of one domain's own files, whatever characters its identifier holds.
  std::filesystem::path domainFolder(const std::string& identifier) const;

 private:
  Answer<std::vector<Domain>> read() const;
  std::optional<Error> write(const std::vector<Domain>& domains) const;

  std::filesystem::path folder_;
  mutable std::mutex mu_;
};

class DomainManager {
 public:
  DomainManager(const FileProviderManager& system, Domain domain);

  // Tells the system that the container's content changed.
  std::optional<Error> signalEnumerator(const ItemIdentifier& container) const;
  // Where the user sees the item; the root container's folder only.
  Answer<std::filesystem::path> userVisibleURL(const ItemIdentifier& item) const;
  // A folder of the domain for the extension's temporary files, created when missing.
  Answer<std::filesystem::path> temporaryDirectory() const;

  const Domain& domain() const { return domain_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path driver_;
  Domain domain_;
};

// The driver's end of the signals: bound while it lives (a stale socket is replaced).
class SignalListener {
 public:
  explicit SignalListener(const std::filesystem::path& socket);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  // The next signal; none when none came in time.
  std::optional<Signal> wait(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace fp
