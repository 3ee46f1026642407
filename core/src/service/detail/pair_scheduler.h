#pragma once

// The scheduler task of one running pair: decides when its sync cycles run and records what they
// did. `Service::start_pair` builds it; tests may give it a change channel of their own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "sync/watcher.h"

namespace sk::sync {
class PairEngine;
}

namespace sk::service {
class Service;
struct PairProgress;
}  // namespace sk::service

namespace sk::service::detail {

struct PairTask {
  std::shared_ptr<Service> service;
  std::string id;
  std::unique_ptr<sync::FolderWatcher> watcher;  // watching ends with the task
  sync::Changes changes;
  std::shared_ptr<sync::PairEngine> engine;
  std::shared_ptr<Notifier> stop;
  std::uint64_t stop_seen = 0;      // the stop count when the pair started
  std::uint64_t shutdown_seen = 0;  // the service's shutdown count then
  std::shared_ptr<Notifier> wake;
  std::shared_ptr<PairProgress> progress;
  // The skipped items the journal has from the last cycle recorded: each is recorded once while
  // it stays skipped.
  std::vector<std::string> journaled_skips{};
};

// Runs the first cycle, then one cycle per local change, wake-up and daily tick, until the
// pair's stop or the service's shutdown. Spawn it with `Service::spawn`.
Task<void> pair_scheduler(PairTask task);

// Gives the pages of a cycle's trees, rows and plan back to the system once it has ended.
Task<void> release_cycle_memory(Service& service);

}  // namespace sk::service::detail
