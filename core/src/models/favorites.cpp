/*
 * Describes a manifest entry and builds the two answers about offline favourites. The entry's own
 * `file`, a relative path, is not passed on; the answer gives the absolute path paired with the
 * entry instead. The answers copy from const input, so the caller's lists stay as they were.
 */
#include "models/favorites.h"

namespace sk::json {

using favorites::Entry;

// The array form lists all eight values: no place may be left off.
const RecordDesc& RecordTraits<Entry>::desc() {
  static const RecordDesc d{"Entry",
                            {
                                required<&Entry::id>("id"),
                                required<&Entry::name>("name"),
                                required<&Entry::etag>("etag"),
                                optional<&Entry::sha256>("sha256"),
                                optional<&Entry::size>("size"),
                                optional<&Entry::modified_at>("modified_at"),
                                optional<&Entry::mime>("mime"),
                                required<&Entry::file>("file"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

Expected<Answer, std::string> dir_entries(const std::vector<favorites::ListedEntry>& entries) {
  Answer out = Answer::array();
  for (const auto& [e, copy] : entries) {
    auto p = path(copy);
    // One path that cannot be turned into text fails the whole answer; the objects built so far
    // are dropped with `out`.
    if (!p) return unexpected(std::move(p.error()));
    Answer a = Answer::object();
    a["etag"] = e.etag;
    a["id"] = e.id;
    // Missing facts keep their key with null, so each object has the same eight keys.
    a["mime"] = text(e.mime);
    a["modified_at"] = text(e.modified_at);
    a["name"] = e.name;
    a["path"] = std::move(*p);
    a["sha256"] = text(e.sha256);
    a["size"] = count(e.size);
    out.push_back(std::move(a));
  }
  return out;
}

Answer sync_summary(const favorites::FavoritesSummary& s) {
  Answer a = Answer::object();
  a["bytes"] = s.bytes;
  a["denied"] = s.denied;
  a["downloaded"] = s.downloaded;
  a["errors"] = texts(s.errors);
  a["files"] = s.files;
  a["folders"] = s.folders;
  a["removed"] = s.removed;
  return a;
}

}  // namespace sk::ipc_json
