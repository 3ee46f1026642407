/*
 * Turns the core's JSON replies into File Provider items, change sets and errors. A reply passes
 * from callCore through type-checked readers into an SkNode, and a FileProviderItem presents that
 * node to the system with the help of the root's node id. SkStore picks one storage and one root
 * the first time they are needed, so callers need no separate setup call. That choice then stays
 * fixed for the life of the store, while a failed attempt keeps nothing and the next call tries
 * again. Failures travel as return values until providerError translates them for the system.
 */
#include "file_provider_item.h"

#include <cmath>
#include <limits>
#include <map>

namespace skfp {

namespace {

// One static object lives until the process exits, so a reference to it can stand in wherever a
// reply or node has no object to refer to.
const nlohmann::json& empty_object() {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

// A missing key or a value such as 1 or "true" matches neither wanted value, so asking for false
// is not the opposite of asking for true.
bool flag_is(const nlohmann::json& map, const char* key, bool wanted) {
  const auto found = map.find(key);
  return found != map.end() && found->is_boolean() && found->get<bool>() == wanted;
}

// A missing key, a non-string value and a non-object all give none; an empty string still counts
// as a value.
std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Accepts ASCII digits alone, with no sign or space. After a false return `out` may hold a partial
// number: "2x" read as two digits leaves 2.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to land in the
  // right 400-year era.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: March 0, April (153 + 2) / 5 =
  // 31, May (306 + 2) / 5 = 61.
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For 1970-01-01
  // itself: era 4, year 369 of it, day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

constexpr char kNoRoot[] = "у хранилища нет корня";

fp::Error not_authenticated() {
  return fp::fileProviderError(fp::kNotAuthenticated);
}

}  // namespace

// The first 19 characters sit at fixed positions, an optional fraction follows, and a zone is
// required. The result is in seconds since 1970 in UTC: "1970-01-01T01:00:00.5+01:00" gives 0.5.
std::optional<fp::Date> read_internet_date(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test stands before the separators are indexed, so short text is rejected without
  // reading past its end.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays, whose February has 29 days and so needs the
  // separate leap test. Second 60 is let through for leap seconds and counts as the first second
  // of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::size_t at = 19;
  double fraction = 0;
  if (at < s.size() && s[at] == '.') {
    double scale = 0.1;
    const std::size_t first = ++at;
    // Takes any number of digits, each worth a tenth of the one before: ".25" adds 2 * 0.1 and 5 *
    // 0.01.
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10)
      fraction += (s[at] - '0') * scale;
    if (at == first) return std::nullopt;
  }
  int offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Local time runs ahead of UTC for a plus sign, so the offset is subtracted below: 03:00 at
    // +03:00 is 10800 - 10800 = 0.
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole date invalid.
  if (at != s.size()) return std::nullopt;
  const long long seconds =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(seconds) + fraction;
}

// --- SkNode

SkNode::SkNode(nlohmann::json raw)
    : raw_(raw.is_object() ? std::move(raw) : nlohmann::json::object()) {}

std::optional<std::string> SkNode::text(const char* key) const {
  return text_at(raw_, key);
}
std::string SkNode::id() const {
  return text("id").value_or("");
}
std::string SkNode::name() const {
  return text("name").value_or("");
}
std::optional<std::string> SkNode::parentId() const {
  return text("parent_id");
}
std::optional<std::string> SkNode::storageId() const {
  return text("storage_id");
}
// A node whose type is missing or not text counts as a file.
bool SkNode::isFolder() const {
  return text("type") == "folder";
}
std::string SkNode::etag() const {
  return text("etag").value_or("");
}

// The reference may point into this node's own JSON, so it must not outlive the node.
const nlohmann::json& SkNode::can() const {
  const auto found = raw_.find("can");
  return found != raw_.end() && found->is_object() ? *found : empty_object();
}

std::optional<std::int64_t> SkNode::size() const {
  const auto found = raw_.find("size");
  if (found == raw_.end()) return std::nullopt;
  // Unsigned values must be tested first: is_number_integer is true for them as well, and a value
  // above the signed maximum would be converted wrongly there.
  if (found->is_number_unsigned()) {
    const auto v = found->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (found->is_number_integer()) {
    const auto v = found->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  if (found->is_number_float()) {
    const double v = found->get<double>();
    // 2^63 is the first value a signed 64-bit integer cannot hold.
    if (!std::isfinite(v) || v < 0 || v >= 9223372036854775808.0) return std::nullopt;
    // A fractional size loses its fraction: 10.7 becomes 10.
    return static_cast<std::int64_t>(std::trunc(v));
  }
  return std::nullopt;
}

std::optional<fp::Date> SkNode::modified() const {
  const auto value = text("modified_at");
  if (!value) return std::nullopt;
  return read_internet_date(*value);
}

// --- FileProviderItem

FileProviderItem::FileProviderItem(SkNode node, std::string rootNodeId)
    : node_(std::move(node)), root_(std::move(rootNodeId)) {}

// An empty root id means the root is unknown; without that test a node lacking an id would pass
// for the root.
bool FileProviderItem::isRoot() const {
  return !root_.empty() && node_.id() == root_;
}

// The system knows the root by its reserved identifier, not by its node id; SkStore::nodeId maps
// it back.
fp::ItemIdentifier FileProviderItem::itemIdentifier() const {
  return isRoot() ? fp::kRootContainer : node_.id();
}

// A top-level node names the root's node id as its parent, which must become the same reserved
// identifier. A node with no parent is placed there too.
fp::ItemIdentifier FileProviderItem::parentItemIdentifier() const {
  const auto parent = node_.parentId();
  if (isRoot() || !parent || *parent == root_) return fp::kRootContainer;
  return *parent;
}

std::string FileProviderItem::filename() const {
  return isRoot() ? "Skerry" : node_.name();
}

std::optional<std::string> FileProviderItem::contentType() const {
  return node_.isFolder() ? fp::kFolderType : fp::contentTypeForFilename(node_.name());
}

// Reading is always granted, and the other rights come from the node's map.
unsigned FileProviderItem::capabilities() const {
  const auto& can = node_.can();
  unsigned caps = fp::kReading;
  if (node_.isFolder()) {
    // The defaults differ: a folder accepts new children unless the right is explicitly false,
    // while a file needs "write" to be explicitly true.
    const auto create = can.find("create_children");
    if (create == can.end() || !create->is_boolean() || create->get<bool>()) caps |= fp::kWriting;
  } else if (flag_is(can, "write", true)) {
    caps |= fp::kWriting;
  }
  // The root folder stays where it is, under its name.
  if (!isRoot()) {
    if (flag_is(can, "rename", true)) caps |= fp::kRenaming;
    if (flag_is(can, "move", true)) caps |= fp::kReparenting;
    if (flag_is(can, "delete", true)) caps |= fp::kDeleting;
  }
  return caps;
}

std::optional<std::int64_t> FileProviderItem::documentSize() const {
  return node_.size();
}
std::optional<fp::Date> FileProviderItem::contentModificationDate() const {
  return node_.modified();
}

// Both parts carry the same etag, so a new etag marks content and metadata as changed together.
fp::ItemVersion FileProviderItem::itemVersion() const {
  const std::string etag = node_.etag();
  return fp::ItemVersion{etag, etag};
}

// --- SkStore

SkStore::SkStore(std::string instance) : instance_(std::move(instance)) {}

Outcome<std::optional<nlohmann::json>> SkStore::callCore(const std::string& command,
                                                         nlohmann::json parameters) {
  return SkCoreBridge::call(command, std::move(parameters), instance_);
}

// The lock is held across both core calls, so threads arriving together wait for one resolution
// instead of each starting their own. Once it has succeeded, later calls return without locking.
Outcome<Done> SkStore::ensure() {
  if (configured_.load(std::memory_order_acquire)) return Done{};
  std::lock_guard guard(lock_);
  // Another thread may have finished the work while this one waited for the lock.
  if (configured_.load(std::memory_order_acquire)) return Done{};
  auto status = callCore("status", nlohmann::json::object());
  if (!status) return sk::unexpected(std::move(status.error()));
  // This and the pointers below refer into the replies, which stay alive until the function
  // returns.
  const nlohmann::json* storages = nullptr;
  if (*status && (*status)->is_object()) {
    const auto found = (*status)->find("storages");
    if (found != (*status)->end() && found->is_array()) storages = &*found;
  }
  if (!storages || storages->empty()) return sk::unexpected(Failure(not_authenticated()));
  const nlohmann::json* chosen = nullptr;
  for (const auto& s : *storages)
    if (s.is_object() && flag_is(s, "logged_in", true)) {
      chosen = &s;
      break;
    }
  if (!chosen) chosen = &storages->front();
  const auto key = text_at(*chosen, "key");
  // A usable storage needs both a login and a text key; lacking either, the system is told that
  // authentication is required.
  if (!key || !chosen->is_object() || !flag_is(*chosen, "logged_in", true))
    return sk::unexpected(Failure(not_authenticated()));

  auto listed = callCore("list_remote", {{"storage_key", *key}});
  if (!listed) return sk::unexpected(std::move(listed.error()));
  std::vector<const nlohmann::json*> roots;
  if (*listed && (*listed)->is_array())
    for (const auto& entry : **listed)
      if (entry.is_object()) roots.push_back(&entry);
  if (roots.empty()) return sk::unexpected(sk_failure(kNoRoot));
  // The first root listed serves unless one of kind "personal" is found.
  const nlohmann::json* root = roots.front();
  for (const auto* entry : roots)
    if (text_at(*entry, "kind") == "personal") {
      root = entry;
      break;
    }
  const auto root_id = text_at(*root, "root_id");
  if (!root_id) return sk::unexpected(sk_failure(kNoRoot));
  // The fields are set after the last check that can fail, so an error leaves no half-made choice
  // behind.
  key_ = *key;
  root_ = *root_id;
  // This is the entry's "id", as distinct from the "root_id" node above. It may be absent, and
  // then changes() does not filter by storage.
  storage_ = text_at(*root, "id");
  // Must come last: the release store pairs with the acquire load at the top, so a thread that
  // sees true also sees the three fields written.
  configured_.store(true, std::memory_order_release);
  return Done{};
}

Outcome<std::string> SkStore::key() {
  auto ensured = ensure();
  if (!ensured) return sk::unexpected(std::move(ensured.error()));
  return key_;
}

// The failure is reduced to an empty string, which items take to mean that no root is known.
std::string SkStore::rootForItems() {
  return ensure() ? root_ : std::string();
}

// Other identifiers already are node ids and pass through without asking the core whether they
// exist.
Outcome<std::string> SkStore::nodeId(const fp::ItemIdentifier& identifier) {
  if (identifier != fp::kRootContainer) return identifier;
  auto ensured = ensure();
  if (!ensured) return sk::unexpected(std::move(ensured.error()));
  return root_;
}

Outcome<FileProviderItemPtr> SkStore::itemOf(const std::optional<nlohmann::json>& result) {
  if (!result || !result->is_object() || text_at(*result, "id").value_or("").empty())
    return sk::unexpected(sk_failure(kNotParsed));
  return std::make_shared<const FileProviderItem>(SkNode(*result), rootForItems());
}

Outcome<FileProviderItemPtr> SkStore::item(const fp::ItemIdentifier& identifier) {
  auto node = nodeId(identifier);
  if (!node) return sk::unexpected(std::move(node.error()));
  auto storage = key();
  if (!storage) return sk::unexpected(std::move(storage.error()));
  auto info = callCore("node_info", {{"storage_key", *storage}, {"node_id", *node}});
  if (!info) return sk::unexpected(std::move(info.error()));
  return itemOf(*info);
}

// A reply that is not an array gives an empty list, not an error, and entries that are not objects
// are skipped.
Outcome<std::vector<FileProviderItemPtr>> SkStore::children(const fp::ItemIdentifier& container) {
  auto folder = nodeId(container);
  if (!folder) return sk::unexpected(std::move(folder.error()));
  auto storage = key();
  if (!storage) return sk::unexpected(std::move(storage.error()));
  auto listed = callCore("list_children", {{"storage_key", *storage}, {"folder_id", *folder}});
  if (!listed) return sk::unexpected(std::move(listed.error()));
  std::vector<FileProviderItemPtr> items;
  const std::string root = rootForItems();
  if (*listed && (*listed)->is_array())
    for (auto& node : **listed)
      if (node.is_object())
        items.push_back(std::make_shared<const FileProviderItem>(SkNode(std::move(node)), root));
  return items;
}

// Reads one page of at most 500 entries and reduces it to updated items and deleted ids. The
// caller continues from the returned cursor while hasMore is set.
Outcome<SkStore::Changes> SkStore::changes(const std::optional<std::string>& cursor) {
  auto storage = key();
  if (!storage) return sk::unexpected(std::move(storage.error()));
  nlohmann::json parameters = {{"storage_key", *storage}, {"limit", 500}};
  // Without a cursor the parameter is left out altogether, not sent as an empty string.
  if (cursor && !cursor->empty()) parameters["cursor"] = *cursor;
  auto page = callCore("changes", std::move(parameters));
  if (!page) return sk::unexpected(std::move(page.error()));
  const nlohmann::json& result = *page && (*page)->is_object() ? **page : empty_object();

  Changes answer;
  answer.cursor = text_at(result, "cursor").value_or("");
  if (const auto reset = result.find("reset"); reset != result.end() && reset->is_boolean())
    answer.reset = reset->get<bool>();
  if (const auto more = result.find("has_more"); more != result.end() && more->is_boolean())
    answer.hasMore = more->get<bool>();
  const auto entries = result.find("changes");
  if (entries == result.end() || !entries->is_array()) return answer;

  // One answer per node: its last entry in the page says what it has become.
  std::vector<std::string> order;
  // The pointers refer to entries inside the page, which must stay unmodified until the loops
  // below are done.
  std::map<std::string, const nlohmann::json*> last;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    std::optional<std::string> id = text_at(entry, "node_id");
    const auto node = entry.find("node");
    const bool has_node = node != entry.end() && node->is_object();
    if (!id && has_node) id = text_at(*node, "id");
    // The root's own entries are dropped. Reading root_ directly is fine here because key() has
    // already resolved the store.
    if (!id || *id == root_) continue;
    if (!last.count(*id)) order.push_back(*id);
    last[*id] = &entry;
  }
  std::vector<std::pair<std::size_t, std::string>> ranked;
  for (const auto& id : order) {
    const auto* entry = last[id];
    // JSON array elements are contiguous, so the pointer difference is the entry's index in the
    // page.
    ranked.emplace_back(static_cast<std::size_t>(entry - &*entries->begin()), id);
  }
  // Orders nodes by their last entry, not their first: for entries A, B, A the ranks are B at 1
  // and A at 2, so B is handled first.
  std::sort(ranked.begin(), ranked.end());

  for (const auto& [position, id] : ranked) {
    const nlohmann::json& entry = (*entries)[position];
    const std::string op = text_at(entry, "op").value_or("");
    if (op == "deleted" || op == "access_revoked") {
      answer.deleted.push_back(id);
      continue;
    }
    // These operations contribute neither an update nor a deletion.
    if (op == "policy_changed" || op == "wipe") continue;
    std::optional<nlohmann::json> node;
    if (const auto given = entry.find("node"); given != entry.end() && given->is_object()) {
      node = *given;
    } else {
      // An entry may name a node without including it, so its present state is fetched from the
      // core.
      auto info = callCore("node_info", {{"storage_key", *storage}, {"node_id", id}});
      if (!info) continue;
      node = std::move(*info);
    }
    auto item = itemOf(node);
    if (!item) continue;
    // The feed spans the account: a node of another storage is not in this domain, and one that
    // went there has left it.
    const auto in = (*item)->node().storageId();
    // Both storage ids must be known for a node to count as foreign; if either is missing, the
    // node is kept as an update.
    if (storage_ && in && *in != *storage_) {
      answer.deleted.push_back(id);
      continue;
    }
    // The earlier root test used the entry's "node_id"; this one checks the id in the node itself.
    if ((*item)->node().id() == root_) continue;
    answer.updated.push_back(std::move(*item));
  }
  return answer;
}

// A failure that is already a system error passes through unchanged. Of the core's codes, two have
// a File Provider counterpart, and the rest share code 1 in the extension's own domain, told apart
// by message.
fp::Error SkStore::providerError(const Failure& failure) {
  const auto* own = std::get_if<SkError>(&failure);
  if (!own) return std::get<fp::Error>(failure);
  if (own->code == "not_found") return fp::fileProviderError(fp::kNoSuchItem, own->message);
  // An expired anchor makes the system list the items afresh instead of retrying with the cursor
  // the core refused.
  if (own->code == "invalid_cursor")
    return fp::fileProviderError(fp::kSyncAnchorExpired, own->message);
  return fp::Error{kErrorDomain, 1, own->message};
}

}  // namespace skfp
