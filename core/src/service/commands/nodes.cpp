// Commands that hand one storage's server calls through: the node tree, places, the trash, the
// favourite mark and usage. Each takes the storage named by "storage_key" first, so that a missing
// storage is reported before a missing parameter, and sends nothing until its parameters are read.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/time.h"
#include "client/api_client.h"
#include "models/change.h"
#include "models/node.h"
#include "models/page.h"
#include "models/profile.h"
#include "models/server_info.h"
#include "models/version.h"
#include "policy/version.h"
#include "service/commands.h"
#include "service/service.h"
#include "sync/recent.h"
#include "transport/white_space.h"

namespace sk::service::commands {

namespace {

using Json = nlohmann::json;
using StorageRef = std::shared_ptr<StorageRuntime>;

// Each pair is a default and a ceiling for capped_limit: the first applies when the caller gives
// no usable number, the second when the number is too large.
constexpr std::uint64_t kChangesPage = 200;
constexpr std::uint64_t kChangesPageMax = 1000;
constexpr std::uint64_t kPlaceItems = 2000;
constexpr std::uint64_t kPlaceItemsCap = 10000;
// The most ids put into one bulk request; longer selections are cut into chunks of this size.
constexpr std::size_t kBulkIds = 100;
// Name collisions on create, rename, move and copy give the new node a free name.
const std::string kNameRule = "rename";

// The member of an object; none for other values and missing keys.
const Json* answer_field(const Json& value, std::string_view key) {
  // The result points into `value`, so it holds only while that value lives and is not moved from
  // or changed.
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// A JSON integer from 0 up; fractions, negatives and other types are none.

// The caller's limit, capped; `fallback` when it is not a whole number.
std::uint64_t capped_limit(const ipc::Request& request, std::string_view key,
                           std::uint64_t fallback, std::uint64_t cap) {
  // With a fallback of 200 and a cap of 1000, a limit of 50 stays 50, 5000 becomes 1000, and -1,
  // "50" or a missing key gives 200. Zero is a whole number and passes as 0.
  const auto given = whole_count(request.raw(key));
  return given ? std::min(*given, cap) : fallback;
}

// Whether the storage's server is at least `version`; false while its information is unknown.
bool server_since(const StorageRuntime& runtime, const version::SemVer& version) {
  // The information is taken once into a local, so the null check and the reading of the version
  // below concern the same object.
  const auto info = runtime.server_info.get();
  if (!info) return false;
  // A version that cannot be parsed counts as too old, which sends the caller down the path that
  // needs less of the server.
  const auto parsed = version::parse_semver(info->server_version);
  return parsed && *parsed >= version;
}

// The error of a single node in a bulk answer: what the user reads, not the reply's code.
Json bulk_failure(const std::string& id, const Error& error) {
  // The same shape as a failed entry of bulk_on_server, so the caller reads both ways of bulk work
  // alike.
  return Json{{"id", id}, {"ok", false}, {"error", error.human()}};
}

// The running totals of a bulk command. Both ways of doing the work fill one and finish with
// answer(), which keeps the reply the same whichever way was taken.
struct BulkTally {
  Json results = Json::array();
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;

  // Moves the results out, hence callable only on an expiring tally: write
  // std::move(counts).answer() and do not use the tally afterwards.
  Json answer() && { return Json{{"results", std::move(results)}, {"ok", ok}, {"failed", failed}}; }
};

// A server that takes bulk requests: chunks of ids, each answered as a whole. A copy that met a
// name collision there is done again singly with a free name.
Task<Result<Json>> bulk_on_server(StorageRef runtime, const ipc::Request& request, std::string op,
                                  std::vector<std::string> ids, bool on_conflict) {
  // Optional at this point, because operations such as "trash" have no target folder. It is
  // insisted on further down, only when a copy has to be repeated singly.
  const auto parent_id = request.str("parent_id");
  const auto tag_add = str_list(request, "tag_add");
  const auto tag_remove = str_list(request, "tag_remove");
  // Built once for the whole loop; if it fails, no chunk has been sent yet.
  auto url = runtime->client->url({"nodes", "bulk"});
  if (!url) co_return unexpected(std::move(url.error()));

  BulkTally counts;
  // 250 ids make three requests: ids 0 to 99, 100 to 199 and 200 to 249. The std::min below keeps
  // the last chunk from running past the end.
  for (std::size_t at = 0; at < ids.size(); at += kBulkIds) {
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last =
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kBulkIds));
    Json body{{"op", op}, {"ids", std::vector<std::string>(first, last)}};
    if (parent_id) body["parent_id"] = *parent_id;
    // The rule is added only for the operations that can meet a name collision, and only when the
    // caller found the server new enough to know the field. Without it a colliding copy comes back
    // as a "409" entry, which the loop below handles.
    if (on_conflict && (op == "copy" || op == "move")) body["on_conflict"] = kNameRule;
    if (!tag_add.empty()) body["tag_add"] = tag_add;
    if (!tag_remove.empty()) body["tag_remove"] = tag_remove;
    auto sending = runtime->client->send_with_body("POST", *url, std::move(body), {}, true);
    auto answer = co_await std::move(sending);
    // An error of the request itself, unlike that of a single node, ends the whole command, and
    // the chunks after it are not sent.
    if (!answer) co_return unexpected(std::move(answer.error()));

    // The server's own totals are added up rather than counted from the entries; a missing or
    // unusable number adds nothing.
    counts.ok += whole_count(answer_field(*answer, "ok")).value_or(0);
    counts.failed += whole_count(answer_field(*answer, "failed")).value_or(0);
    // The object check must come first, since indexing an array or a string by key throws. For an
    // object without "results" the indexing creates a null, which the next line skips; the totals
    // above still count.
    Json* results = answer->is_object() ? &(*answer)["results"] : nullptr;
    if (!results || !results->is_array()) continue;
    for (auto& entry : *results) {
      const Json* error = answer_field(entry, "error");
      // Only a copy refused with the text "409" is repeated. Successes, other operations and other
      // errors are taken over from the server. An entry that is not an object has no "error" and
      // also goes this way.
      if (op != "copy" || !error || *error != "409") {
        // A failure reads as the server's text where it gives one, as a node sent singly does.
        const Json* message = answer_field(entry, "message");
        // All the conditions matter: without an error the entry is a success and its message is no
        // failure text, and an empty message would leave the user with nothing to read.
        if (error && message && message->is_string() && !message->get<std::string>().empty()) {
          // Rebuilt from three fields, so the server's code in "error" gives way to its message.
          // Entry is known to be an object here, because a field was found in it; a missing id
          // becomes null.
          Json failure{{"id", entry.value("id", Json())}, {"ok", false}, {"error", *message}};
          counts.results.push_back(std::move(failure));
          continue;
        }
        // Moved last: `error` and `message` point into this entry and must not be read after it.
        counts.results.push_back(std::move(entry));
        continue;
      }
      // Needed to name the folder of the repeated copy. The server has normally been given it
      // already, so this stops the command only when the request had none.
      auto parent = need(request, "parent_id");
      if (!parent) co_return unexpected(std::move(parent.error()));
      // An id that is missing or not a text becomes an empty one, which still goes into the call
      // and into the entry that reports its outcome.
      const Json* given = answer_field(entry, "id");
      const std::string id = given && given->is_string() ? given->get<std::string>() : "";
      auto copying = runtime->client->copy_node(id, *parent, std::nullopt, kNameRule);
      auto copy = co_await std::move(copying);
      if (!copy) {
        // The failed total is left alone, because the server has already counted this node as
        // failed.
        counts.results.push_back(bulk_failure(id, copy.error()));
        continue;
      }
      // The repeated copy turns a failure into a success, so one moves from failed to ok. If the
      // server said 97 ok and 3 failed, and one of the three now succeeds, the totals become 98
      // and 2.
      counts.results.push_back(Json{{"id", id}, {"ok", true}, {"new_id", copy->id}});
      ++counts.ok;
      // The total is unsigned; taking one from 0 would wrap to a huge number when the server gave
      // no "failed".
      if (counts.failed > 0) --counts.failed;
    }
  }
  co_return std::move(counts).answer();
}

// An older server: one request per node, one after the other; a failed node does not stop the
// others.
Task<Result<Json>> bulk_per_node(StorageRef runtime, const ipc::Request& request, std::string op,
                                 std::vector<std::string> ids) {
  // Refused before the loop, so the user reads why tags cannot be set instead of the general text
  // for an unknown operation.
  if (op == "tag") co_return unexpected(Error::message("Сервер пока не поддерживает теги"));
  BulkTally counts;
  // Strictly in sequence: each call is awaited before the next starts, and the results stand in
  // the order of the ids.
  for (const auto& id : ids) {
    std::optional<Error> failure;
    std::optional<std::string> new_id;
    if (op == "move" || op == "copy") {
      // Read anew for every id, as each call takes its own string. The request does not change
      // between rounds, so a missing folder shows on the first id, before anything is sent.
      auto parent = need(request, "parent_id");
      if (!parent) co_return unexpected(std::move(parent.error()));
      if (op == "move") {
        auto moving =
            runtime->client->update_node(id, std::nullopt, *parent, std::nullopt, std::nullopt);
        auto moved = co_await std::move(moving);
        if (!moved) failure = std::move(moved.error());
      } else {
        // The free-name rule goes with the call itself, so no second attempt is needed here,
        // unlike in bulk_on_server.
        auto copying = runtime->client->copy_node(id, *parent, std::nullopt, kNameRule);
        auto copy = co_await std::move(copying);
        if (copy)
          new_id = std::move(copy->id);
        else
          failure = std::move(copy.error());
      }
    } else if (op == "trash") {
      // No etag is passed: the request carries only ids, with no version of each node to compare.
      auto deleting = runtime->client->delete_node(id, std::nullopt);
      auto deleted = co_await std::move(deleting);
      if (!deleted) failure = std::move(deleted.error());
    } else {
      // The operation is the same for every id, so an unknown one is found in the first round and
      // nothing has been changed by then.
      co_return unexpected(Error::message("Неизвестная операция"));
    }

    // Both outcomes of a node are recorded here, one entry and one total each, so ok and failed
    // together equal the number of ids when the loop ends.
    if (failure) {
      counts.results.push_back(bulk_failure(id, *failure));
      ++counts.failed;
      continue;
    }
    Json item{{"id", id}, {"ok", true}};
    // Only a copy makes a new node, so only its entry carries "new_id".
    if (new_id) item["new_id"] = *new_id;
    counts.results.push_back(std::move(item));
    ++counts.ok;
  }
  co_return std::move(counts).answer();
}

}  // namespace

