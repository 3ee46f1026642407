#pragma once

// A storage as the server lists it (the user's own space, items shared with the user, team and
// external spaces), its quota, and the answer form in which "list_remote" hands storages out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "models/answer.h"
#include "models/node.h"

namespace sk::models {

// Any word the server adds later, and any other letter case, reads as `unknown`.
enum class StorageKind { personal, shared_with_me, team, external, unknown };

struct Quota {
  std::optional<std::uint64_t> used;   // bytes
  std::optional<std::uint64_t> limit;  // bytes; none when no limit is known

  friend bool operator==(const Quota&, const Quota&) = default;
};

struct Storage {
  std::string id;
  StorageKind kind = StorageKind::unknown;
  std::string title;
  std::string root_id;
  std::optional<Quota> quota;
  std::optional<Capabilities> can;

  friend bool operator==(const Storage&, const Storage&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::StorageKind> {
  static constexpr std::array<std::string_view, 5> words{"personal", "shared_with_me", "team",
                                                         "external", "unknown"};
  static constexpr models::StorageKind catch_all = models::StorageKind::unknown;
};
template <>
struct RecordTraits<models::Quota> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Storage> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// {"limit", "used"}, each a number or null.
Answer quota(const models::Quota& q);
// All six keys always; "quota" and "can" null when the storage has none.
Answer storage(models::Storage s);
Answer storage_list(std::vector<models::Storage> storages);

}  // namespace sk::ipc_json
