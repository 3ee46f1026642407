/*
 * Keeps a drive as a flat map from absolute path to node: no node points to another, and the tree
 * follows from comparing path strings. Folder operations therefore scan the map for matching
 * prefixes. A handle from open works on its own copy of the bytes, and only a flush on a writing
 * handle puts them back into the map. Tests fill the map directly, set the error and size fields
 * to force failures, then read the recorded calls and sizes.
 */
#pragma once

// A file system of paths in a map, below the WebDAV layer in its tests: enough of a drive to show
// what the layer asks of it and what it makes of the answers.

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webdav/dav/fs.h"

namespace sk::webdav::dav::memfs {

struct Node {
  bool dir = false;
  std::string data;
  Timestamp modified;
  std::optional<std::string> etag;
};

// Declared ahead because the handle holds a reference to it; the handle's methods are defined
// below the class, where its members are known.
class MemFs;

class MemFile final : public DavFile {
 public:
  MemFile(MemFs& fs, std::string path, bool writing, std::string data)
      : fs_(fs), path_(std::move(path)), writing_(writing), data_(std::move(data)) {}

  Task<FsResult<SkMeta>> metadata() override;
  Task<FsResult<Ok>> write_bytes(std::string bytes) override;
  Task<FsResult<std::string>> read_bytes(std::size_t count) override;
  Task<FsResult<std::uint64_t>> seek(SeekFrom from, std::int64_t offset) override;
  Task<FsResult<Ok>> flush() override;

 private:
  // Not owned: the file system must outlive every handle it opened, since reads, writes and
  // flushes all record into it.
  MemFs& fs_;
  std::string path_;
  bool writing_;
  std::string data_;
  std::size_t pos_ = 0;
};

class MemFs final : public DavFileSystem {
 public:
  // The root has to exist from the start, or creating anything at the top level would fail its
  // parent check.
  MemFs() { nodes["/"] = folder(); }

  static Node folder() {
    Node n;
    n.dir = true;
    return n;
  }
  // Neither this nor add_file checks the parent or records a call, so a test's setup stays out of
  // the list it later compares.
  void add_dir(const std::string& path) { nodes[path] = folder(); }
  void add_file(const std::string& path, std::string data, Timestamp modified = {},
                std::optional<std::string> etag = std::nullopt) {
    nodes[path] = Node{false, std::move(data), modified, std::move(etag)};
  }
  bool has(const std::string& path) const { return nodes.count(path) != 0; }
  const std::string& data(const std::string& path) const { return nodes.at(path).data; }

