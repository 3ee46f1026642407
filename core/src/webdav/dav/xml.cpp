/*
 * Turns WebDAV request bodies into plain values and escapes text for the answers. The parsers
 * share one loader that checks size, well-formedness and the root element; they then walk the
 * child elements and resolve a name to namespace and local part before comparing it. The first
 * failure ends the parse and travels up unchanged as a BodyError. Elements a parser has no use for
 * are skipped, but their own names must still resolve.
 */
#include "webdav/dav/xml.h"

#include <pugixml.hpp>

#include "base/utf8.h"

namespace sk::webdav::dav {

namespace xml_read {
namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

BodyError bad(std::string reason) {
  return BodyError{400, std::move(reason)};
}

// The namespace bound to `prefix` where `node` stands; none for a prefix never declared.
std::optional<std::string_view> lookup(pugi::xml_node node, std::string_view prefix) {
  // The namespace standard itself binds this prefix, so it needs no declaration in the body.
  if (prefix == "xml") return kXmlNs;
  std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // Starts at the element itself and climbs, so the nearest declaration wins: in <a
  // xmlns:p="X"><p:b xmlns:p="Y"/></a> the inner element is in Y.
  for (auto n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (auto a = n.attribute(attr.c_str())) {
      const std::string_view value = a.value();
      // Undeclaring a prefix is not XML 1.0: such a prefix stays unbound.
      if (!prefix.empty() && value.empty()) return std::nullopt;
      // For the default namespace an empty value is legal: xmlns="" cancels an outer default and
      // puts the element in no namespace.
      return value;
    }
  }
  if (prefix.empty()) return std::string_view();
  return std::nullopt;
}

// The element's namespace and local name; an unbound prefix is an error of the whole body.
Expected<QName, BodyError> qname(pugi::xml_node node) {
  const std::string_view full = node.name();
  const auto colon = full.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? "" : full.substr(0, colon);
  const std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
  // Without the second test ":prop" would be looked up with an empty prefix and pass as an element
  // of the default namespace.
  if (local.empty() || (colon != std::string_view::npos && prefix.empty()))
    return unexpected(bad("malformed element name"));
  const auto ns = lookup(node, prefix);
  if (!ns) return unexpected(bad("unbound namespace prefix " + std::string(prefix)));
  return QName{std::string(*ns), std::string(local)};
}

bool is_dav(const QName& q, std::string_view name) {
  return q.ns == kDavNs && q.name == name;
}

// Parses the body and checks its one root element.
Expected<pugi::xml_node, BodyError> load(pugi::xml_document& doc, std::string_view body,
                                         std::string_view root_name) {
  if (body.size() > kMaxXmlBody) return unexpected(BodyError{413, "body too large"});
  // load_buffer copies the bytes, so the tree does not depend on `body` afterwards. Naming UTF-8
  // keeps pugixml from guessing the encoding.
  const auto parsed = doc.load_buffer(body.data(), body.size(),
                                      pugi::parse_default & ~pugi::parse_pi, pugi::encoding_utf8);
  if (!parsed) return unexpected(bad(std::string("malformed XML: ") + parsed.description()));
  pugi::xml_node root;
  for (auto child : doc.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      return unexpected(bad("text outside the root element"));
    if (child.type() != pugi::node_element) continue;
    // pugixml itself accepts several top-level elements, XML does not.
    if (root) return unexpected(bad("more than one root element"));
    root = child;
  }
  if (!root) return unexpected(bad("no root element"));
  auto name = qname(root);
  if (!name) return unexpected(std::move(name.error()));
  if (!is_dav(*name, root_name))
    return unexpected(bad("root element is not DAV:" + std::string(root_name)));
  // The node is only a handle into `doc`: the caller has to keep the document alive while it walks
  // the tree.
  return root;
}

// The element children of a DAV:prop, as names.
Expected<std::vector<QName>, BodyError> names_in(pugi::xml_node prop) {
  // Order and duplicates are kept. Only direct children count; the values inside them are not
  // looked at.
  std::vector<QName> out;
  for (auto child : prop.children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = qname(child);
    if (!name) return unexpected(std::move(name.error()));
    out.push_back(std::move(*name));
  }
  return out;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: for " a b" and a newline, first is 1 and last is
  // 3, which gives the 3 bytes "a b". The early return above keeps npos out of this sum.
  return std::string(text.substr(first, text.find_last_not_of(ws) - first + 1));
}

}  // namespace
}  // namespace xml_read

Expected<PropfindBody, BodyError> parse_propfind(std::string_view body) {
  PropfindBody out;
  // A body of nothing but whitespace counts as empty too. This has to come before the loader,
  // which answers 400 when there is no root element.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  pugi::xml_document doc;
  auto root = xml_read::load(doc, body, "propfind");
  if (!root) return unexpected(std::move(root.error()));
  // Counted rather than checked on the spot, so a repeated element of the same kind is refused as
  // well as a mix of kinds.
  int kinds = 0;
  for (auto child : root->children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = xml_read::qname(child);
    if (!name) return unexpected(std::move(name.error()));
    if (name->ns != kDavNs) continue;  // extensions the server does not know are ignored
    if (name->name == "allprop") {
      out.kind = PropfindBody::Kind::all_prop;
      ++kinds;
    } else if (name->name == "propname") {
      out.kind = PropfindBody::Kind::prop_name;
      ++kinds;
    } else if (name->name == "prop") {
      out.kind = PropfindBody::Kind::prop;
      auto props = xml_read::names_in(child);
      if (!props) return unexpected(std::move(props.error()));
      out.props = std::move(*props);
      ++kinds;
    } else if (name->name == "include") {
      auto props = xml_read::names_in(child);
      if (!props) return unexpected(std::move(props.error()));
      // Several include elements add up.
      out.include.insert(out.include.end(), props->begin(), props->end());
    }
  }
  // Zero passes: a propfind that names no kind, or holds only include, keeps the default of all
  // properties.
  if (kinds > 1)
    return unexpected(xml_read::bad("propfind holds more than one of allprop, propname, prop"));
  // Done after the loop because include may stand before the element that decides the kind.
  if (out.kind != PropfindBody::Kind::all_prop) out.include.clear();
  return out;
}

