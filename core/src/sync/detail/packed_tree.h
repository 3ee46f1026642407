#pragma once

// The server tree a pair keeps between cycles, packed: a pair of 10,000 files would otherwise
// hold 10,000 whole server records that nothing reads until the next cycle. Only the fields a
// cycle reads of a node are kept: id, type, name, parent, etag, size, modification time, version,
// SHA-256, the user's rights and whether it is a shortcut.

#include <cstddef>
#include <string>
#include <string_view>

#include "sync/types.h"

namespace sk::sync::detail {

class PackedTree {
 public:
  PackedTree() = default;
  // `root_id` is the pair's server folder: a node whose parent is the folder above it in the tree
  // (or the pair's folder, at the top) keeps no parent id of its own.
  static PackedTree pack(const RemoteTree& tree, std::string_view root_id);
  // The tree again, every node with the kept fields and the others at their defaults.
  RemoteTree unpack(std::string_view root_id) const;
  std::size_t size() const { return count_; }

 private:
  std::string bytes_;
  std::size_t count_ = 0;
};

}  // namespace sk::sync::detail
