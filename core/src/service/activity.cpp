/*
 * Keeps a bounded journal of recent events and hands it out as JSON. Both coroutines hold
 * `activity_lock` while they touch the journal; the writer appends at the back and the reader
 * walks from there, so the newest entries come first.
 */
#include "service/service.h"

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace sk::service {

Task<void> Service::record_activity(std::string_view kind, std::string text) {
  auto guard = co_await activity_lock.lock();
  if (!guard) co_return;
  // Dropping the oldest before the append keeps the length within `kActivityLimit`.
  if (activity_journal.size() >= kActivityLimit) activity_journal.pop_front();
  // Stamped under the lock, so the times never go backwards along the journal.
  activity_journal.push_back({time::format_offset(utc_now()), std::string(kind), std::move(text)});
}

Task<nlohmann::json> Service::activity(std::size_t max) {
  auto entries = nlohmann::json::array();
  auto guard = co_await activity_lock.lock();
  if (!guard) co_return entries;
  for (auto it = activity_journal.rbegin(); it != activity_journal.rend() && entries.size() < max;
       ++it)
    entries.push_back({{"at", it->at}, {"kind", it->kind}, {"text", it->text}});
  co_return entries;
}

}  // namespace sk::service