Expected<ProppatchBody, BodyError> parse_proppatch(std::string_view body) {
  pugi::xml_document doc;
  // A blank body gets no special meaning here, unlike in PROPFIND: the loader refuses it.
  auto root = xml_read::load(doc, body, "propertyupdate");
  if (!root) return unexpected(std::move(root.error()));
  ProppatchBody out;
  for (auto child : root->children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = xml_read::qname(child);
    if (!name) return unexpected(std::move(name.error()));
    const bool set = xml_read::is_dav(*name, "set");
    if (!set && !xml_read::is_dav(*name, "remove")) continue;
    // Set by the mere presence of DAV:prop, so a set holding an empty prop is accepted and adds no
    // change.
    bool has_prop = false;
    for (auto inner : child.children()) {
      if (inner.type() != pugi::node_element) continue;
      auto inner_name = xml_read::qname(inner);
      if (!inner_name) return unexpected(std::move(inner_name.error()));
      if (!xml_read::is_dav(*inner_name, "prop")) continue;
      has_prop = true;
      auto props = xml_read::names_in(inner);
      if (!props) return unexpected(std::move(props.error()));
      // One change per property, flagged by its enclosing element: a set of a and b followed by a
      // remove of c gives {false, a}, {false, b}, {true, c}.
      for (auto& p : *props) out.changes.push_back({!set, std::move(p)});
    }
    if (!has_prop) return unexpected(xml_read::bad("set or remove without DAV:prop"));
  }
  return out;
}

Expected<LockBody, BodyError> parse_lockinfo(std::string_view body) {
  pugi::xml_document doc;
  auto root = xml_read::load(doc, body, "lockinfo");
  if (!root) return unexpected(std::move(root.error()));
  LockBody out;
  // Needed because LockBody starts out exclusive: the default alone cannot tell a requested scope
  // from a missing one.
  bool scoped = false;
  for (auto child : root->children()) {
    if (child.type() != pugi::node_element) continue;
    auto name = xml_read::qname(child);
    if (!name) return unexpected(std::move(name.error()));
    if (xml_read::is_dav(*name, "lockscope")) {
      for (auto scope : child.children()) {
        if (scope.type() != pugi::node_element) continue;
        auto scope_name = xml_read::qname(scope);
        if (!scope_name) return unexpected(std::move(scope_name.error()));
        if (xml_read::is_dav(*scope_name, "exclusive") || xml_read::is_dav(*scope_name, "shared")) {
          // If several scopes are given, the last one stands.
          out.exclusive = scope_name->name == "exclusive";
          scoped = true;
        }
      }
    } else if (xml_read::is_dav(*name, "owner")) {
      for (auto inner : child.children()) {
        if (inner.type() != pugi::node_element) continue;
        auto inner_name = xml_read::qname(inner);
        if (!inner_name) return unexpected(std::move(inner_name.error()));
        if (xml_read::is_dav(*inner_name, "href"))
          out.owner_href = xml_read::trimmed(inner.text().get());
      }
      // Reached only when no DAV:href was seen; an empty href still counts as seen. pugixml's
      // text() takes the element's first direct text node, so <owner>Ann</owner> gives "Ann",
      // while text nested in another child element is not picked up.
      if (!out.owner_href) out.owner_text = xml_read::trimmed(child.text().get());
    }
  }
  if (!scoped)
    return unexpected(xml_read::bad("lockinfo without an exclusive or shared lockscope"));
  return out;
}

// Unchanged bytes are copied in runs. For "a<b" the loop stops at i = 1, copies "a", adds "&lt;"
// and sets run to 2; the final flush copies "b".
void append_escaped(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush_to = [&](std::size_t end) { out.append(text.data() + run, end - run); };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string_view replacement;
    std::size_t length = 1;
    if (c >= 0x80) {
      length = utf8::sequence_length(text.substr(i));
      // Zero means no valid sequence starts here. Only this one byte is replaced, so the bytes
      // after it are examined afresh and valid text behind the damage survives.
      if (length == 0) {
        replacement = xml_read::kReplacement;
        length = 1;
      } else if (length == 3 && c == 0xEF && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                 static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
        replacement = xml_read::kReplacement;  // U+FFFE and U+FFFF are not XML characters
      }
    } else if (c == '&') {
      replacement = "&amp;";
    } else if (c == '<') {
      replacement = "&lt;";
    } else if (c == '>') {
      // A bare "]]>" is not allowed in element content, so ">" is escaped too.
      replacement = "&gt;";
    } else if (c == '"') {
      // The single quote is left alone, so attribute values made with this must be delimited by
      // double quotes.
      replacement = "&quot;";
    } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      replacement = xml_read::kReplacement;
    }
    // An empty replacement means the bytes may stay: they remain part of the current run.
    if (!replacement.empty()) {
      flush_to(i);
      out += replacement;
      run = i + length;
    }
    // Steps over a valid multi-byte character whole, so its later bytes are never tested on their
    // own.
    i += length;
  }
  flush_to(text.size());
}

}  // namespace sk::webdav::dav
