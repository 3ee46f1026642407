#include "sync/detail/packed_tree.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "sync/detail/cycle.h"

namespace sk::sync::detail {

namespace {

// What a node carries, one bit each.
enum Flag : std::uint16_t {
  kFolder = 1 << 0,
  kSize = 1 << 1,
  kModified = 1 << 2,
  kVersion = 1 << 3,
  kSha = 1 << 4,
  kShaHex = 1 << 5,     // 64 lower-case hex digits, kept as their 32 bytes
  kOwnName = 1 << 6,    // a name other than the path's last component
  kOwnParent = 1 << 7,  // a parent other than the folder above it in the tree
  kParent = 1 << 8,     // with kOwnParent: a parent id at all
  kShortcut = 1 << 9,   // a shortcut; what it points at is not kept
};

void put_number(std::string& out, std::uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

// The value of each lower-case hex digit; 0xff for every other byte. A table: this runs on the
// 64 digits of every file of every walk.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (int c = '0'; c <= '9'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return values;
}();

// The 32 bytes of a digest written as 64 lower-case hex digits; none when it is written otherwise.
std::optional<std::array<char, 32>> digest_bytes(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<char, 32> bytes{};
  std::uint8_t wrong = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    wrong |= (high | low) & 0xf0;
    bytes[i] = static_cast<char>(high << 4 | (low & 0xf));
  }
  if (wrong != 0) return std::nullopt;
  return bytes;
}

// The parent id a node has when it sits where the tree puts it: its folder's, found among the
// folders met so far (a folder sorts before what it holds), or the pair's at the top. Looked up by
// hash, with no copy of the path: this runs for every node of every walk.
class Placement {
 public:
  explicit Placement(std::string_view root_id) : root_id_(root_id) {}

  void add(std::string_view rel, const RemoteNode& node) {
    if (node.type == models::NodeKind::folder) folders_.insert_or_assign(rel, node.id);
  }
  std::optional<std::string_view> parent(std::string_view rel) const {
    const std::string_view folder = parent_of(rel);
    if (folder.empty()) return root_id_;
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::string_view root_id_;
  std::unordered_map<std::string_view, std::string_view> folders_;  // views into the tree
};

bool same_parent(const std::optional<std::string>& a, const std::optional<std::string_view>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The rights, one bit each in declared order.
std::uint64_t rights_bits(const models::Capabilities& c) {
  const bool rights[] = {c.read,        c.download, c.write,          c.create_children,
                         c.rename,      c.move,     c.remove,         c.share,
                         c.public_link, c.offline,  c.create_shortcut};
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < std::size(rights); ++i)
    if (rights[i]) bits |= std::uint64_t{1} << i;
  return bits;
}

models::Capabilities rights_of(std::uint64_t bits) {
  models::Capabilities c;
  bool* rights[] = {&c.read,        &c.download, &c.write,          &c.create_children,
                    &c.rename,      &c.move,     &c.remove,         &c.share,
                    &c.public_link, &c.offline,  &c.create_shortcut};
  for (std::size_t i = 0; i < std::size(rights); ++i) *rights[i] = (bits >> i & 1) != 0;
  return c;
}

// Reads what put_number and put_text wrote; the buffer is this process's own, so it is whole.
struct Reader {
  std::string_view in;
  std::size_t at = 0;

  std::uint64_t number() {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(in[at++]);
      n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return n;
    }
  }
  std::string_view bytes(std::size_t n) {
    const std::string_view out = in.substr(at, n);
    at += n;
    return out;
  }
  std::string text() { return std::string(bytes(number())); }
};

}  // namespace

PackedTree PackedTree::pack(const RemoteTree& tree, std::string_view root_id) {
  PackedTree out;
  Placement placement(root_id);
  std::string_view previous;
  for (const auto& [rel, node] : tree) {
    // Paths in order share their folders' part with the one before.
    std::size_t shared = 0;
    while (shared < previous.size() && shared < rel.size() && previous[shared] == rel[shared])
      ++shared;
    previous = rel;

    std::uint16_t flags = 0;
    if (node.type == models::NodeKind::folder) flags |= kFolder;
    if (node.size) flags |= kSize;
    if (node.modified_at) flags |= kModified;
    if (node.version_id) flags |= kVersion;
    std::optional<std::array<char, 32>> digest;
    if (node.sha256) {
      digest = digest_bytes(*node.sha256);
      flags |= digest ? kSha | kShaHex : kSha;
    }
    if (node.shortcut) flags |= kShortcut;
    if (node.name != name_of(rel)) flags |= kOwnName;
    if (!same_parent(node.parent_id, placement.parent(rel)))
      flags |= node.parent_id ? kOwnParent | kParent : kOwnParent;
    placement.add(rel, node);

    std::string& b = out.bytes_;
    put_number(b, shared);
    put_text(b, std::string_view(rel).substr(shared));
    put_number(b, flags);
    put_number(b, rights_bits(node.can));
    put_text(b, node.id);
    put_text(b, node.etag);
    if (flags & kSize) put_number(b, *node.size);
    if (flags & kModified) {
      const std::int64_t s = node.modified_at->seconds;
      put_number(b, (static_cast<std::uint64_t>(s) << 1) ^ static_cast<std::uint64_t>(s >> 63));
      put_number(b, node.modified_at->nanos);
    }
    if (flags & kVersion) put_text(b, *node.version_id);
    if (flags & kShaHex) {
      b.append(digest->data(), digest->size());
    } else if (flags & kSha) {
      put_text(b, *node.sha256);
    }
    if (flags & kOwnName) put_text(b, node.name);
    if (flags & kParent) put_text(b, *node.parent_id);
    ++out.count_;
  }
  out.bytes_.shrink_to_fit();
  return out;
}

RemoteTree PackedTree::unpack(std::string_view root_id) const {
  static constexpr char kHex[] = "0123456789abcdef";
  RemoteTree tree;
  Placement placement(root_id);
  Reader r{bytes_};
  std::string rel;
  for (std::size_t i = 0; i < count_; ++i) {
    rel.resize(r.number());
    rel += r.bytes(r.number());
    const auto flags = static_cast<std::uint16_t>(r.number());
    RemoteNode node;
    node.type = flags & kFolder ? models::NodeKind::folder : models::NodeKind::file;
    node.can = rights_of(r.number());
    node.id = r.text();
    node.etag = r.text();
    if (flags & kSize) node.size = r.number();
    if (flags & kModified) {
      const std::uint64_t z = r.number();
      const auto s = static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
      node.modified_at = Timestamp{s, static_cast<std::uint32_t>(r.number())};
    }
    if (flags & kVersion) node.version_id = r.text();
    if (flags & kShaHex) {
      std::string sha;
      for (const char byte : r.bytes(32)) {
        sha.push_back(kHex[static_cast<unsigned char>(byte) >> 4]);
        sha.push_back(kHex[static_cast<unsigned char>(byte) & 0xf]);
      }
      node.sha256 = std::move(sha);
    } else if (flags & kSha) {
      node.sha256 = r.text();
    }
    if (flags & kShortcut) node.shortcut = true;
    node.name = flags & kOwnName ? r.text() : std::string(name_of(rel));
    if (flags & kParent) {
      node.parent_id = r.text();
    } else if (!(flags & kOwnParent)) {
      if (const auto parent = placement.parent(rel)) node.parent_id = std::string(*parent);
    }
    const auto placed = tree.emplace_hint(tree.end(), rel, std::move(node));
    placement.add(placed->first, placed->second);
  }
  return tree;
}

}  // namespace sk::sync::detail
