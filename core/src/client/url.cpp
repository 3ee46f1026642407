/*
 * Turns address text into a Url and back, and encodes or decodes the pieces that go into one. Text
 * to be parsed first passes through prepare, which makes browser-style input acceptable to the
 * strict Boost.URL parser; parse_url then normalises scheme, host, port and path. resolve_url
 * combines a reference with its base and hands the result to parse_url, so both routes obey the
 * same rules. The encoders work on raw text and append_query on a finished URL string, without
 * parsing it. No state is kept between calls.
 */
#include "client/url.h"

#include <idn2.h>

#include <array>
#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "client/link_query.h"

namespace sk::client {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Taking an unsigned char keeps both indexes within 0..15: 0x2F gives kHex[2] and kHex[15], hence
// "%2F".
void put_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects s[i] to be the percent sign. Both digits must lie inside the text, so "%4" at the very
// end is no escape.
bool escape_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

void lower(std::string& s) {
  for (char& c : s) c = ascii::lower(c);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" has no default port, yet its host and empty path are normalised like those of the web
// schemes.
bool special(std::string_view scheme) {
  return default_port(scheme) || scheme == "file";
}

// Browsers drop tabs and line breaks anywhere, trim controls and spaces at both ends, and take
// spaces, non-ASCII bytes and a few punctuation marks as data; the strict parser wants those
// percent-encoded.
std::string prepare(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  // An escape that is already valid stays as it is, so nothing is encoded twice, while a stray
  // percent sign becomes data: "a b%zz%20" turns into "a%20b%25zz%20".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const bool data = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
                      c == '{' || c == '}' || c == '|' || c == '^' ||
                      (c == '%' && !escape_at(text, i));
    if (data)
      put_escaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// The ASCII form of a domain; non-ASCII labels become their IDNA form.
Expected<std::string, std::string> domain_to_ascii(std::string domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (!ascii) {
    // The library allocates the result, so it is copied into the string and then released with
    // idn2_free.
    char* out = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&out), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return unexpected(std::string(idn2_strerror(rc)));
    domain = out;
    idn2_free(out);
  }
  // Lowering and checking come after the conversion so that they cover its output too. The caller
  // passes a decoded host, which means "%2F" arrives here as "/" and is refused instead of
  // splitting the address when it is written out again.
  lower(domain);
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos)
      return unexpected(std::string("invalid host"));
  }
  return domain;
}

}  // namespace

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ':' + std::to_string(*port);
  return out;
}

std::string Url::with_path(std::string_view new_path) const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + '@';
  out += host;
  if (port) out += ':' + std::to_string(*port);
  // The path is appended unchanged: the caller supplies the leading slash and any
  // percent-encoding.
  out += new_path;
  return out;
}

std::string Url::text() const {
  std::string out = with_path(path);
  // A query that is present but empty still writes its "?", unlike an absent one; the same holds
  // for the fragment and "#".
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

Expected<Url, std::string> parse_url(std::string_view text) {
  // The parsed view points into this string, which must therefore outlive every read of u below.
  const std::string prepared = prepare(text);
  const auto parsed = boost::urls::parse_uri(prepared);
  if (!parsed) return unexpected(parsed.error().message());
  const auto& u = *parsed;
  Url out;
  out.scheme = u.scheme();
  // Lowered before anything else because special and default_port compare with lower-case names:
  // "HTTPS" would match neither.
  lower(out.scheme);
  if (u.has_userinfo()) out.userinfo = u.encoded_userinfo();
  // Only names under special schemes are decoded and converted to IDNA. Under other schemes a name
  // keeps its escapes and case, while an IP literal is lowered in either case.
  if (u.host_type() == boost::urls::host_type::name && special(out.scheme)) {
    auto host = domain_to_ascii(u.host());
    if (!host) return unexpected(std::move(host.error()));
    out.host = std::move(*host);
  } else {
    out.host = u.encoded_host();
    if (u.host_type() != boost::urls::host_type::name) lower(out.host);
  }
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports overflow of unsigned through ec, and the last test catches values that
    // fit there but not in 16 bits, such as 70000.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535)
      return unexpected(std::string("invalid port"));
    // For a scheme without a default the right side is empty and unequal to any number, so the
    // port is kept. With https, 443 is dropped and 8443 stays.
    if (value != default_port(out.scheme)) out.port = static_cast<std::uint16_t>(value);
  }
  out.path = u.encoded_path();
  if (out.path.empty() && special(out.scheme)) out.path = "/";
  if (u.has_query()) out.query = u.encoded_query();
  if (u.has_fragment()) out.fragment = u.encoded_fragment();
  return out;
}

Expected<Url, std::string> resolve_url(std::string_view base, std::string_view reference) {
  // Both prepared strings must stay alive until resolve has run, since the parsed values are views
  // into them.
  const std::string prepared_base = prepare(base);
  const std::string prepared = prepare(reference);
  const auto parsed_base = boost::urls::parse_uri(prepared_base);
  if (!parsed_base) return unexpected(parsed_base.error().message());
  const auto ref = boost::urls::parse_uri_reference(prepared);
  if (!ref) return unexpected(ref.error().message());
  boost::urls::url resolved;
  if (const auto done = boost::urls::resolve(*parsed_base, *ref, resolved); !done)
    return unexpected(done.error().message());
  return parse_url(resolved.buffer());
}

std::string encode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // The percent sign is escaped too, so the segment must arrive unencoded: "a%20b" would become
    // "a%2520b". A slash becomes "%2F" and cannot start another segment.
    if (c < 0x21 || c > 0x7E ||
        std::string_view("\"#<>?`{}/%\\").find(static_cast<char>(c)) != std::string_view::npos)
      put_escaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A literal plus is not in the plain set, because a decoder reads it as a space: "a b+c"
    // becomes "a+b%2Bc".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain)
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      put_escaped(out, c);
  }
  return out;
}

std::string form_decode_value(std::string_view part) {
  return utf8::lossy(form_unescape(part));
}

std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text) {
  // The UTF-8 repair runs on each key and value after the text has been split, so a broken byte in
  // one cannot affect its neighbours.
  auto pairs = form_pairs(text);
  for (auto& [key, value] : pairs) {
    key = utf8::lossy(key);
    value = utf8::lossy(value);
  }
  return pairs;
}

std::string append_query(std::string url, std::span<const QueryPair> pairs) {
  // The fragment is cut off before the search for "?", since a question mark after "#" belongs to
  // the fragment and does not start a query.
  const std::size_t hash = url.find('#');
  std::string fragment;
  if (hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  const std::size_t question = url.find('?');
  if (question == std::string::npos) url += '?';
  // Tells whether the next pair needs a "&" before it. Adding k=v to "/p?" gives "/p?k=v", and
  // adding it to "/p?x=1#f" gives "/p?x=1&k=v#f".
  bool empty = question == std::string::npos || question + 1 == url.size();
  for (const auto& pair : pairs) {
    // A skipped pair leaves the flag alone, so no stray "&" appears. An empty value is still a
    // value and is written as "k=".
    if (!pair.value) continue;
    if (!empty) url += '&';
    url += form_encode(pair.key);
    url += '=';
    url += form_encode(*pair.value);
    empty = false;
  }
  return url + fragment;
}

}  // namespace sk::client
