#include "sync/detail/packed_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(PackedTree, GivesBackEveryNode) {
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
  file.can.download = true;
  file.can.create_shortcut = true;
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
  tree["f"].shortcut = true;

  const auto packed = PackedTree::pack(tree, kRoot);
  EXPECT_EQ(packed.size(), tree.size());
  EXPECT_EQ(packed.unpack(kRoot), tree);
}

}  // namespace
}  // namespace sk::sync::detail
