#pragma once

// The XML of WebDAV request bodies read into plain values, and the escaping the answers use. The
// reader resolves namespaces (prefixes, the default namespace) so that elements are matched by
// namespace and local name, never by how a client spelled its prefix.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace sk::webdav::dav {

inline constexpr std::string_view kDavNs = "DAV:";

// Request bodies above this size are refused (413) before they are parsed.
inline constexpr std::size_t kMaxXmlBody = 1 << 20;

struct QName {
  std::string ns;  // empty: no namespace
  std::string name;

  friend bool operator==(const QName&, const QName&) = default;
};

struct PropfindBody {
  enum class Kind { all_prop, prop_name, prop };
  Kind kind = Kind::all_prop;
  std::vector<QName> props;    // Prop: the properties asked for
  std::vector<QName> include;  // AllProp: further properties asked for by name
};

struct ProppatchBody {
  struct Change {
    bool remove = false;
    QName name;
  };
  std::vector<Change> changes;  // in document order
};

struct LockBody {
  bool exclusive = true;
  // The owner as the client gave it: a DAV:href, or its text.
  std::optional<std::string> owner_href;
  std::string owner_text;
};

// Why a body was refused: the status to answer (400, 413) and a short reason.
struct BodyError {
  std::uint16_t status = 400;
  std::string reason;
};

// An empty PROPFIND body asks for all properties.
Expected<PropfindBody, BodyError> parse_propfind(std::string_view body);
Expected<ProppatchBody, BodyError> parse_proppatch(std::string_view body);
Expected<LockBody, BodyError> parse_lockinfo(std::string_view body);

// Text escaped for element content and attribute values; bytes that XML 1.0 cannot carry (control
// characters, broken UTF-8) become U+FFFD so that the answer stays well-formed.
void append_escaped(std::string& out, std::string_view text);

}  // namespace sk::webdav::dav
