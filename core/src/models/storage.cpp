/*
 * Describes storages and their quotas for reading from JSON, and turns them into the answers
 * handed to clients. A list goes through storage_list, which calls storage for each element, and
 * that in turn calls quota and capabilities for the nested parts.
 */
#include "models/storage.h"

#include <utility>

namespace sk::json {

using models::Quota;
using models::Storage;

const RecordDesc& RecordTraits<Quota>::desc() {
  static const RecordDesc d{"Quota",
                            {
                                defaulted<&Quota::used>("used"),
                                defaulted<&Quota::limit>("limit"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<Storage>::desc() {
  static const RecordDesc d{"Storage",
                            {
                                required<&Storage::id>("id"),
                                required<&Storage::kind>("kind"),
                                required<&Storage::title>("title"),
                                required<&Storage::root_id>("root_id"),
                                defaulted<&Storage::quota>("quota"),
                                defaulted<&Storage::can>("can"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

// A quota with 10 bytes used and no known limit becomes "used" 10 and "limit" null, which keeps an
// unknown limit apart from a limit of 0.
Answer quota(const models::Quota& q) {
  Answer a = Answer::object();
  a["used"] = count(q.used);
  a["limit"] = count(q.limit);
  return a;
}

Answer storage(models::Storage s) {
  Answer a = Answer::object();
  a["id"] = std::move(s.id);
  // A kind that was read as the catch-all goes out as "unknown"; the server's own word is not
  // kept.
  a["kind"] = json::word_of(s.kind);
  a["title"] = std::move(s.title);
  a["root_id"] = std::move(s.root_id);
  a["quota"] = s.quota ? quota(*s.quota) : Answer(nullptr);
  a["can"] = s.can ? capabilities(*s.can) : Answer(nullptr);
  return a;
}

Answer storage_list(std::vector<models::Storage> storages) {
  // The callback takes each element by reference and moves out of it, which is fine because
  // storage_list owns its vector.
  return list(storages, [](models::Storage& s) { return storage(std::move(s)); });
}

}  // namespace sk::ipc_json
