#pragma once

// The server's change feed: one page of changes with the cursor to continue from, and the answer
// form of the "changes" command.

#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/time.h"
#include "models/answer.h"
#include "models/node.h"

namespace sk::models {

// Words outside the list read as `unknown`; the word itself is not kept.
enum class ChangeOp {
  created,
  updated,
  renamed,
  moved,
  deleted,
  restored,
  permissions_changed,
  access_revoked,
  policy_changed,
  wipe,
  unknown,
};

struct Change {
  std::string cursor;
  ChangeOp op = ChangeOp::unknown;
  std::optional<Node> node;
  std::optional<std::string> node_id;
  std::optional<std::string> old_parent_id;
  std::optional<Timestamp> at;

  friend bool operator==(const Change&, const Change&) = default;
};

struct ChangesPage {
  std::vector<Change> changes;  // also read from "items"
  std::string cursor;
  bool reset = false;            // the server did not continue from the cursor sent
  std::optional<bool> has_more;  // none when the server did not say

  friend bool operator==(const ChangesPage&, const ChangesPage&) = default;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::ChangeOp> {
  static constexpr std::array<std::string_view, 11> words{"created",
                                                          "updated",
                                                          "renamed",
                                                          "moved",
                                                          "deleted",
                                                          "restored",
                                                          "permissions_changed",
                                                          "access_revoked",
                                                          "policy_changed",
                                                          "wipe",
                                                          "unknown"};
  static constexpr models::ChangeOp catch_all = models::ChangeOp::unknown;
};
template <>
struct RecordTraits<models::Change> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::ChangesPage> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// Six keys always, null for what the change does not hold.
Answer change(models::Change c);
// The result of "changes": {"changes", "cursor", "has_more" (null when unknown), "reset"}.
Answer changes_page(models::ChangesPage p);

}  // namespace sk::ipc_json
