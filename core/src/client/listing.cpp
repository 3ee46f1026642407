// Lists of the server's file tree: every page of a folder, pages of a list path up to a maximum,
// first pages and single pages for the caller, and the general JSON request.

#include <algorithm>
#include <iterator>
#include <memory>

#include "base/json.h"
#include "client/api_client.h"
#include "client/query_value.h"
#include "client/record_body.h"
#include "models/node.h"
#include "models/page.h"
#include "models/storage.h"
#include "models/version.h"

namespace sk::client {

namespace {

constexpr std::string_view kListLimit = "500";
constexpr std::string_view kEventsLimit = "100";

bool last_page(const std::optional<std::string>& next) {
  return !next || next->empty();
}

// Appends the page's items, moved: the result is the only copy held. The first page becomes the
// result as it is, so that a folder of one page costs no second pass over its nodes.
void take(std::vector<models::Node>& into, std::vector<models::Node>& items) {
  if (into.empty()) {
    into = std::move(items);
    return;
  }
  into.insert(into.end(), std::make_move_iterator(items.begin()),
              std::make_move_iterator(items.end()));
}

// A page's cursor alone, its items skipped unread: known before the page is decoded, so that the
// next page is on its way meanwhile. The object form only; a page this cannot read is left to the
// whole decoding, which tells what is wrong with it.
struct PageCursor {
  std::optional<std::string> next_cursor;
};

struct PageCursorKind {
  static const json::RecordDesc& desc() {
    static const json::RecordDesc d{
        "Page", {json::defaulted<&PageCursor::next_cursor>("next_cursor")}, false};
    return d;
  }
  static bool read(json::Reader& r, PageCursor& out) { return json::read_record(r, desc(), &out); }
};

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the string that ends just before `end` (its closing quote at end - 1) opens, or npos.
// Inside a string every quote is escaped, so the opening one is the first quote going back that
// an even number of backslashes precedes.
std::size_t string_start(std::string_view text, std::size_t end) {
  if (end < 2 || text[end - 1] != '"') return std::string_view::npos;
  for (std::size_t at = end - 1; at-- > 0;) {
    if (text[at] != '"') continue;
    std::size_t slashes = 0;
    while (slashes < at && text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
  return std::string_view::npos;
}

// The cursor when it is the page's last member, read from the end without a pass over the
// items. A member just before the closing brace of the whole text is one of the page's own; that
// the text is one well-formed object is for the page's decoding to find.
std::optional<PageCursor> cursor_at_end(std::string_view text) {
  std::size_t end = text.size();
  const auto back_over_space = [&] {
    while (end > 0 && json_space(text[end - 1])) --end;
  };
  back_over_space();
  if (end == 0 || text[end - 1] != '}') return std::nullopt;
  --end;
  back_over_space();
  PageCursor out;
  std::size_t value = end;
  if (text.substr(0, end).ends_with("null")) {
    value = end - 4;
  } else {
    value = string_start(text, end);
    if (value == std::string_view::npos) return std::nullopt;
    std::string cursor;
    json::Reader r(text.substr(value, end - value));
    if (r.peek() != json::Token::string || !r.read_string(cursor) || !r.finish())
      return std::nullopt;
    out.next_cursor = std::move(cursor);
  }
  end = value;
  back_over_space();
  if (end == 0 || text[end - 1] != ':') return std::nullopt;
  --end;
  back_over_space();
  constexpr std::string_view kKey = "\"next_cursor\"";
  if (!text.substr(0, end).ends_with(kKey)) return std::nullopt;
  end -= kKey.size();
  back_over_space();
  if (end == 0 || (text[end - 1] != ',' && text[end - 1] != '{')) return std::nullopt;
  return out;
}

// The cursor before the page is decoded: from its end when it is last, else by a pass that skips
// the items unread.
std::optional<PageCursor> early_cursor(std::string_view text) {
  if (auto at_end = cursor_at_end(text)) return at_end;
  auto read = json::from_json<PageCursor, PageCursorKind>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Decodes the page and hands its nodes to `sink`; gives the page's cursor.
Result<std::optional<std::string>> hand_over_page(
    const std::string& text, NodeFields fields,
    const std::function<void(std::vector<models::Node>)>& sink) {
  auto page = ApiClient::decode_page(text, fields);
  if (!page) return unexpected(std::move(page.error()));
  sink(std::move(page->items));
  return std::move(page->next_cursor);
}

template <class T>
Task<Result<std::vector<T>>> first_page_items(ApiClient& client, Result<std::string> url) {
  if (!url) co_return unexpected(std::move(url.error()));
  auto page = co_await get_record<models::Page<T>>(client, std::move(*url), true, kPageLimit);
  if (!page) co_return unexpected(std::move(page.error()));
  co_return std::move(page->items);
}

}  // namespace

Task<Result<Ok>> ApiClient::child_pages(std::string folder_id, NodeFields fields,
                                        std::function<void(std::vector<models::Node>)> sink) {
  auto base = this->url({"nodes", id(folder_id), "children"});
  if (!base) co_return unexpected(std::move(base.error()));
  auto page_url = [&base](const std::optional<std::string>& cursor) {
    return with_query(*base, {{"cursor", query_value(cursor)}});
  };
  auto fetching = get_page_text(page_url(std::nullopt), true);
  auto text = co_await std::move(fetching);
  for (;;) {
    if (!text) co_return unexpected(std::move(text.error()));
    // The cursor read ahead, when the page gives it so, lets the next page be on its way while
    // this one is decoded on the blocking pool. Without a next page known there is nothing to
    // wait for meanwhile, and the page is decoded here.
    const auto early = early_cursor(*text);
    if (!early || last_page(early->next_cursor)) {
      auto cursor = hand_over_page(*text, fields, sink);
      if (!cursor) co_return unexpected(std::move(cursor.error()));
      if (last_page(*cursor)) co_return Ok{};
      auto asking = get_page_text(page_url(*cursor), true);
      text = co_await std::move(asking);
      continue;
    }
    auto decoded = std::make_shared<std::optional<Result<std::optional<std::string>>>>();
    BlockingJob decoding(executors_.blocking, [decoded, body = std::move(*text), fields, sink] {
      decoded->emplace(hand_over_page(body, fields, sink));
    });
    auto asking = get_page_text(page_url(early->next_cursor), true);
    text = co_await std::move(asking);
    auto waiting = decoding.wait();
    const bool ended = co_await std::move(waiting);
    if (!ended) co_return unexpected(cancelled());
    // An earlier page's failure is the one that counts.
    auto& cursor = **decoded;
    if (!cursor) co_return unexpected(std::move(cursor.error()));
  }
}

Task<Result<std::vector<models::Node>>> ApiClient::children(std::string folder_id,
                                                            NodeFields fields) {
  auto out = std::make_shared<std::vector<models::Node>>();
  auto listing = child_pages(std::move(folder_id), fields,
                             [out](std::vector<models::Node> items) { take(*out, items); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return unexpected(std::move(listed.error()));
  co_return std::move(*out);
}

Task<Result<std::string>> ApiClient::children_text(std::string folder_id) {
  auto text = std::make_shared<ipc_json::NodeListText>();
  auto listing =
      child_pages(std::move(folder_id), NodeFields::all,
                  [text](std::vector<models::Node> items) { text->add(std::move(items)); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return unexpected(std::move(listed.error()));
  co_return std::move(*text).finish();
}

Task<Result<std::vector<models::Node>>> ApiClient::list_all(std::string path, std::uint64_t max) {
  std::vector<models::Node> out;
  std::optional<std::string> cursor;
  for (;;) {
    auto words = client_api_segments(path);
    if (!words) co_return unexpected(std::move(words.error()));
    std::vector<Segment> segments;
    segments.reserve(words->size());
    for (const auto& word : *words) segments.push_back(id(word));
    auto url = this->url(segments);
    if (!url) co_return unexpected(std::move(url.error()));
    std::string paged =
        with_query(std::move(*url), {{"cursor", query_value(cursor)}, {"limit", kListLimit}});
    auto page = co_await get_page(std::move(paged), true);
    if (!page) co_return unexpected(std::move(page.error()));
    take(out, page->items);
    if (out.size() >= max) {
      out.resize(static_cast<std::size_t>(max));
      co_return out;
    }
    if (last_page(page->next_cursor)) co_return out;
    cursor = std::move(page->next_cursor);
  }
}

Task<Result<nlohmann::json>> ApiClient::places() {
  std::string url = this->url({"places"}).value();
  co_return co_await get_value(std::move(url), true);
}

Task<Result<std::vector<models::Storage>>> ApiClient::storages() {
  auto url = this->url({"storages"});
  co_return co_await first_page_items<models::Storage>(*this, std::move(url));
}

Task<Result<std::vector<models::Version>>> ApiClient::versions(std::string node_id) {
  auto url = this->url({"nodes", id(node_id), "versions"});
  co_return co_await first_page_items<models::Version>(*this, std::move(url));
}

Task<Result<models::Page<models::Node>>> ApiClient::trash(std::optional<std::string> cursor) {
  std::string url = with_query(this->url({"trash"}).value(), {{"cursor", query_value(cursor)}});
  co_return co_await get_page(std::move(url), true);
}

Task<Result<std::uint64_t>> ApiClient::trash_count() {
  std::uint64_t count = 0;
  std::optional<std::string> cursor;
  for (;;) {
    auto asking = trash(std::move(cursor));
    auto page = co_await std::move(asking);
    if (!page) co_return unexpected(std::move(page.error()));
    count += page->items.size();
    if (last_page(page->next_cursor)) co_return count;
    cursor = std::move(page->next_cursor);
  }
}

Task<Result<models::Page<models::Node>>> ApiClient::search(std::string q,
                                                           std::optional<std::string> storage_id,
                                                           std::optional<std::string> cursor) {
  std::string url = with_query(
      this->url({"search"}).value(),
      {{"q", q}, {"storage_id", query_value(storage_id)}, {"cursor", query_value(cursor)}});
  co_return co_await get_page(std::move(url), true);
}

Task<Result<nlohmann::json>> ApiClient::comments(std::string node_id,
                                                 std::optional<std::string> cursor) {
  auto url = this->url({"nodes", id(node_id), "comments"});
  if (!url) co_return unexpected(std::move(url.error()));
  std::string paged = with_query(std::move(*url), {{"cursor", query_value(cursor)}});
  co_return co_await get_value(std::move(paged), true);
}

Task<Result<nlohmann::json>> ApiClient::node_events(std::string node_id,
                                                    std::optional<std::string> cursor) {
  std::vector<std::pair<std::string, std::optional<std::string>>> query;
  query.emplace_back("cursor", std::move(cursor));
  query.emplace_back("limit", std::string(kEventsLimit));
  std::vector<std::string> segments{"nodes", std::move(node_id), "events"};
  co_return co_await send_json("GET", std::move(segments), std::move(query), std::nullopt);
}

Task<Result<nlohmann::json>> ApiClient::tag_nodes(std::string tag_id,
                                                  std::optional<std::string> cursor) {
  auto url = this->url({"tags", id(tag_id), "nodes"});
  if (!url) co_return unexpected(std::move(url.error()));
  std::string paged = with_query(std::move(*url), {{"cursor", query_value(cursor)}});
  co_return co_await get_value(std::move(paged), true);
}

Task<Result<nlohmann::json>> ApiClient::send_json(
    std::string method, std::vector<std::string> segments,
    std::vector<std::pair<std::string, std::optional<std::string>>> query,
    std::optional<nlohmann::json> body) {
  // Every segment is treated as an id: none of them may turn into "." or "..".
  std::vector<Segment> parts;
  parts.reserve(segments.size());
  for (const auto& s : segments) parts.push_back(id(s));
  auto base = url(parts);
  if (!base) co_return unexpected(std::move(base.error()));
  std::vector<QueryPair> pairs;
  pairs.reserve(query.size());
  for (const auto& [key, value] : query) pairs.push_back({key, query_value(value)});
  std::string full = append_query(std::move(*base), pairs);

  if (!body && method == "GET") co_return co_await get_value(std::move(full), true);
  co_return co_await send_for_value(std::move(method), std::move(full), std::move(body));
}

}  // namespace sk::client
