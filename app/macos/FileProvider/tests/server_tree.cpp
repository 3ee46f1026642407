/*
 * Copies the fake server's items below a folder into the driver's entries and orders them by path,
 * so that two trees can be compared element by element.
 */
#include "server_tree.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace fpdriver::test {

std::vector<Entry> server_tree(const sk::fake::FakeServer& server, const std::string& root) {
  std::vector<Entry> tree;
  for (const auto& item : server.tree(root)) {
    Entry e;
    e.path = item.path;
    e.id = item.id;
    e.folder = item.folder;
    // Folders keep the entry's default size.
    if (!item.folder) e.size = static_cast<std::int64_t>(item.size);
    e.etag = item.etag;
    tree.push_back(std::move(e));
  }
  std::sort(tree.begin(), tree.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return tree;
}

}  // namespace fpdriver::test