// Answers with text, not JSON: the listing goes on as the client gives it, and no node is built or
// changed on the way.
TextReply list_children(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto folder_id = required(request, "folder_id", "нужен folder_id");
  if (!folder_id) co_return unexpected(std::move(folder_id.error()));
  auto listing = (*runtime)->client->children_text(std::move(*folder_id));
  co_return co_await std::move(listing);
}

Reply node_info(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = required_node_id(request);
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto reading = (*runtime)->client->node_as_sent(std::move(*node_id));
  auto node = co_await std::move(reading);
  if (!node) co_return unexpected(std::move(node.error()));

  // Copied before the node is moved into the answer on the next line; read after that, the owner
  // could already be gone.
  const std::optional<std::string> owner = node->node.owner;
  Json answer = ipc_json::node(std::move(*node));
  if (!owner || owner->empty()) co_return answer;
  // Without the profile the node still answers, only without the mark.
  auto asking = (*runtime)->client->me();
  auto profile = co_await std::move(asking);
  if (!profile) co_return answer;
  // The owner may be given as a user id or as a login, so a match with either is enough. Each is
  // compared only when the profile has it.
  answer["owner_is_me"] = (profile->user_id && *owner == *profile->user_id) ||
                          (profile->login && *owner == *profile->login);
  co_return answer;
}

