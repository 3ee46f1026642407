// The change feed: pages of the changes a user may see, after an opaque
// cursor, with a long poll that holds the request until something happens.

#include <algorithm>
#include <charconv>

#include "router.h"

namespace sk::fake {

namespace {

constexpr std::size_t kDefaultLimit = 500;
constexpr std::size_t kMaxLimit = 1000;

json change_json(Model& m, const User& u, const Change& ch) {
  json node = nullptr;
  if (Node* n = m.find(ch.node_id); n && !n->trashed && ch.op != "deleted" && m.visible(u, *n)) {
    node = m.node_json(u, *n);
  }
  return {{"cursor", m.cursor_text(ch.seq)},
          {"op", ch.op},
          {"node", node},
          {"node_id", ch.node_id.empty() ? json(nullptr) : json(ch.node_id)},
          {"old_parent_id", ch.old_parent_id.empty() ? json(nullptr) : json(ch.old_parent_id)},
          {"at", ch.at}};
}

std::uint64_t seconds_param(const std::optional<std::string>& text) {
  std::uint64_t value = 0;
  if (text && std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc()) {
    fail(400, "invalid_request", "wait не число");
  }
  return value;
}

Response changes(Ctx& c) {
  Model& m = c.m;
  const std::size_t limit =
      c.req.param("limit") ? m.limit_param(c.req.param("limit"), kMaxLimit) : kDefaultLimit;
  const std::uint64_t wait = std::min<std::uint64_t>(
      seconds_param(c.req.param("wait")), static_cast<std::uint64_t>(m.long_poll_cap.count()));
  const auto cursor = c.req.param("cursor");
  const std::uint64_t now_seq = m.feed_seq();
  const auto from = cursor && !cursor->empty() ? m.cursor_seq(*cursor) : std::nullopt;
  if (!from) {
    // No position, or one from before a reset: the client rebuilds its view.
    return json_answer(200, {{"changes", json::array()},
                             {"cursor", m.cursor_text(now_seq)},
                             {"has_more", false},
                             {"reset", true}});
  }
  json list = json::array();
  std::uint64_t last = now_seq;
  bool more = false;
  // Changes are kept in sequence order: start after the cursor, not at the beginning.
  const auto after =
      std::upper_bound(m.changes.begin(), m.changes.end(), *from,
                       [](std::uint64_t seq, const Change& ch) { return seq < ch.seq; });
  for (auto it = after; it != m.changes.end(); ++it) {
    const Change& ch = *it;
    if (!m.change_visible(c.me(), ch)) continue;
    if (list.size() == limit) {
      more = true;
      break;
    }
    list.push_back(change_json(m, c.me(), ch));
    last = ch.seq;
  }
  Response r = json_answer(200, {{"changes", list},
                                 {"cursor", m.cursor_text(more ? last : now_seq)},
                                 {"has_more", more},
                                 {"reset", false}});
  if (list.empty() && wait > 0) {
    r.wait_seq = now_seq;
    r.wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  }
  return r;
}

}  // namespace

void add_feed_routes(Routes& routes) {
  routes.add("GET changes", changes);
}

}  // namespace sk::fake
