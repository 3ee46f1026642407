/*
 * Describes nodes, their labels and their rights for reading, and writes them as answers in two
 * ways: as a JSON tree or straight as compact text. Both go through the same `put_members`
 * templates, which decide the keys and their order, while `TreeOut` and `TextOut` decide how each
 * kind of value is written. `node`, `node_list` and `page` build trees; `NodeListText` builds
 * text, opening the array when constructed, taking batches through `add` and closing it in
 * `finish`. `node` for a `SentNode` also carries over keys the description does not declare.
 */
#include "models/node.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace sk::json {

using models::Capabilities;
using models::Label;
using models::Node;

// The key "delete" is held in the member `remove`, as `delete` is a C++ keyword. No key is
// required, so an empty object reads too.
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
  // "can" is required and stands seventeenth, so an array has to run at least that far; the values
  // after it may be left off. These keys are also the list by which `node` for a `SentNode` tells
  // known keys from extra ones: once a key is declared here it is no longer carried over by itself
  // and needs its own line in `put_members`.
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

using models::Capabilities;
using models::Label;
using models::Node;

// The members of the answers, each in ascending byte order of its keys, handed to an output: a
// tree that is an answer value, or compact text written straight (a long listing never becomes a
// tree). Both outputs take the same members, so the text is the dump of the tree.
template <class Out>
void put_members(Out& out, const Capabilities& c) {
  out.put("create_children", c.create_children);
  out.put("create_shortcut", c.create_shortcut);
  out.put("delete", c.remove);
  out.put("download", c.download);
  out.put("move", c.move);
  out.put("offline", c.offline);
  out.put("public_link", c.public_link);
  out.put("read", c.read);
  out.put("rename", c.rename);
  out.put("share", c.share);
  out.put("write", c.write);
}

template <class Out>
void put_members(Out& out, Label& l) {
  out.put("color", std::move(l.color));
  out.put("id", std::move(l.id));
  out.put("title", std::move(l.title));
}

// Eighteen keys always; the others only when the node holds them ("tags" when not empty).
template <class Out>
void put_members(Out& out, Node& n) {
  out.put("can", n.can);
  // Counts are passed as the optional itself: a plain integer would pick the `bool` overload of
  // the output and be written as true.
  if (n.children_count) out.put("children_count", n.children_count);
  if (n.comments_count) out.put("comments_count", n.comments_count);
  out.put("crc32", std::move(n.crc32));
  out.put("created_at", n.created_at);
  if (n.created_by) out.put("created_by", std::move(*n.created_by));
  out.put("etag", std::move(n.etag));
  // Dereferenced because the outputs have an overload for `bool` but none for an optional one.
  if (n.favorite) out.put("favorite", *n.favorite);
  if (n.grif) out.put("grif", std::move(*n.grif));
  out.put("id", std::move(n.id));
  // Passed without `std::move`: the label overloads take a non-const reference, to which an rvalue
  // would not bind.
  out.put("labels", n.labels);
  out.put("locked_by", std::move(n.locked_by));
  out.put("mime", std::move(n.mime));
  out.put("modified_at", n.modified_at);
  if (n.modified_by) out.put("modified_by", std::move(*n.modified_by));
  out.put("name", std::move(n.name));
  out.put("owner", std::move(n.owner));
  if (n.owner_name) out.put("owner_name", std::move(n.owner_name));
  out.put("parent_id", std::move(n.parent_id));
  if (n.path) out.put("path", std::move(n.path));
  if (n.public_links) out.put("public_links", std::move(*n.public_links));
  if (n.recipients) out.put("recipients", std::move(*n.recipients));
  out.put("sha256", std::move(n.sha256));
  if (n.shortcut) out.put("shortcut", std::move(*n.shortcut));
  out.put("size", n.size);
  out.put("storage_id", std::move(n.storage_id));
  if (!n.tags.empty()) out.put("tags", std::move(n.tags));
  if (n.team) out.put("team", std::move(*n.team));
  // Made a `std::string` so that both outputs pick their string overload.
  out.put("type", std::string(json::word_of(n.type)));
  out.put("version_id", std::move(n.version_id));
  if (n.versions_count) out.put("versions_count", n.versions_count);
  if (n.views_count) out.put("views_count", n.views_count);
  out.put("web_url", std::move(n.web_url));
}

// Members into an answer value.
struct TreeOut {
  Answer& a;
  template <class T>
  void put(const char* key, T&& v) {
    // Forwarding keeps a moved member an rvalue, so `value` takes its string over and the node is
    // left without it.
    a[key] = value(std::forward<T>(v));
  }
  static Answer value(std::string v) { return Answer(std::move(v)); }
  static Answer value(std::optional<std::string> v) { return text(std::move(v)); }
  static Answer value(std::optional<std::uint64_t> v) { return count(v); }
  static Answer value(const std::optional<Timestamp>& v) { return timestamp(v); }
  static Answer value(bool v) { return Answer(v); }
  static Answer value(nlohmann::json v) { return v; }
  static Answer value(std::vector<nlohmann::json> v) { return Answer(std::move(v)); }
  static Answer value(const Capabilities& c) { return capabilities(c); }
  static Answer value(std::vector<Label>& labels) {
    return list(labels, [](Label& l) { return label(std::move(l)); });
  }
};

