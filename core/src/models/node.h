#pragma once

// The server's record of a file or folder, with the user's rights on it and its labels, and the
// answer form in which control commands hand nodes to other processes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "base/time.h"
#include "models/answer.h"
#include "models/page.h"

namespace sk::models {

enum class NodeKind { file, folder };

// The signed-in user's rights on a node or a storage; every right not named is false.
struct Capabilities {
  bool read = false;
  bool download = false;
  bool write = false;
  bool create_children = false;
  bool rename = false;
  bool move = false;
  bool remove = false;  // "delete"
  bool share = false;
  bool public_link = false;
  bool offline = false;
  bool create_shortcut = false;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Label {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> color;

  friend bool operator==(const Label&, const Label&) = default;
};

// Fields in declared order, which is also their place in the array form. The server's values that
// the core does not look into (shortcut, team, people, tags, marking) are held as received.
struct Node {
  std::string id;
  NodeKind type = NodeKind::file;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> storage_id;
  std::string etag;
  std::optional<std::uint64_t> size;
  std::optional<Timestamp> modified_at;
  std::optional<Timestamp> created_at;
  std::optional<std::string> version_id;
  std::optional<std::string> sha256;
  std::optional<std::string> crc32;
  std::optional<std::string> mime;
  std::optional<std::string> owner;
  std::optional<std::string> locked_by;
  std::vector<Label> labels;
  Capabilities can;
  std::optional<std::string> web_url;
  std::optional<bool> favorite;
  std::optional<nlohmann::json> shortcut;  // consumers read "target_id"
  std::optional<std::vector<nlohmann::json>> recipients;
  std::optional<std::vector<nlohmann::json>> public_links;
  std::optional<nlohmann::json> team;
  std::optional<std::uint64_t> children_count;
  std::optional<std::string> path;
  std::optional<std::string> owner_name;
  std::optional<std::uint64_t> versions_count;
  std::optional<nlohmann::json> created_by;   // consumers read "name"
  std::optional<nlohmann::json> modified_by;  // consumers read "name"
  std::vector<nlohmann::json> tags;           // consumers read "id", "name" and "color"
  std::optional<nlohmann::json> grif;         // consumers read "code" or "name", and "color"
  std::optional<std::uint64_t> comments_count;
  std::optional<std::uint64_t> views_count;

  friend bool operator==(const Node&, const Node&) = default;
};

// A node with the server's object it was read from, for the answer that passes on every key the
// server sent, also those the record does not declare ("colleague_url" and the like).
struct SentNode {
  Node node;
  nlohmann::json sent;
};

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::NodeKind> {
  static constexpr std::array<std::string_view, 2> words{"file", "folder"};
};
template <>
struct RecordTraits<models::Capabilities> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Label> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Node> {
  static const RecordDesc& desc();
};

}  // namespace sk::json

namespace sk::ipc_json {

// Every answer maker that takes a record by value takes it over: pass it with std::move to spare
// the copies of its texts.
Answer capabilities(const models::Capabilities& c);
Answer label(models::Label l);
// Eighteen keys always; the other fifteen only when the node holds them ("tags" when not empty).
Answer node(models::Node n);
// The node's answer with every key of the server's object that the record does not declare, as
// received; the declared keys stay as the record read them.
Answer node(models::SentNode s);
Answer node_list(std::vector<models::Node> nodes);
// The same list written straight as compact text, with no answer value in between: the bytes of
// json::dump(node_list(nodes)).
std::string node_list_text(std::vector<models::Node> nodes);

// That text written a batch of nodes at a time (a listing's pages as they come): the bytes of
// node_list_text of all the batches' nodes in order.
class NodeListText {
 public:
  NodeListText();
  void add(std::vector<models::Node> nodes);
  std::string finish() &&;

 private:
  json::Writer w_;
  bool reserved_ = false;
};
// {"items": [...], "next_cursor": text or null}
Answer page(models::Page<models::Node> p);

}  // namespace sk::ipc_json