Reply changes(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The cap of 1000 is also what lets the number go into 32 bits below without loss.
  const auto limit = capped_limit(request, "limit", kChangesPage, kChangesPageMax);
  // No wait: the caller wants the page now, not a held-open poll.
  auto asking =
      (*runtime)->client->changes(request.str("cursor"), 0, static_cast<std::uint32_t>(limit));
  auto page = co_await std::move(asking);
  if (!page) co_return unexpected(std::move(page.error()));
  co_return ipc_json::changes_page(std::move(*page));
}

Reply create_folder(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto parent_id = required(request, "parent_id", "нужен parent_id");
  if (!parent_id) co_return unexpected(std::move(parent_id.error()));
  // Read after parent_id, so a request lacking both is told about the folder first.
  auto name = required(request, "name", "нужно name");
  if (!name) co_return unexpected(std::move(name.error()));
  // The answer is the node as the server made it. Its name may differ from the one asked for,
  // because the free-name rule is sent along, so the caller should take the name from the reply.
  auto creating =
      (*runtime)->client->create_folder(std::move(*parent_id), std::move(*name), kNameRule);
  auto node = co_await std::move(creating);
  if (!node) co_return unexpected(std::move(node.error()));
  co_return ipc_json::node(std::move(*node));
}

Reply delete_node(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = required_node_id(request);
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  // The id is copied into the call, not moved, because the answer names it after the deletion.
  auto deleting = (*runtime)->client->delete_node(*node_id, request.str("etag"));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return unexpected(std::move(deleted.error()));
  co_return Json{{"deleted", *node_id}};
}