  // "/a/b" gives "/a", and "/a" gives "/" rather than an empty string. The root is its own parent.
  static std::string parent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
  }
  // The character after the prefix must be a slash, so "/ab" is not inside "/a". The root already
  // ends in its slash and skips that check. A path is never inside itself.
  static bool inside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) &&
           (folder == "/" || path[folder.size()] == '/');
  }
  static SkMeta meta_of(const Node& n) {
    return SkMeta{n.dir ? 0 : n.data.size(), n.modified, n.dir, n.etag};
  }

  Task<FsResult<std::unique_ptr<DavFile>>> open(std::string path, OpenOptions options) override {
    calls.push_back("open " + path);
    opens.push_back(options);
    const auto it = nodes.find(path);
    // The checks run in order: a missing parent, then a folder in the way, then an existing file
    // under create_new. Nothing enters the map here, so a new file is unseen by lookups until its
    // handle is flushed.
    if (options.write || options.create || options.create_new) {
      const auto p = nodes.find(parent(path));
      if (p == nodes.end() || !p->second.dir) co_return unexpected(FsError::not_found);
      if (it != nodes.end() && it->second.dir) co_return unexpected(FsError::forbidden);
      if (it != nodes.end() && options.create_new) co_return unexpected(FsError::exists);
      co_return std::make_unique<MemFile>(*this, path, true, std::string());
    }
    if (it == nodes.end()) co_return unexpected(FsError::not_found);
    if (it->second.dir) co_return unexpected(FsError::forbidden);
    co_return std::make_unique<MemFile>(*this, path, false, it->second.data);
  }

  Task<FsResult<std::vector<SkEntry>>> read_dir(std::string path) override {
    calls.push_back("read_dir " + path);
    const auto it = nodes.find(path);
    if (it == nodes.end()) co_return unexpected(FsError::not_found);
    if (!it->second.dir) co_return unexpected(FsError::general_failure);
    std::vector<SkEntry> out;
    for (const auto& [p, n] : nodes) {
      // Direct children only: for "/a", the path "/a/b" is listed as "b" while "/a/b/c" is not.
      // The inside check also keeps the root, its own parent, out of its own listing.
      if (inside(p, path) && parent(p) == path)
        out.push_back({p.substr(p.rfind('/') + 1), meta_of(n)});
    }
    co_return out;
  }

  Task<FsResult<SkMeta>> metadata(std::string path) override {
    const auto it = nodes.find(path);
    if (it == nodes.end()) co_return unexpected(FsError::not_found);
    co_return meta_of(it->second);
  }

  Task<FsResult<Ok>> create_dir(std::string path) override {
    calls.push_back("create_dir " + path);
    if (nodes.count(path)) co_return unexpected(FsError::exists);
    const auto p = nodes.find(parent(path));
    if (p == nodes.end() || !p->second.dir) co_return unexpected(FsError::not_found);
    nodes[path] = folder();
    co_return Ok{};
  }

  Task<FsResult<Ok>> remove(std::string path) override {
    calls.push_back("remove " + path);
    if (!nodes.count(path)) co_return unexpected(FsError::not_found);
    // Takes the whole subtree with the folder, as entries left behind would have no parent.
    std::erase_if(nodes,
                  [&](const auto& kv) { return kv.first == path || inside(kv.first, path); });
    co_return Ok{};
  }

  Task<FsResult<Ok>> rename(std::string from, std::string to) override {
    calls.push_back("rename " + from + " " + to);
    if (!nodes.count(from)) co_return unexpected(FsError::not_found);
    if (nodes.count(to)) co_return unexpected(FsError::exists);
    if (!nodes.count(parent(to))) co_return unexpected(FsError::not_found);
    // Renamed nodes wait in a second map, because a new key put into the map during the loop could
    // be met again by it. From "/a" to "/b", "/a/x" keeps its tail "/x" and becomes "/b/x".
    std::map<std::string, Node> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (it->first == from || inside(it->first, from)) {
        moved[to + it->first.substr(from.size())] = std::move(it->second);
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    nodes.merge(moved);
    co_return Ok{};
  }

  Task<FsResult<Ok>> copy(std::string from, std::string to) override {
    calls.push_back("copy " + from + " " + to);
    // A forced error comes before the lookups, so it is returned whatever the paths are, with the
    // call already recorded.
    if (copy_error) co_return unexpected(*copy_error);
    const auto it = nodes.find(from);
    if (it == nodes.end()) co_return unexpected(FsError::not_found);
    if (nodes.count(to)) co_return unexpected(FsError::exists);
    if (!nodes.count(parent(to))) co_return unexpected(FsError::not_found);
    nodes[to] = it->second;
    co_return Ok{};
  }

  Task<FsResult<Quota>> quota() override {
    calls.push_back("quota");
    co_return quota_value;
  }

  std::map<std::string, Node> nodes;
  std::vector<std::string> calls;  // every operation but metadata, in order
  std::vector<OpenOptions> opens;
  std::vector<std::size_t> read_sizes;   // the counts asked of read_bytes
  std::vector<std::size_t> write_sizes;  // the sizes handed to write_bytes
  std::optional<FsError> flush_error;
  std::optional<FsError> copy_error;
  // Reads end this many bytes early: a file shorter than its handle says.
  std::size_t short_by = 0;
  Quota quota_value{100, 1000};
};

inline Task<FsResult<SkMeta>> MemFile::metadata() {
  // Answers from the map, not from the handle's buffer: bytes written but not flushed are not
  // counted, and a path not yet stored gives a default SkMeta instead of an error.
  SkMeta meta = fs_.nodes.count(path_) ? MemFs::meta_of(fs_.nodes.at(path_)) : SkMeta{};
  co_return meta;
}

inline Task<FsResult<Ok>> MemFile::write_bytes(std::string bytes) {
  fs_.write_sizes.push_back(bytes.size());
  data_ += bytes;
  co_return Ok{};
}

inline Task<FsResult<std::string>> MemFile::read_bytes(std::size_t count) {
  fs_.read_sizes.push_back(count);
  // With 10 bytes and short_by 3, end is 7; a read of 4 at position 5 gives 2 bytes, and the next
  // gives an empty string. The min calls keep the unsigned subtractions from wrapping and substr
  // from throwing when a seek went past the end.
  const std::size_t end = data_.size() - std::min(fs_.short_by, data_.size());
  const std::size_t n = std::min(count, end - std::min(pos_, end));
  std::string out = data_.substr(std::min(pos_, end), n);
  pos_ += n;
  co_return out;
}

inline Task<FsResult<std::uint64_t>> MemFile::seek(SeekFrom from, std::int64_t offset) {
  const std::int64_t base = from == SeekFrom::start ? 0
                            : from == SeekFrom::end ? static_cast<std::int64_t>(data_.size())
                                                    : static_cast<std::int64_t>(pos_);
  // Only a negative result is refused. The end base is the full size, without short_by, so the
  // handle still claims the bytes its reads will not give.
  if (base + offset < 0) co_return unexpected(FsError::general_failure);
  pos_ = static_cast<std::size_t>(base + offset);
  co_return pos_;
}

inline Task<FsResult<Ok>> MemFile::flush() {
  fs_.calls.push_back("flush " + path_);
  // A forced failure leaves the map as it was, though the call is recorded. Otherwise the node is
  // replaced whole, which resets its time and drops its etag.
  if (fs_.flush_error) co_return unexpected(*fs_.flush_error);
  if (writing_) fs_.nodes[path_] = Node{false, data_, {}, std::nullopt};
  co_return Ok{};
}

}  // namespace sk::webdav::dav::memfs
