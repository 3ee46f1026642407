#pragma once

// The domains of this system's File Provider stand-in: its registry in a folder of the user's
// Library, which `sk-fp-driver` reads when it plays the system. The registry's calls block on the
// disk, so they run on the system's queue and answer back on the thread that made this object.

#include <QObject>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "file_provider.h"
#include "fp_manager.h"
#include "result.h"

namespace runner {

class StandInFileProvider final : public FileProviderDomains {
 public:
  // The user's registry: "~/Library/Application Support/FileProvider".
  static app::Result<std::filesystem::path> userRegistry();

  explicit StandInFileProvider(std::filesystem::path registry);
  // Waits for the calls still on the queue; their answers are dropped.
  ~StandInFileProvider() override;
  StandInFileProvider(const StandInFileProvider&) = delete;
  StandInFileProvider& operator=(const StandInFileProvider&) = delete;

  void registerDomain(const FileProviderDomain& domain, bool loggedIn,
                      std::function<void(std::optional<QString>)> done) override;
  void signal(const FileProviderDomain& domain, std::function<void()> done) override;
  void enabled(const FileProviderDomain& domain,
               std::function<void(std::optional<bool>)> done) override;
  bool openSettings() override;
  void path(const FileProviderDomain& domain,
            std::function<void(std::optional<QString>)> done) override;

 private:
  // Runs work on the system's queue; the answer it returns runs here later.
  void onQueue(std::function<std::function<void()>()> work);
  // Posts the answer to run here later.
  void later(std::function<void()> answer);

  fp::FileProviderManager system_;
  QObject home_;  // where the answers run
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace runner
