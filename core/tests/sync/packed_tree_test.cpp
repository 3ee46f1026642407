#include "sync/detail/packed_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sk::sync::detail {
namespace {

constexpr char kRoot[] = "root-1";
constexpr char kDigest[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

models::Node node(std::string id, std::string name, std::optional<std::string> parent,
                  models::NodeKind type = models::NodeKind::file) {
  models::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.parent_id = std::move(parent);
  n.type = type;
  return n;
}

// The fields a cycle reads of a node; packing keeps exactly these.
models::Node kept_part(const models::Node& n) {
  models::Node out;
  out.id = n.id;
  out.type = n.type;
  out.name = n.name;
  out.parent_id = n.parent_id;
  out.etag = n.etag;
  out.size = n.size;
  out.modified_at = n.modified_at;
  out.version_id = n.version_id;
  out.sha256 = n.sha256;
  out.can = n.can;
  if (n.shortcut) out.shortcut = nlohmann::json::object();
  return out;
}

TEST(PackedTree, GivesBackTheKeptFieldsOfEveryNode) {
  RemoteTree tree;
  tree["a"] = node("f-a", "a", kRoot, models::NodeKind::folder);
  // Sorts between "a" and what "a" holds.
  tree["a-b"] = node("f-ab", "a-b", kRoot);
  tree["a-b"].sha256 = "ABCDEF";  // not a lower-case digest: kept as written
  auto& file = tree["a/документ.txt"] = node("n-1", "документ.txt", "f-a");
  file.etag = "\"e1\"";
  file.size = 0;
  file.modified_at = Timestamp{1'700'000'000, 123'456'789};
  file.version_id = "v-7";
  file.sha256 = kDigest;
  file.mime = "text/plain";
  file.owner = "alice";
  file.can.download = true;
  file.can.create_shortcut = true;
  file.tags.push_back({{"id", "t1"}});
  auto& old = tree["a/старый"] = node("n-2", "старый", "f-a");
  old.modified_at = Timestamp{-86'400, 0};
  old.sha256 = std::string(kDigest).substr(0, 63) + "G";
  old.size = 5'000'000'000ull;
  // A name the server gave other than the path's, and parents other than the folder above.
  tree["a/z"] = node("n-3", "Z", "f-elsewhere");
  tree["b/c"] = node("n-4", "c", "f-b");  // its folder is not in the tree
  tree["d"] = node("n-5", "d", std::nullopt);
  tree["e"] = node("n-6", "e", "f-a");
  tree["f"] = node("n-7", "f", kRoot);
  tree["f"].shortcut = nlohmann::json{{"target_id", "n-1"}, {"target_type", "file"}};

  RemoteTree expected;
  for (const auto& [rel, n] : tree) expected.emplace(rel, kept_part(n));

  const auto packed = PackedTree::pack(tree, kRoot);
  EXPECT_EQ(packed.size(), tree.size());
  EXPECT_EQ(packed.unpack(kRoot), expected);
}

}  // namespace
}  // namespace sk::sync::detail