Reply rename_node(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = required_node_id(request);
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto name = request.str("name");
  auto parent_id = request.str("parent_id");
  // Either one is enough: a name alone renames, a folder alone moves, and both together do it in
  // one request. With neither there would be nothing to update.
  if (!name && !parent_id) co_return unexpected(Error::message("нужно name или parent_id"));
  // An absent name or folder is passed as no value, which is distinct from an empty text. The etag
  // is optional as well.
  auto updating = (*runtime)->client->update_node(
      std::move(*node_id), std::move(name), std::move(parent_id), kNameRule, request.str("etag"));
  auto node = co_await std::move(updating);
  if (!node) co_return unexpected(std::move(node.error()));
  co_return ipc_json::node(std::move(*node));
}

namespace {

using Placement = Task<Result<models::Node>> (client::ApiClient::*)(std::string, std::string,
                                                                    std::optional<std::string>,
                                                                    std::optional<std::string>);

// A copy or a shortcut of a node in a folder: the same parameters, the same answer.
Reply place_node(Service& service, const ipc::Request& request, Placement place) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto keys = need_all(request, {"parent_id", "node_id"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  // Bound by position, in the order of the names in the list above. The call below takes the node
  // first and the folder second; all are strings, so a swap would compile and go unnoticed.
  auto& [parent_id, node_id] = *keys;
  auto name = request.str("name");
  // Calls whichever client method was handed in. Both methods must keep the signature of
  // Placement, and the name is optional for both.
  auto placing = ((*(*runtime)->client).*place)(std::move(node_id), std::move(parent_id),
                                                std::move(name), kNameRule);
  auto node = co_await std::move(placing);
  if (!node) co_return unexpected(std::move(node.error()));
  co_return ipc_json::node(std::move(*node));
}

}  // namespace

// Copy and shortcut differ only in the client method passed on; a change to their parameters or
// answer belongs in place_node.
Reply copy_node(Service& service, const ipc::Request& request) {
  return place_node(service, request, &client::ApiClient::copy_node);
}

Reply shortcut_create(Service& service, const ipc::Request& request) {
  return place_node(service, request, &client::ApiClient::create_shortcut);
}

Reply node_versions(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = need(request, "node_id");
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto listing = (*runtime)->client->versions(std::move(*node_id));
  auto versions = co_await std::move(listing);
  if (!versions) co_return unexpected(std::move(versions.error()));
  // The list is wrapped in an object under "items", not returned as a bare array.
  co_return Json{{"items", ipc_json::version(std::move(*versions))}};
}

Reply version_restore(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto keys = need_all(request, {"node_id", "version_id"});
  if (!keys) co_return unexpected(std::move(keys.error()));
  auto& [node_id, version_id] = *keys;
  // Answers with the node after the restoring, not with the version. The etag is optional: without
  // it the call is made with none.
  auto restoring = (*runtime)->client->restore_version(std::move(node_id), std::move(version_id),
                                                       request.str("etag"));
  auto node = co_await std::move(restoring);
  if (!node) co_return unexpected(std::move(node.error()));
  co_return ipc_json::node(std::move(*node));
}

Reply nodes_bulk(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto op = need(request, "op");
  if (!op) co_return unexpected(std::move(op.error()));
  auto ids = str_list(request, "ids");
  // An empty selection is stopped here, so both bulk functions can count on at least one id.
  if (ids.empty()) co_return unexpected(Error::message("Ничего не выбрано"));

  static const version::SemVer kBulkSince{1, 17, 0, {}, {}};
  static const version::SemVer kNameRuleSince{1, 19, 0, {}, {}};
  // The version decides, so it is asked for when not in yet: a bulk request right after a start
  // is then neither refused nor sent node by node to a server that takes it whole.
  auto asking = service.known_server_info(*runtime);
  // Awaited for its effect only. If the information still cannot be had, server_since gives false
  // below and the nodes are handled one by one.
  co_await std::move(asking);
  if (server_since(**runtime, kBulkSince)) {
    // Two thresholds: a server of 1.16 gets one request per node, one of 1.18 gets bulk requests
    // without the name rule, and one of 1.19 gets them with it.
    const bool on_conflict = server_since(**runtime, kNameRuleSince);
    auto sending = bulk_on_server(*runtime, request, std::move(*op), std::move(ids), on_conflict);
    co_return co_await std::move(sending);
  }
  // No retry or switch between the two ways: an error of the one chosen is the answer.
  auto sending = bulk_per_node(*runtime, request, std::move(*op), std::move(ids));
  co_return co_await std::move(sending);
}

Reply search(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto q = need(request, "q");
  if (!q) co_return unexpected(std::move(q.error()));
  // The check below and the search both use the trimmed text, so " plan " searches for "plan" and
  // a query of spaces alone is refused without a request.
  const std::string trimmed(transport::trim_white_space(*q));
  if (trimmed.empty()) co_return unexpected(Error::message("нужен q"));
  // Both filters are optional: the storage to search in and the cursor of the next page are passed
  // on only if given.
  auto asking =
      (*runtime)->client->search(trimmed, request.str("storage_id"), request.str("cursor"));
  auto page = co_await std::move(asking);
  if (!page) co_return unexpected(std::move(page.error()));
  co_return ipc_json::page(std::move(*page));
}

Reply places(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::places);
}

