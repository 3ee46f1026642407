/*
 * Keeps a per-storage journal of opened files as JSON on disk and blends it with a list supplied
 * by the caller. No entries are cached between calls: load() parses the file afresh, and record()
 * and forget() edit that copy and hand it to save(). Those two and clear() hold one process-wide
 * mutex across the whole change, whichever journal object they are called on. merge() takes no
 * lock and writes nothing back, so the trimming it does lasts only for its result.
 */
#include "sync/recent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "base/files.h"
#include "base/json_record.h"
#include "base/utf8.h"

namespace sk::json {

template <>
struct RecordTraits<recent::Entry> {
  static const RecordDesc& desc() {
    static const RecordDesc d{
        "Entry",
        {required<&recent::Entry::node>("node"), required<&recent::Entry::opened_at>("opened_at")},
        false};
    return d;
  }
};

}  // namespace sk::json

namespace sk::recent {

namespace {

// Changes read, alter and replace the file: two at once would lose one's entry, or share the part
// file and leave a mix of both. They take turns.
std::mutex changes_mu;

// Goes by whole UTF-8 characters, so "a/é-1" gives "a__-1.json": the two bytes of é become one
// "_". A byte that does not decode counts as one character, which keeps the loop moving on any
// input.
std::string file_name_of(std::string_view key) {
  std::string out;
  while (!key.empty()) {
    const auto decoded = utf8::decode(key);
    const std::size_t length = decoded ? decoded->second : 1;
    const char c = key.front();
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += kept ? c : '_';
    key.remove_prefix(length);
  }
  return out + ".json";
}

// The node's "id" when it is a text.
std::optional<std::string> id_of(const nlohmann::json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto found = node.find("id");
  if (found == node.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// At most 30 days old (a time in the future stays), newest first, at most 100.
void keep_fresh(std::vector<Entry>& entries, std::int64_t now) {
  std::erase_if(entries, [now](const Entry& e) {
    // Besides keeping future times, this ensures that the unsigned difference below cannot wrap.
    if (e.opened_at >= now) return false;
    // Subtracted as unsigned: exact for any two times, however far apart.
    const auto age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(e.opened_at);
    return age > static_cast<std::uint64_t>(kMaxAgeSeconds);
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.opened_at > b.opened_at; });
  // Cut only after the sort, so the entries dropped are the oldest.
  if (entries.size() > kMaxEntries) entries.resize(kMaxEntries);
}

}  // namespace

RecentJournal::RecentJournal(const std::filesystem::path& instance_root,
                             std::string_view storage_key)
    : path_(instance_root / "recent" / file_name_of(storage_key)) {}

std::vector<Entry> RecentJournal::load() const {
  std::string text;
  if (!files::read_pieces(path_, 64 * 1024, [&](std::string_view piece) { text += piece; }))
    return {};
  auto entries = json::from_json<std::vector<Entry>>(text);
  if (!entries) return {};
  return std::move(*entries);
}

Result<Ok> RecentJournal::save(const std::vector<Entry>& entries) const {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return unexpected(Error::io(ec));
  const std::string text = json::to_json(entries);
  return files::replace_whole(path_.string() + ".part", path_, text, 0600);
}

Result<Ok> RecentJournal::record(const nlohmann::json& node, std::int64_t now) const {
  const auto id = id_of(node);
  // The id test comes first because value() throws on anything but an object. With a JSON default,
  // a "type" that is not text compares unequal instead of throwing.
  if (!id || id->empty() || node.value("type", nlohmann::json()) != "file") return Ok{};
  nlohmann::json copy = node;
  copy.erase("local_path");
  copy.erase("offline_path");

  std::lock_guard lock(changes_mu);
  auto entries = load();
  // `id` is set here, so stored entries without a text id never match and stay.
  std::erase_if(entries, [&](const Entry& e) { return id_of(e.node) == id; });
  entries.push_back(Entry{std::move(copy), now});
  keep_fresh(entries, now);
  return save(entries);
}

Result<Ok> RecentJournal::forget(std::string_view id) const {
  std::lock_guard lock(changes_mu);
  auto entries = load();
  const auto dropped = std::erase_if(entries, [&](const Entry& e) { return id_of(e.node) == id; });
  if (dropped == 0) return Ok{};
  return save(entries);
}

std::vector<nlohmann::json> RecentJournal::merge(const std::vector<nlohmann::json>& server,
                                                 std::int64_t now) const {
  auto entries = load();
  keep_fresh(entries, now);
  std::vector<nlohmann::json> out;
  std::unordered_set<std::string> seen;
  for (auto& entry : entries) {
    const auto id = id_of(entry.node);
    // An entry without an id cannot be matched and is dropped; of several with one id, the newest
    // wins.
    if (!id || seen.contains(*id)) continue;
    seen.insert(*id);
    const auto listed = std::find_if(server.begin(), server.end(),
                                     [&](const nlohmann::json& item) { return id_of(item) == id; });
    // With B and A in the journal, newest first, and A and C from the server, the result is B, the
    // server's A, C.
    out.push_back(listed != server.end() ? *listed : std::move(entry.node));
  }
  for (const auto& item : server) {
    const auto id = id_of(item);
    // Unlike journal entries, server items without an id are kept.
    if (id && !seen.insert(*id).second) continue;
    out.push_back(item);
  }
  return out;
}

Result<Ok> RecentJournal::clear() const {
  // Without the lock, a record() between its load and save could bring the removed entries back.
  std::lock_guard lock(changes_mu);
  if (::unlink(path_.c_str()) != 0) return unexpected(files::errno_error(errno));
  return Ok{};
}

}  // namespace sk::recent