// Members written as compact text, as json::dump writes their tree.
struct TextOut {
  json::Writer& w;
  template <class T>
  void put(const char* key, T&& v) {
    w.key(key);
    // `v` is an lvalue here even when the caller passed `std::move`, so the text form moves
    // nothing out of the node.
    write(v);
  }
  void write(const std::string& v) { w.string(v); }
  // The key is already written, so an empty optional must still give a value. Leaving a key out
  // altogether is decided earlier, in `put_members`.
  void write(const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); }
  void write(const std::optional<std::uint64_t>& v) { v ? w.number(*v) : w.null(); }
  void write(const std::optional<Timestamp>& v) {
    // Has to give the same text as `timestamp` does for the tree, or the two forms differ.
    v ? w.string(time::format_offset(*v)) : w.null();
  }
  void write(bool v) { w.boolean(v); }
  void write(const nlohmann::json& v) { w.any(v); }
  void write(const std::vector<nlohmann::json>& v) {
    w.begin_array();
    for (const auto& item : v) w.any(item);
    w.end_array();
  }
  void write(const Capabilities& c) {
    w.begin_object();
    put_members(*this, c);
    w.end_object();
  }
  void write(std::vector<Label>& labels) {
    w.begin_array();
    for (Label& l : labels) {
      w.begin_object();
      put_members(*this, l);
      w.end_object();
    }
    w.end_array();
  }
};

}  // namespace

Answer capabilities(const models::Capabilities& c) {
  Answer a = Answer::object();
  TreeOut out{a};
  put_members(out, c);
  return a;
}

Answer label(models::Label l) {
  Answer a = Answer::object();
  TreeOut out{a};
  put_members(out, l);
  return a;
}

Answer node(models::Node n) {
  Answer a = Answer::object();
  TreeOut out{a};
  put_members(out, n);
  return a;
}

// Known members come from the parsed node, and keys of the sent object that the description lacks
// are added after them. For a sent object holding "tags":[] and "x":1 the answer gains "x", while
// the empty "tags" stays out because it is a declared key.
Answer node(models::SentNode s) {
  Answer a = node(std::move(s.node));
  if (!s.sent.is_object()) return a;  // the array form has no keys of its own
  const auto& declared = json::RecordTraits<models::Node>::desc().by_key;
  for (auto& [key, value] : s.sent.items()) {
    // The search needs `by_key` in ascending order of key; in another order a declared key could
    // be missed and overwrite the member written above.
    const bool known =
        std::ranges::binary_search(declared, std::string_view(key), {}, &json::IndexedKey::key);
    if (!known) a[key] = std::move(value);
  }
  return a;
}

Answer node_list(std::vector<models::Node> nodes) {
  // Each node is taken over as its object is built, so a long listing is not held twice.
  return list(nodes, [](models::Node& n) { return node(std::move(n)); });
}

// Gives the text of the array `node_list` would build, for a list that is already complete;
// `NodeListText` itself serves nodes that come in batches.
std::string node_list_text(std::vector<models::Node> nodes) {
  NodeListText text;
  text.add(std::move(nodes));
  return std::move(text).finish();
}

NodeListText::NodeListText() {
  w_.begin_array();
}

// May be called again for further batches; an empty batch adds nothing and leaves the reservation
// to a later one.
void NodeListText::add(std::vector<models::Node> nodes) {
  TextOut out{w_};
  for (models::Node& n : nodes) {
    // Taken before the object opens, so that the difference below is the length of this node's
    // text.
    const std::size_t before = w_.out().size();
    w_.begin_object();
    put_members(out, n);
    w_.end_object();
    // Room for the batch at the first node's length and a quarter more, so that a long listing's
    // text is not moved to ever larger buffers while it is written.
    if (!reserved_) {
      reserved_ = true;
      const std::size_t length = w_.out().size() - before;
      // With "[" and a first node of 400 bytes in a batch of 100, this asks for 401 + 400 * 125 +
      // 64 = 50465 bytes. It is only an estimate: if later nodes are longer, the text still grows
      // as needed.
      w_.out().reserve(w_.out().size() + length * (nodes.size() + nodes.size() / 4) + 64);
    }
  }
}

// Callable on an rvalue only, as in `std::move(text).finish()`, since it closes the array and
// takes the text away. With no node added the result is [].
std::string NodeListText::finish() && {
  w_.end_array();
  return w_.take();
}

Answer page(models::Page<models::Node> p) {
  Answer a = Answer::object();
  a["items"] = node_list(std::move(p.items));
  // Null when the page has no cursor; the key is there either way.
  a["next_cursor"] = text(std::move(p.next_cursor));
  return a;
}

}  // namespace sk::ipc_json