Reply place_items(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto list = required(request, "list", "нужен list");
  if (!list) co_return unexpected(std::move(list.error()));
  const auto max = capped_limit(request, "max", kPlaceItems, kPlaceItemsCap);
  // The path comes from the caller here, not from the server: its faults are the caller's, and
  // a path with nothing after the prefix names no list.
  auto segments = client::ApiClient::client_api_segments(*list);
  // The segments serve only as a check of the path; the call below is given the caller's text
  // itself.
  if (!segments) co_return unexpected(Error::message(segments.error().text()));
  if (*segments == std::vector<std::string>{""})
    co_return unexpected(Error::message(fmt::format("путь места не разобран: {}", *list)));
  // Compares an optional with true, so a missing value counts as false and the list comes back
  // without the merging.
  const bool recent = request.boolean("recent") == true;

  // Gathers the whole list up to `max` nodes, so the caller gets no cursor to go on with; what
  // lies beyond the cap of 10000 cannot be asked for here.
  auto listing = (*runtime)->client->list_all(std::move(*list), max);
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return unexpected(std::move(nodes.error()));
  Json items = ipc_json::node_list(std::move(*nodes));
  if (!recent) co_return items;

  // The elements are moved out of `items`, which must not be used after this line.
  std::vector<Json> server_items(std::make_move_iterator(items.begin()),
                                 std::make_move_iterator(items.end()));
  // Taken before the work is queued, so a wait for a free thread does not shift the time the
  // merging works with.
  const std::int64_t now = utc_now().seconds;
  // Holds everything it needs by value, since it runs on another executor: the journal for this
  // storage's key, the server's items and the time. It takes no reference to the request or to
  // locals of this coroutine.
  std::function<Json()> merging =
      [journal = recent::RecentJournal(service.dirs.root, (*runtime)->config.key),
       server_items = std::move(server_items),
       now] { return Json(journal.merge(server_items, now)); };
  // The merging goes to the blocking executor, so that the coroutine's own thread is not held up
  // by it.
  auto merged = run_blocking(service.env.executors.blocking, std::move(merging));
  co_return co_await std::move(merged);
}

