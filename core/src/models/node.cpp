#include "models/node.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace sk::json {

using models::Capabilities;
using models::Label;
using models::Node;

const RecordDesc& RecordTraits<Capabilities>::desc() {
  static const RecordDesc d{"Capabilities",
                            {
                                defaulted<&Capabilities::read>("read"),
                                defaulted<&Capabilities::download>("download"),
                                defaulted<&Capabilities::write>("write"),
                                defaulted<&Capabilities::create_children>("create_children"),
                                defaulted<&Capabilities::rename>("rename"),
                                defaulted<&Capabilities::move>("move"),
                                defaulted<&Capabilities::remove>("delete"),
                                defaulted<&Capabilities::share>("share"),
                                defaulted<&Capabilities::public_link>("public_link"),
                                defaulted<&Capabilities::offline>("offline"),
                                defaulted<&Capabilities::create_shortcut>("create_shortcut"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<Label>::desc() {
  static const RecordDesc d{"Label",
                            {
                                defaulted<&Label::id>("id"),
                                defaulted<&Label::title>("title"),
                                defaulted<&Label::color>("color"),
                            }};
  return d;
}

// "parent_id" may be null but, like the required fields, not left off the array form.
const RecordDesc& RecordTraits<Node>::desc() {
  static const RecordDesc d{"Node",
                            {
                                required<&Node::id>("id"),
                                required<&Node::type>("type"),
                                required<&Node::name>("name"),
                                optional<&Node::parent_id>("parent_id"),
                                defaulted<&Node::storage_id>("storage_id"),
                                required<&Node::etag>("etag"),
                                defaulted<&Node::size>("size"),
                                defaulted<&Node::modified_at>("modified_at"),
                                defaulted<&Node::created_at>("created_at"),
                                defaulted<&Node::version_id>("version_id"),
                                defaulted<&Node::sha256>("sha256"),
                                defaulted<&Node::crc32>("crc32"),
                                defaulted<&Node::mime>("mime"),
                                defaulted<&Node::owner>("owner"),
                                defaulted<&Node::locked_by>("locked_by"),
                                defaulted<&Node::labels>("labels"),
                                required<&Node::can>("can"),
                                defaulted<&Node::web_url>("web_url"),
                                defaulted<&Node::favorite>("favorite"),
                                defaulted<&Node::shortcut>("shortcut"),
                                defaulted<&Node::recipients>("recipients"),
                                defaulted<&Node::public_links>("public_links"),
                                defaulted<&Node::team>("team"),
                                defaulted<&Node::children_count>("children_count"),
                                defaulted<&Node::path>("path"),
                                defaulted<&Node::owner_name>("owner_name"),
                                defaulted<&Node::versions_count>("versions_count"),
                                defaulted<&Node::created_by>("created_by"),
                                defaulted<&Node::modified_by>("modified_by"),
                                defaulted<&Node::tags>("tags"),
                                defaulted<&Node::grif>("grif"),
                                defaulted<&Node::comments_count>("comments_count"),
                                defaulted<&Node::views_count>("views_count"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

namespace {

// Puts `key` only when the node holds a value.
template <class T>
void put_held(Answer& a, const char* key, std::optional<T>& v) {
  if (v) a[key] = Answer(std::move(*v));
}

}  // namespace

Answer capabilities(const models::Capabilities& c) {
  Answer a = Answer::object();
  a["read"] = c.read;
  a["download"] = c.download;
  a["write"] = c.write;
  a["create_children"] = c.create_children;
  a["rename"] = c.rename;
  a["move"] = c.move;
  a["delete"] = c.remove;
  a["share"] = c.share;
  a["public_link"] = c.public_link;
  a["offline"] = c.offline;
  a["create_shortcut"] = c.create_shortcut;
  return a;
}

Answer label(models::Label l) {
  Answer a = Answer::object();
  a["id"] = text(std::move(l.id));
  a["title"] = text(std::move(l.title));
  a["color"] = text(std::move(l.color));
  return a;
}

Answer node(models::Node n) {
  Answer a = Answer::object();
  a["id"] = std::move(n.id);
  a["type"] = json::word_of(n.type);
  a["name"] = std::move(n.name);
  a["parent_id"] = text(std::move(n.parent_id));
  a["storage_id"] = text(std::move(n.storage_id));
  a["etag"] = std::move(n.etag);
  a["size"] = count(n.size);
  a["modified_at"] = timestamp(n.modified_at);
  a["created_at"] = timestamp(n.created_at);
  a["version_id"] = text(std::move(n.version_id));
  a["sha256"] = text(std::move(n.sha256));
  a["crc32"] = text(std::move(n.crc32));
  a["mime"] = text(std::move(n.mime));
  a["owner"] = text(std::move(n.owner));
  a["locked_by"] = text(std::move(n.locked_by));
  a["labels"] = list(n.labels, [](models::Label& l) { return label(std::move(l)); });
  a["can"] = capabilities(n.can);
  a["web_url"] = text(std::move(n.web_url));

  put_held(a, "favorite", n.favorite);
  put_held(a, "shortcut", n.shortcut);
  put_held(a, "recipients", n.recipients);
  put_held(a, "public_links", n.public_links);
  put_held(a, "team", n.team);
  put_held(a, "children_count", n.children_count);
  put_held(a, "path", n.path);
  put_held(a, "owner_name", n.owner_name);
  put_held(a, "versions_count", n.versions_count);
  put_held(a, "created_by", n.created_by);
  put_held(a, "modified_by", n.modified_by);
  if (!n.tags.empty()) a["tags"] = std::move(n.tags);
  put_held(a, "grif", n.grif);
  put_held(a, "comments_count", n.comments_count);
  put_held(a, "views_count", n.views_count);
  return a;
}

Answer node(models::SentNode s) {
  Answer a = node(std::move(s.node));
  if (!s.sent.is_object()) return a;  // the array form has no keys of its own
  const auto& declared = json::RecordTraits<models::Node>::desc().by_key;
  for (auto& [key, value] : s.sent.items()) {
    const bool known = std::binary_search(
        declared.begin(), declared.end(), std::pair<std::string_view, std::size_t>{key, 0},
        [](const auto& x, const auto& y) { return x.first < y.first; });
    if (!known) a[key] = std::move(value);
  }
  return a;
}

Answer node_list(std::vector<models::Node> nodes) {
  // Each node is taken over as its object is built, so a long listing is not held twice.
  return list(nodes, [](models::Node& n) { return node(std::move(n)); });
}

Answer page(models::Page<models::Node> p) {
  Answer a = Answer::object();
  a["items"] = node_list(std::move(p.items));
  a["next_cursor"] = text(std::move(p.next_cursor));
  return a;
}

}  // namespace sk::ipc_json