Reply trash_list(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // One page at a time, with the cursor optional, in contrast to place_items, which collects the
  // pages itself.
  auto asking = (*runtime)->client->trash(request.str("cursor"));
  auto page = co_await std::move(asking);
  if (!page) co_return unexpected(std::move(page.error()));
  co_return ipc_json::page(std::move(*page));
}

Reply trash_restore(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = required_node_id(request);
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  auto restoring = (*runtime)->client->restore_from_trash(std::move(*node_id));
  auto node = co_await std::move(restoring);
  if (!node) co_return unexpected(std::move(node.error()));
  // The reply is the restored node, so the caller can show it without asking again.
  co_return ipc_json::node(std::move(*node));
}

Reply trash_delete(Service& service, const ipc::Request& request) {
  // The reader passed in is required_node_id, as in the other commands on a single node here, so a
  // missing id gives the same error.
  return remove_by_id(service, request, required_node_id, &client::ApiClient::purge_trash_item);
}

Reply trash_empty(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  // The server's counts when it gives them; otherwise what left the trash and what stayed in it.
  auto counting = (*runtime)->client->trash_count();
  auto before = co_await std::move(counting);
  if (!before) co_return unexpected(std::move(before.error()));
  auto emptying = (*runtime)->client->empty_trash();
  auto emptied = co_await std::move(emptying);
  if (!emptied) co_return unexpected(std::move(emptied.error()));
  // This field decides whose numbers are used: once "deleted" is a whole number, a missing
  // "failed" is read as 0 and no second count is made.
  const auto deleted = whole_count(answer_field(*emptied, "deleted"));
  if (deleted) {
    const auto failed = whole_count(answer_field(*emptied, "failed")).value_or(0);
    co_return Json{{"deleted", *deleted}, {"failed", failed}};
  }
  auto recounting = (*runtime)->client->trash_count();
  auto after = co_await std::move(recounting);
  if (!after) co_return unexpected(std::move(after.error()));
  // With 12 items before and 3 after, the answer is 9 deleted and 3 failed. Items put into the
  // trash meanwhile can make the second count the larger; deleted is then 0 instead of the result
  // of a subtraction below zero.
  co_return Json{{"deleted", *before > *after ? *before - *after : 0}, {"failed", *after}};
}

Reply favorite_set(Service& service, const ipc::Request& request) {
  auto finding = storage_of(service, request);
  auto runtime = co_await std::move(finding);
  if (!runtime) co_return unexpected(std::move(runtime.error()));
  auto node_id = required_node_id(request);
  if (!node_id) co_return unexpected(std::move(node_id.error()));
  // Only an explicit false takes the mark away.
  const bool on = request.boolean("on").value_or(true);
  auto setting = (*runtime)->client->set_favorite(std::move(*node_id), on);
  auto set = co_await std::move(setting);
  if (!set) co_return unexpected(std::move(set.error()));
  // The mark reported is the one asked for, since the call's own result is used only to detect a
  // failure.
  Json answer = ok_reply();
  answer["favorite"] = on;
  co_return answer;
}

Reply me_usage(Service& service, const ipc::Request& request) {
  return plain_get(service, request, &client::ApiClient::usage);
}

}  // namespace sk::service::commands
