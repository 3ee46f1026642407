/*
 * Answers WebDAV requests over a DavFileSystem. handle() decodes the path, strips the prefix and
 * normalizes the rest, then gathers file system, request and path in a Ctx on which one method
 * coroutine works. Those coroutines share the header parsing, the precondition check and the XML
 * builders, and turn file-system errors into statuses, mostly through status_of. A method that
 * judges preconditions does so before it changes anything. Locks and dead properties are answered
 * but not kept, so no state passes from one request to the next.
 */
#include "webdav/dav/handler.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/time.h"
#include "base/utf8.h"
#include "client/url.h"
#include "webdav/dav/xml.h"

namespace sk::webdav::dav {

namespace dav_handler {
namespace {

using http::Request;
using http::Response;

// The most of an upload held before it is written on.
constexpr std::size_t kPiece = 1 << 20;
// Pieces of a download: each one costs a trip to the blocking pool and back (a cached file is
// decrypted there), which at 1 MiB held a cached GET to about half of a plain file server's rate;
// 4 MiB still bounds what a connection holds.
constexpr std::size_t kDownloadPiece = 4 << 20;

constexpr std::string_view kXmlType = "application/xml; charset=utf-8";
// Must open each XML body: the builders below append to a string that starts with it.
constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// Sent with OPTIONS and with the 501 for an unknown method; a method added to handle() belongs
// here too.
constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK";
// do_lock puts this before a new UUID, and token_in_if knows a token of ours by it.
constexpr std::string_view kLockTokenScheme = "opaquelocktoken:";
constexpr std::string_view kDefaultTimeout = "Second-3600";

// ---- Small answers ------------------------------------------------------------------------

Response status_only(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response xml_answer(std::uint16_t status, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", kXmlType);
  r.body = std::move(body);
  return r;
}

// Phrases for the status lines inside multistatus bodies. A status that can reach append_status,
// status_of's among them, needs a case here, or it is shown as "Unknown".
std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    default:
      return "Unknown";
  }
}

// The D: prefix must be bound to DAV: by an element around this one; the callers do that on the
// multistatus root.
void append_status(std::string& out, std::uint16_t status) {
  out += "<D:status>HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "</D:status>";
}

// ---- Paths ---------------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative for a character that is no hex digit, which percent_decode tests for.
  return -1;
}

// Every "%" must start two hex digits; a decoded NUL is refused as well.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two more characters must follow the "%": "%4" at the end is refused, while "%41" just fits
      // and gives "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop's own increment passes the "%". Decoding is done once
      // only, so "%2541" becomes "%41" and not "A".
      i += 2;
    }
    // Catches a raw NUL as well as a decoded "%00".
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

// "/a/./b//c/../d" as "/a/b/d": empty and "." segments dropped, ".." never above the root.
std::string normalize(std::string_view path) {
  // The segments are views into path, joined into a new string at the end. The path comes here
  // already decoded, so "%2e%2e" acts as ".." and "%2F" separates segments.
  std::vector<std::string_view> segs;
  std::size_t at = 0;
  // Running up to and including the size lets an empty last segment, as after a final "/", pass
  // through and be dropped; at then becomes size + 1 and the loop ends.
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view seg = path.substr(at, end - at);
    if (seg == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    at = end + 1;
  }
  if (segs.empty()) return "/";
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  return out;
}

// The file-system path below `prefix`, none for a path outside it.
std::optional<std::string> below_prefix(std::string_view prefix, std::string_view decoded) {
  if (!decoded.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = decoded.substr(prefix.size());
  // The prefix must end at a segment's end: with prefix "/vol", the path "/volume/x" leaves
  // "ume/x" and is outside, while "/vol" itself leaves nothing and becomes "/".
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  // Normalized only after the prefix is cut off, so ".." cannot climb out of it: "/vol/../x"
  // becomes "/x" below the prefix.
  return normalize(rest);
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  // Both "/a" and "/" have the root as parent; "/a/b" gives "/a".
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

std::string child_of(std::string_view path, std::string_view name) {
  std::string out(path);
  // The path must not be empty, since back() needs a character; normalized paths hold at least
  // "/". The test keeps a child of the root from starting with "//".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view last_segment(std::string_view path) {
  // With no "/" rfind gives npos, and npos + 1 is 0, so the whole text is returned.
  return path.substr(path.rfind('/') + 1);
}

// A segment as strict URL parsers (Finder's among them) accept it: unreserved characters and a
// few harmless delimiters as they are, everything else (";", brackets, non-ASCII) as %XX.
void append_href_segment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : segment) {
    // The byte has to be unsigned, or the shift below would index kHex with a negative number for
    // non-ASCII text. The two UTF-8 bytes C3 A9 come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    // "/" is not in the list, so a slash inside a name becomes "%2F" and makes no new segment. "&"
    // and "'" stay plain, which is why the result still needs escaping before it goes into XML.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~!$&'()*+,=:@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Each segment percent-encoded, joined by "/".
void append_encoded_path(std::string& out, std::string_view path) {
  // Starts behind the leading "/", which the path must have. "/a b/c" gives "/a%20b/c", "/" gives
  // "/", and an empty path gives nothing.
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    out += '/';
    append_href_segment(out, path.substr(at, end - at));
    at = end + 1;
  }
}

// ---- Headers -------------------------------------------------------------------------------

std::string_view trim(std::string_view s) {
  // Only space and tab count as blank here, which is the white space HTTP allows around a header
  // value.
  constexpr std::string_view ws = " \t";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t v = 0;
  if (digits.empty()) return std::nullopt;
  // from_chars takes no sign or blank for an unsigned number and reports overflow; the test of end
  // refuses trailing text such as "12x".
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

enum class Depth { zero, one, infinity };

// None for a value that is none of the three.
std::optional<Depth> depth_of(const Request& req, Depth fallback) {
  // The fallback is for a missing header only. A bad value gives none, which the callers answer
  // with 400 and do not take for the default.
  const auto value = req.header("Depth");
  if (!value) return fallback;
  const auto v = trim(*value);
  if (v == "0") return Depth::zero;
  if (v == "1") return Depth::one;
  if (ascii::eq_ignore_case(v, "infinity")) return Depth::infinity;
  return std::nullopt;
}

// The quotes belong to the tag in HTTP headers, and the comparisons below expect them on both
// sides.
std::string quoted_etag(const SkMeta& meta) {
  return '"' + meta.entity_tag() + '"';
}

// Whether one of the listed tags matches `etag` (quoted); "*" matches anything. The strong
// comparison never matches a weak tag.
bool etag_matches(std::string_view list, std::string_view etag, bool weak) {
  if (trim(list) == "*") return true;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view tag = trim(list.substr(at, end - at));
    // The mark is remembered and cut off, so that weak comparison sees only the quoted part: W/"x"
    // matches "x" for If-None-Match (weak true) and not for If-Match (weak false).
    const bool is_weak = tag.starts_with("W/");
    if (is_weak) tag.remove_prefix(2);
    if ((weak || !is_weak) && tag == etag) return true;
    at = end + 1;
  }
  return false;
}

// The callers answer not_modified with 304 and failed with 412; evaluate gives not_modified for
// GET and HEAD only.
enum class Condition { pass, not_modified, failed };

// The path of a resource tag ("<http://host/a/b>" or "</a/b>"), without a final "/".
std::string_view tag_path(std::string_view tag) {
  if (const auto scheme = tag.find("://"); scheme != std::string_view::npos) {
    const auto slash = tag.find('/', scheme + 3);
    tag = slash == std::string_view::npos ? std::string_view("/") : tag.substr(slash);
  }
  if (tag.size() > 1 && tag.ends_with('/')) tag.remove_suffix(1);
  return tag;
}

// The WebDAV If header: true when one of its lists holds. Every lock token counts as held (locks
// are granted, never kept) except DAV:no-lock, which names none; an entity tag must be the
// resource's. Lists tagged with another resource are not this request's to judge and count as
// holding. A header that does not parse fails.
bool if_header_holds(std::string_view header, std::string_view target, const SkMeta* meta) {
  const std::string etag = meta ? meta->entity_tag() : std::string();
  // Both this and the tag's path are compared as sent, still percent-encoded.
  std::string_view own = target.substr(0, target.find('?'));
  if (own.size() > 1 && own.ends_with('/')) own.remove_suffix(1);
  bool applies = true;  // untagged lists judge the request's resource
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
  };
  // Each round reads one resource tag or one list in parentheses. Lists are alternatives, so the
  // first that holds decides and the text behind it is not read; the conditions inside one list
  // must all be met.
  for (;;) {
    skip_space();
    if (at == header.size()) return false;  // no list held
    if (header[at] == '<') {
      const auto end = header.find('>', at);
      if (end == std::string_view::npos) return false;
      // The tag governs the lists that follow it until another tag comes.
      applies = tag_path(header.substr(at + 1, end - at - 1)) == own;
      at = end + 1;
      continue;
    }
    if (header[at] != '(') return false;
    ++at;
    bool holds = true;
    bool conditions = false;
    for (;;) {
      skip_space();
      if (at == header.size()) return false;
      if (header[at] == ')') break;
      bool negated = false;
      // "Not" turns around just the next condition: Not with DAV:no-lock is met, a form clients
      // use for a condition that holds whatever the locks are.
      if (header.substr(at, 3) == "Not") {
        negated = true;
        at += 3;
        skip_space();
      }
      if (at == header.size()) return false;
      const char open = header[at];
      // A condition is a token in angle brackets or an entity tag in square ones. Any other
      // opening character leaves close at NUL, so no end is found and the header fails.
      const char close = open == '<' ? '>' : open == '[' ? ']' : '\0';
      const auto end = close ? header.find(close, at + 1) : std::string_view::npos;
      if (end == std::string_view::npos) return false;
      const std::string_view item = header.substr(at + 1, end - at - 1);
      bool met = true;
      if (open == '<') {
        met = item != "DAV:no-lock";
      } else {
        std::string_view tag = trim(item);
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        // The quotes are part of the text between the square brackets, so they are put around etag
        // for the comparison. With no resource there, no entity tag is met.
        met = meta && tag == '"' + etag + '"';
      }
      // Equal values mean the condition is not met: a false one without "Not", or a true one
      // behind it. Reading goes on regardless, since the list must be parsed to its ")".
      if (met == negated) holds = false;
      conditions = true;
      at = end + 1;
    }
    ++at;
    // An empty list "()" is a syntax error, not a list that holds.
    if (!conditions) return false;
    if (!applies || holds) return true;
  }
}

// The request's preconditions against the resource (`meta` null when there is none), in the
// order HTTP evaluates them.
Condition evaluate(const Request& req, const SkMeta* meta, bool get_or_head) {
  const std::string etag = meta ? quoted_etag(*meta) : std::string();
  // Judged apart from the headers below: an If that holds does not excuse a failing If-Match.
  if (const auto v = req.header("If"); v && !if_header_holds(*v, req.target, meta))
    return Condition::failed;
  // If-Match, when sent, puts If-Unmodified-Since out of use even where it passes. It fails for a
  // resource that does not exist, also with "*".
  if (const auto v = req.header("If-Match")) {
    if (!meta || !etag_matches(*v, etag, false)) return Condition::failed;
  } else if (const auto v = req.header("If-Unmodified-Since"); v && meta) {
    const auto since = time::parse_http(trim(*v));
    // Compares whole seconds, as HTTP dates carry no more. A date that does not parse leaves the
    // condition out.
    if (since && meta->modified.seconds > since->seconds) return Condition::failed;
  }
  // In the same way If-None-Match puts If-Modified-Since out of use. With no resource there it
  // passes, which is how a PUT with "*" creates a file without overwriting one.
  if (const auto v = req.header("If-None-Match")) {
    if (meta && etag_matches(*v, etag, true))
      return get_or_head ? Condition::not_modified : Condition::failed;
  } else if (const auto v = req.header("If-Modified-Since"); v && meta && get_or_head) {
    const auto since = time::parse_http(trim(*v));
    // An equal time counts as unmodified, because Last-Modified was sent in the same whole
    // seconds.
    if (since && meta->modified.seconds <= since->seconds) return Condition::not_modified;
  }
  return Condition::pass;
}

struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  // The bounds mean something only for part; whole and unsatisfiable leave them at 0.
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Several ranges, or a header that does not
// read, give the whole file, as HTTP allows.
ByteRange range_of(std::string_view header, std::uint64_t len) {
  ByteRange whole;
  header = trim(header);
  // The size test comes first, so substr(0, 6) has the whole unit to compare; another unit gives
  // the whole file.
  if (header.size() < 6 || !ascii::eq_ignore_case(header.substr(0, 6), "bytes=")) return whole;
  const std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));
  ByteRange out{ByteRange::Kind::part};
  // The form "-n" asks for the last n bytes. Of 1000 bytes "-300" gives 700 to 999, and "-5000" is
  // cut to the whole length, 0 to 999.
  if (first_text.empty()) {
    const auto suffix = parse_u64(last_text);
    if (!suffix) return whole;
    // Zero bytes cannot be given as a range, and with an empty file len - 1 below would wrap
    // around.
    if (*suffix == 0 || len == 0) return {ByteRange::Kind::unsatisfiable};
    out.first = len - std::min(*suffix, len);
    out.last = len - 1;
    return out;
  }
  const auto first = parse_u64(first_text);
  if (!first) return whole;
  // Stands for an open end: "200-" of 1000 bytes keeps this value until the min below makes it
  // 999.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto parsed = parse_u64(last_text);
    // A range that runs backwards, such as "5-2", counts as unreadable and gives the whole file,
    // not a 416.
    if (!parsed || *parsed < *first) return whole;
    last = *parsed;
  }
  // Also covers an empty file, where any first is out of range, so that len - 1 below cannot wrap.
  if (*first >= len) return {ByteRange::Kind::unsatisfiable};
  out.first = *first;
  out.last = std::min(last, len - 1);
  return out;
}

// An If-Range that no longer matches turns a range request into a whole one.
bool if_range_holds(const Request& req, const SkMeta& meta) {
  const auto v = req.header("If-Range");
  if (!v) return true;
  const auto value = trim(*v);
  // A quoted tag must be equal to the current one; weak tags never hold here, since parts of two
  // different versions must not be joined.
  if (value.starts_with('"')) return value == quoted_etag(meta);
  if (value.starts_with("W/")) return false;
  const auto date = time::parse_http(value);
  // The date must be the very second of the last change, not merely later. An unreadable date
  // fails too, and the client then gets the whole file.
  return date && date->seconds == meta.modified.seconds;
}

std::string_view content_type_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"rtf", "application/rtf"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
  };
  const auto dot = name.rfind('.');
  // A name ending in a dot has no extension. Only the text behind the last dot counts: "a.tar.gz"
  // is looked up as "gz", without regard to case.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const auto ext = name.substr(dot + 1);
    for (const auto& [known, type] : kTypes)
      if (ascii::eq_ignore_case(ext, known)) return type;
  }
  return "application/octet-stream";
}

// ---- Bodies --------------------------------------------------------------------------------

// A small request body read whole; an error is the status to answer.
Task<Expected<std::string, std::uint16_t>> read_small_body(Request& req) {
  // An announced length over the limit is refused before any of the body is read.
  if (req.content_length && *req.content_length > kMaxXmlBody) co_return unexpected(413);
  std::string out;
  for (;;) {
    auto reading = req.body->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return unexpected(400);
    // An empty piece marks the end of the body, here and in the other readers.
    if (piece->empty()) break;
    // Counts what really arrives, because a chunked body announces no length.
    if (out.size() + piece->size() > kMaxXmlBody) co_return unexpected(413);
    out += *piece;
  }
  co_return out;
}

// A file's bytes from the current position, `remaining` of them, in pieces.
class FileBody final : public http::BodyStream {
 public:
  // The file must already stand at the first byte to send; do_get seeks before it hands the file
  // over.
  FileBody(std::unique_ptr<DavFile> file, std::uint64_t remaining)
      : file_(std::move(file)), remaining_(remaining) {}

  Task<Result<std::string>> next() override {
    // An empty string tells the reader that the body has ended, so it may be given only when
    // nothing remains.
    if (remaining_ == 0) co_return std::string();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadPiece, remaining_));
    auto reading = file_->read_bytes(want);
    auto piece = co_await std::move(reading);
    // A file that ends early must not pass for a complete one: the length is announced already.
    if (!piece || piece->empty())
      co_return unexpected(Error::io(std::make_error_code(std::errc::io_error)));
    // Cuts off bytes beyond the request, which would overrun the announced length and make the
    // subtraction below wrap.
    if (piece->size() > remaining_) piece->resize(static_cast<std::size_t>(remaining_));
    remaining_ -= piece->size();
    co_return std::move(*piece);
  }

 private:
  // Owned here, so the file stays open until the response's stream is destroyed.
  std::unique_ptr<DavFile> file_;
  std::uint64_t remaining_;
};

// ---- Properties ----------------------------------------------------------------------------

enum class Live {
  resource_type,
  content_length,
  last_modified,
  etag,
  content_type,
  display_name,
  supported_lock,
  lock_discovery,
  quota_available,
  quota_used,
};

struct LiveName {
  std::string_view name;
  Live live;
  // False keeps the property out of an allprop answer; it then has to be asked for by name.
  bool in_allprop;
};

// The quota rows are off for allprop, so an ordinary listing does not need the quota call;
// do_propfind asks for it only when a request names one.
constexpr LiveName kLive[] = {
    {"resourcetype", Live::resource_type, true},
    {"getcontentlength", Live::content_length, true},
    {"getlastmodified", Live::last_modified, true},
    {"getetag", Live::etag, true},
    {"getcontenttype", Live::content_type, true},
    {"displayname", Live::display_name, true},
    {"supportedlock", Live::supported_lock, true},
    {"lockdiscovery", Live::lock_discovery, true},
    {"quota-available-bytes", Live::quota_available, false},
    {"quota-used-bytes", Live::quota_used, false},
};

std::optional<Live> live_of(const QName& name) {
  // The same local name in another namespace is a dead property, so it is reported as missing.
  if (name.ns != kDavNs) return std::nullopt;
  for (const auto& l : kLive)
    if (l.name == name.name) return l.live;
  return std::nullopt;
}

bool is_quota(const QName& name) {
  const auto live = live_of(name);
  return live == Live::quota_available || live == Live::quota_used;
}

// Offers exclusive and shared write locks, the two scopes that lock_answer can write.
constexpr std::string_view kSupportedLock =
    "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
    "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype>"
    "<D:write/></D:locktype></D:lockentry></D:supportedlock>";

struct Resource {
  // Already percent-encoded and XML-escaped, so append_response copies it as it is; name is raw
  // and is escaped where it is written.
  std::string href;
  std::string_view name;  // shown as displayname
  SkMeta meta;
};

// An empty element of any namespace, as a property name.
void append_empty_element(std::string& out, const QName& name) {
  // DAV: names use the bound D: prefix. A name with no namespace gets xmlns="" so that it inherits
  // none, and any other declares its own X: prefix on the element itself.
  if (name.ns == kDavNs) {
    out += "<D:";
    out += name.name;
    out += "/>";
    return;
  }
  out += '<';
  if (name.ns.empty()) {
    out += name.name;
    out += " xmlns=\"\"/>";
    return;
  }
  out += "X:";
  out += name.name;
  out += " xmlns:X=\"";
  append_escaped(out, name.ns);
  out += "\"/>";
}

// The value must be escaped by the caller; it is copied as given.
void append_value(std::string& out, std::string_view element, std::string_view escaped) {
  out += "<D:";
  out += element;
  out += '>';
  out += escaped;
  out += "</D:";
  out += element;
  out += '>';
}

// The property's element with its value; false when the resource has no such property.
bool append_live(std::string& out, Live live, const Resource& res,
                 const std::optional<Quota>& quota) {
  // Where false is returned nothing has been written, so the caller can list the name under 404
  // without undoing anything.
  const SkMeta& meta = res.meta;
  switch (live) {
    case Live::resource_type:
      out += meta.is_dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
      return true;
    case Live::content_length:
      // A folder has no byte length and no content type, so both are reported as missing for it.
      if (meta.is_dir) return false;
      append_value(out, "getcontentlength", std::to_string(meta.len));
      return true;
    case Live::last_modified:
      append_value(out, "getlastmodified", time::format_http(meta.modified));
      return true;
    case Live::etag: {
      std::string tag;
      // The tag's own quotes are XML characters too, so it goes through the escaper.
      append_escaped(tag, quoted_etag(meta));
      append_value(out, "getetag", tag);
      return true;
    }
    case Live::content_type:
      if (meta.is_dir) return false;
      append_value(out, "getcontenttype", content_type_of(res.name));
      return true;
    case Live::display_name: {
      std::string name;
      append_escaped(name, res.name);
      append_value(out, "displayname", name);
      return true;
    }
    case Live::supported_lock:
      out += kSupportedLock;
      return true;
    case Live::lock_discovery:
      // Empty even right after a LOCK, because granted locks are not remembered.
      out += "<D:lockdiscovery/>";
      return true;
    case Live::quota_available:
      // The free space needs a total. If more is used than the total, say 120 of 100, the answer
      // is 0, since the unsigned subtraction would wrap.
      if (!quota || !quota->total) return false;
      append_value(out, "quota-available-bytes",
                   std::to_string(*quota->total > quota->used ? *quota->total - quota->used : 0));
      return true;
    case Live::quota_used:
      if (!quota) return false;
      append_value(out, "quota-used-bytes", std::to_string(quota->used));
      return true;
  }
  return false;
}

void append_propstat(std::string& out, std::string_view props, std::uint16_t status) {
  // Leaves out a group without properties, so a response has a 404 part only when something is
  // missing.
  if (props.empty()) return;
  out += "<D:propstat><D:prop>";
  out += props;
  out += "</D:prop>";
  append_status(out, status);
  out += "</D:propstat>";
}

void append_response(std::string& out, const Resource& res, const PropfindBody& body,
                     const std::optional<Quota>& quota, std::string& found, std::string& missing) {
  // The two strings belong to the caller and are cleared, not made anew, so a long listing reuses
  // their memory from entry to entry.
  found.clear();
  missing.clear();
  switch (body.kind) {
    case PropfindBody::Kind::all_prop:
      for (const auto& l : kLive)
        if (l.in_allprop) append_live(found, l.live, res, quota);
      for (const auto& name : body.include) {
        const auto live = live_of(name);
        // A property that allprop already wrote must not appear twice; only the others, in
        // practice the quotas, are added from the include list.
        if (live &&
            std::ranges::any_of(kLive, [&](auto& l) { return l.live == *live && l.in_allprop; }))
          continue;  // already there
        // The order matters: live is dereferenced only when the name is known, and a known
        // property the resource lacks goes to missing as well.
        if (!live || !append_live(found, *live, res, quota)) append_empty_element(missing, name);
      }
      break;
    case PropfindBody::Kind::prop_name:
      for (const auto& l : kLive) {
        // Names only what the resource has: a folder gets neither a length nor a content type.
        if ((l.live == Live::content_length || l.live == Live::content_type) && res.meta.is_dir)
          continue;
        append_empty_element(found, QName{std::string(kDavNs), std::string(l.name)});
      }
      break;
    case PropfindBody::Kind::prop:
      for (const auto& name : body.props) {
        const auto live = live_of(name);
        if (!live || !append_live(found, *live, res, quota)) append_empty_element(missing, name);
      }
      break;
  }
  out += "<D:response><D:href>";
  out += res.href;
  out += "</D:href>";
  append_propstat(out, found, 200);
  append_propstat(out, missing, 404);
  if (found.empty() && missing.empty()) append_propstat(out, "", 200);
  out += "</D:response>";
}

// ---- The exchange --------------------------------------------------------------------------

struct Ctx {
  // References to objects in handle()'s frame, so a Ctx must not outlive the request.
  DavFileSystem& fs;
  std::string_view prefix;  // decoded
  std::string href_prefix;  // encoded
  Request& req;
  std::string path;  // the file-system path of the request
};

std::string href_of(const Ctx& ctx, std::string_view path, bool is_dir) {
  std::string out = ctx.href_prefix;
  // The root adds no segment of its own: its href is the prefix and the one "/" added below.
  if (path != "/") append_encoded_path(out, path);
  if (is_dir || path == "/") out += '/';
  std::string escaped;
  escaped.reserve(out.size());
  // Percent-encoding comes first, XML escaping second. With prefix "/v" the folder "/a&b" becomes
  // "/v/a&amp;b/", because "&" is left plain in an href.
  append_escaped(escaped, out);
  return escaped;
}

std::string display_name(const Ctx& ctx, std::string_view path) {
  // The root has no name below the prefix, so it is shown as the prefix's last segment.
  if (path == "/") return std::string(last_segment(ctx.prefix));
  return std::string(last_segment(path));
}

Task<Response> do_options() {
  Response r;
  // Class 2 stands for locking, which clients look for before they mount a drive for writing.
  r.headers.emplace_back("DAV", "1, 2");
  r.headers.emplace_back("Allow", kAllow);
  r.headers.emplace_back("MS-Author-Via", "DAV");
  co_return r;
}

Task<Response> do_propfind(Ctx& ctx) {
  // A missing Depth means infinity for PROPFIND, so a client that leaves it out gets the 403 below
  // as well.
  const auto depth = depth_of(ctx.req, Depth::infinity);
  if (!depth) co_return status_only(400);
  if (*depth == Depth::infinity) {
    co_return xml_answer(403, std::string(kXmlHead) +
                                  "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
  }
  auto reading = read_small_body(ctx.req);
  auto text = co_await std::move(reading);
  if (!text) co_return status_only(text.error());
  auto body = parse_propfind(*text);
  if (!body) co_return status_only(body.error().status);

  auto looking = ctx.fs.metadata(ctx.path);
  auto meta = co_await std::move(looking);
  if (!meta) co_return status_only(status_of(meta.error()));

  std::vector<SkEntry> entries;
  // On a file, depth one answers for the file alone; entries stays empty.
  if (*depth == Depth::one && meta->is_dir) {
    auto listing = ctx.fs.read_dir(ctx.path);
    auto listed = co_await std::move(listing);
    if (!listed) co_return status_only(status_of(listed.error()));
    entries = std::move(*listed);
  }

  std::optional<Quota> quota;
  // Asked once for the whole answer, and only if a quota property is named. If the call fails,
  // quota stays empty and those properties come out as 404 while the rest is still answered.
  const bool wants_quota =
      std::ranges::any_of(body->props, is_quota) || std::ranges::any_of(body->include, is_quota);
  if (wants_quota) {
    auto asking = ctx.fs.quota();
    auto answered = co_await std::move(asking);
    if (answered) quota = std::move(*answered);
  }

  std::string out;
  out.reserve(512 * (entries.size() + 1));
  out += kXmlHead;
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  std::string found, missing;
  // Kept in a variable of its own because Resource holds just a view of the name.
  const std::string self_name = display_name(ctx, ctx.path);
  Resource self{href_of(ctx, ctx.path, meta->is_dir), self_name, *meta};
  append_response(out, self, *body, quota, found, missing);
  if (!entries.empty()) {
    // Children's hrefs share the folder's: encode it once.
    std::string base = self.href;
    if (base.back() != '/') base += '/';
    Resource child;
    std::string encoded;
    for (auto& entry : entries) {
      // Assigning to the same child keeps its string's memory. A child's href is the folder's,
      // which is already escaped, plus its own name encoded and then escaped.
      child.href = base;
      encoded.clear();
      append_href_segment(encoded, entry.name);
      append_escaped(child.href, encoded);
      // Folders end in "/", as href_of writes them, so a child's address here agrees with the one
      // its own PROPFIND gives.
      if (entry.meta.is_dir) child.href += '/';
      child.name = entry.name;
      // Only the metadata is moved out; entry.name must stay where it is, since child.name points
      // at it.
      child.meta = std::move(entry.meta);
      append_response(out, child, *body, quota, found, missing);
    }
  }
  out += "</D:multistatus>";
  co_return xml_answer(207, std::move(out));
}

Task<Response> do_proppatch(Ctx& ctx) {
  auto reading = read_small_body(ctx.req);
  auto text = co_await std::move(reading);
  if (!text) co_return status_only(text.error());
  auto body = parse_proppatch(*text);
  if (!body) co_return status_only(body.error().status);
  // A missing resource gets a plain 404, not a multistatus about its properties.
  auto looking = ctx.fs.metadata(ctx.path);
  auto meta = co_await std::move(looking);
  if (!meta) co_return status_only(status_of(meta.error()));
  // No dead properties are kept, and the live ones are not the client's to set.
  std::string props;
  // Every named property is refused alike, whether it was to be set or removed, and the names are
  // put in one 403 group.
  for (const auto& change : body->changes) append_empty_element(props, change.name);
  std::string out(kXmlHead);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  out += href_of(ctx, ctx.path, meta->is_dir);
  out += "</D:href>";
  append_propstat(out, props, 403);
  out += "</D:response></D:multistatus>";
  co_return xml_answer(207, std::move(out));
}

// Whether the request carries a body: announced, or (length unknown) a first piece arrives.
Task<Expected<bool, std::uint16_t>> has_body(Request& req) {
  if (req.content_length) co_return *req.content_length > 0;
  auto reading = req.body->next();
  auto piece = co_await std::move(reading);
  // A failed read is a broken request and gives 400, not an answer of "no body".
  if (!piece) co_return unexpected(400);
  // With an unknown length the first piece is consumed by the test, so this suits only a caller
  // that does not need the body; do_mkcol refuses it in any case.
  co_return !piece->empty();
}

Task<Response> do_mkcol(Ctx& ctx) {
  auto checking = has_body(ctx.req);
  auto body = co_await std::move(checking);
  if (!body) co_return status_only(body.error());
  // No body format is known for MKCOL, so a body is an unsupported media type.
  if (*body) co_return status_only(415);
  auto looking = ctx.fs.metadata(ctx.path);
  auto meta = co_await std::move(looking);
  // Anything already at the path, file or folder, stops the creation.
  if (meta) co_return status_only(405);
  // Only "not found" leaves the path free; any other failure is answered as it is.
  if (meta.error() != FsError::not_found) co_return status_only(status_of(meta.error()));
  auto creating = ctx.fs.create_dir(ctx.path);
  auto created = co_await std::move(creating);
  if (!created) {
    // The folder itself is missing already, so what is not found is a parent.
    co_return status_only(created.error() == FsError::not_found ? 409 : status_of(created.error()));
  }
  co_return status_only(201);
}

Task<Response> do_get(Ctx& ctx, bool head) {
  auto looking = ctx.fs.metadata(ctx.path);
  auto found = co_await std::move(looking);
  if (!found) co_return status_only(status_of(found.error()));
  if (found->is_dir) {
    // Folders have no content to send. This Allow list leaves out GET, HEAD and PUT, unlike
    // kAllow.
    Response r = status_only(405);
    r.headers.emplace_back("Allow",
                           "OPTIONS, PROPFIND, PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK");
    co_return r;
  }
  SkMeta meta = *found;
  // Judged on the path's metadata before the file is opened, so a 304 or 412 costs no open.
  const auto cond = evaluate(ctx.req, &meta, true);
  if (cond == Condition::failed) co_return status_only(412);
  if (cond == Condition::not_modified) {
    Response r = status_only(304);
    r.headers.emplace_back("ETag", quoted_etag(meta));
    r.headers.emplace_back("Last-Modified", time::format_http(meta.modified));
    co_return r;
  }

  // Stays null for HEAD, which must return before the seek and the FileBody below.
  std::unique_ptr<DavFile> file;
  if (!head) {
    OpenOptions options;
    options.read = true;
    auto opening = ctx.fs.open(ctx.path, options);
    auto opened = co_await std::move(opening);
    if (!opened) co_return status_only(status_of(opened.error()));
    file = std::move(*opened);
    // The open handle knows the length of the bytes it will give; trust it over the listing.
    // Only the length: a handle need not know the file's time, which the path's metadata has.
    auto describing = file->metadata();
    auto described = co_await std::move(describing);
    if (described) meta.len = described->len;
  }

  ByteRange range;
  // With an If-Range that fails, range keeps its default and the answer is a 200 with the whole
  // file.
  if (const auto v = ctx.req.header("Range"); v && if_range_holds(ctx.req, meta))
    range = range_of(*v, meta.len);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    Response r = status_only(416);
    // The 416 names the current length, so that the client can ask again within it.
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(meta.len));
    co_return r;
  }

  Response r;
  r.headers.emplace_back("ETag", quoted_etag(meta));
  r.headers.emplace_back("Last-Modified", time::format_http(meta.modified));
  r.headers.emplace_back("Content-Type", content_type_of(last_segment(ctx.path)));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  std::uint64_t first = 0, count = meta.len;
  if (range.kind == ByteRange::Kind::part) {
    r.status = 206;
    first = range.first;
    // Both ends are inclusive: 200 to 299 is 100 bytes.
    count = range.last - range.first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" +
                                                std::to_string(meta.len));
  }
  // Set for HEAD as well, which announces the length that GET would send but has no stream.
  r.content_length = count;
  if (head) co_return r;
  // A freshly opened file is read from its start, so only a later first byte needs the seek.
  if (first > 0) {
    auto seeking = file->seek(SeekFrom::start, static_cast<std::int64_t>(first));
    auto sought = co_await std::move(seeking);
    if (!sought) co_return status_only(status_of(sought.error()));
  }
  // The file moves into the body and stays open while the answer is sent. For an empty file count
  // is 0, and the stream ends on its first call.
  r.stream = std::make_unique<FileBody>(std::move(file), count);
  co_return r;
}

Task<Response> do_put(Ctx& ctx) {
  auto looking = ctx.fs.metadata(ctx.path);
  auto existing = co_await std::move(looking);
  // A missing file is the ordinary case of a new upload; other errors end the request here.
  if (!existing && existing.error() != FsError::not_found)
    co_return status_only(status_of(existing.error()));
  if (existing && existing->is_dir) co_return status_only(405);
  if (evaluate(ctx.req, existing ? &*existing : nullptr, false) == Condition::failed)
    co_return status_only(412);

  OpenOptions options;
  options.write = true;
  options.create = true;
  options.truncate = true;
  const auto none_match = ctx.req.header("If-None-Match");
  // The check above saw no file, but one may appear before the open. With create_new the file
  // system refuses that with exists, which is answered as the failed precondition.
  options.create_new = none_match && trim(*none_match) == "*";
  options.size = ctx.req.content_length;
  // Finder sends its uploads chunked and names the length here.
  if (const auto expected = ctx.req.header("X-Expected-Entity-Length"); expected && !options.size)
    options.size = parse_u64(trim(*expected));

  auto opening = ctx.fs.open(ctx.path, options);
  auto opened = co_await std::move(opening);
  if (!opened) {
    switch (opened.error()) {
      case FsError::not_found:
        // The file itself may be absent, since create is set, so what is not found is its parent.
        co_return status_only(409);
      case FsError::exists:
        // Without create_new the error falls through and gives status_of's 405.
        if (options.create_new) co_return status_only(412);
        [[fallthrough]];
      default:
        co_return status_only(status_of(opened.error()));
    }
  }
  auto file = std::move(*opened);

  // The body is read to its end whatever its framing says; a body that breaks off, or ends
  // short of its announced length, is never stored in place of the file.
  std::uint64_t received = 0;
  // Collects small pieces until at least 1 MiB is there. With pieces of 600 KiB the first is held,
  // and the second makes 1200 KiB, which goes out in one write.
  std::string pending;
  for (;;) {
    auto reading = ctx.req.body->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return status_only(400);
    const bool end = piece->empty();
    received += piece->size();
    // A large piece that finds nothing pending is moved in whole, which saves a copy.
    if (pending.empty() && piece->size() >= kPiece) {
      pending = std::move(*piece);
    } else {
      pending += *piece;
    }
    // At the end the remainder is written whatever its size. An empty upload writes nothing here
    // and is completed by the flush alone.
    if (!pending.empty() && (end || pending.size() >= kPiece)) {
      auto writing = file->write_bytes(std::move(pending));
      // A moved-from string has no certain content, and the empty() tests above rely on pending
      // being empty.
      pending = std::string();
      auto written = co_await std::move(writing);
      if (!written) co_return status_only(status_of(written.error()));
    }
    if (end) break;
  }
  // Has to come before the flush, which is what makes the upload take the place of the file.
  if (ctx.req.content_length && received != *ctx.req.content_length) co_return status_only(400);
  auto flushing = file->flush();
  auto flushed = co_await std::move(flushing);
  if (!flushed) co_return status_only(status_of(flushed.error()));
  // Goes by the look before the open: 204 if a file was there, 201 if not.
  co_return status_only(existing ? 204 : 201);
}

Task<Response> do_delete(Ctx& ctx) {
  // The extra lookup is made only for headers that evaluate uses here. If-Modified-Since is left
  // out because it counts for GET and HEAD only.
  if (ctx.req.header("If") || ctx.req.header("If-Match") || ctx.req.header("If-Unmodified-Since") ||
      ctx.req.header("If-None-Match")) {
    auto looking = ctx.fs.metadata(ctx.path);
    auto meta = co_await std::move(looking);
    if (!meta && meta.error() != FsError::not_found) co_return status_only(status_of(meta.error()));
    // A missing resource is judged too, as null metadata; if its conditions pass, the remove below
    // gives the 404.
    if (evaluate(ctx.req, meta ? &*meta : nullptr, false) == Condition::failed)
      co_return status_only(412);
  }
  auto removing = ctx.fs.remove(ctx.path);
  auto removed = co_await std::move(removing);
  if (!removed) co_return status_only(status_of(removed.error()));
  co_return status_only(204);
}

// "host[:port]" as (lower-case host, port); the port is the scheme's default when absent.
std::pair<std::string, std::uint16_t> authority_of(std::string_view text, std::uint16_t fallback) {
  text = trim(text);
  std::string_view host = text;
  std::uint16_t port = fallback;
  const auto colon = text.rfind(':');
  const auto bracket = text.rfind(']');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" is all host, while "[::1]:8080"
  // splits behind the bracket.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = text.substr(0, colon);
    const auto digits = text.substr(colon + 1);
    if (auto p = parse_u64(digits); p && *p <= 65535) port = static_cast<std::uint16_t>(*p);
  }
  std::string lowered(host);
  for (auto& c : lowered) c = ascii::lower(c);
  return {lowered, port};
}

// The Destination's file-system path; an error is the status to answer.
Expected<std::string, std::uint16_t> destination_of(const Ctx& ctx) {
  const auto header = ctx.req.header("Destination");
  if (!header || trim(*header).empty()) return unexpected(400);
  const std::string_view value = trim(*header);
  std::string raw_path;
  // A bare path is taken without a host check. "//host/a" begins with a slash as well but names a
  // host, so it goes to the URL parser.
  if (value.starts_with('/') && !value.starts_with("//")) {
    raw_path = value.substr(0, value.find('?'));
  } else {
    const auto url = client::parse_url(value);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return unexpected(400);
    // The destination's scheme gives the default port for both sides, so "host" and "host:443" are
    // equal under https.
    const std::uint16_t fallback = url->scheme == "https" ? 443 : 80;
    auto host = ctx.req.header("Host");
    // HTTP/2 requests carry the host in this pseudo-header.
    if (!host) host = ctx.req.header(":authority");
    if (host) {
      const auto ours = authority_of(*host, fallback);
      const auto theirs =
          std::pair<std::string, std::uint16_t>(url->host, url->port.value_or(fallback));
      // Another host or port means another server, to which nothing can be copied from here.
      if (ours != theirs) return unexpected(502);
    }
    raw_path = url->path.empty() ? "/" : url->path;
  }
  // Decoded and cut like the request's own path in handle(), so both paths can be compared and
  // given to the same file system.
  const auto decoded = percent_decode(raw_path);
  if (!decoded) return unexpected(400);
  auto path = below_prefix(ctx.prefix, *decoded);
  if (!path) return unexpected(403);
  return std::move(*path);
}

bool same_or_inside(std::string_view outer, std::string_view inner) {
  if (outer == "/") return true;
  // The index is in range: inner starts with outer and is not equal to it, so it is longer. "/a/b"
  // lies in "/a", "/ab" does not.
  return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

struct Failure {
  // The destination path of the item that could not be made, not the source's.
  std::string path;
  bool is_dir;
  std::uint16_t status;
};

// A folder made anew at `to`, then (deep) each child copied one by one; failures are collected.
Task<void> copy_folder(DavFileSystem& fs, std::string from, std::string to, bool deep,
                       std::vector<Failure>& failures) {
  // The folder must exist before its children can be copied in. If making or listing it fails,
  // only this branch ends; the caller goes on with the next entry.
  auto creating = fs.create_dir(to);
  auto created = co_await std::move(creating);
  if (!created) {
    failures.push_back({to, true, status_of(created.error())});
    co_return;
  }
  if (!deep) co_return;
  auto listing = fs.read_dir(from);
  auto listed = co_await std::move(listing);
  if (!listed) {
    failures.push_back({to, true, status_of(listed.error())});
    co_return;
  }
  for (const auto& entry : *listed) {
    std::string child_from = child_of(from, entry.name);
    std::string child_to = child_of(to, entry.name);
    if (entry.meta.is_dir) {
      // Awaited before the next entry, so the copies run one after another and the shared failures
      // list is written by one at a time.
      auto copying = copy_folder(fs, child_from, child_to, true, failures);
      co_await std::move(copying);
    } else {
      auto copying = fs.copy(child_from, child_to);
      auto copied = co_await std::move(copying);
      if (!copied) failures.push_back({child_to, false, status_of(copied.error())});
    }
  }
}

Task<Response> do_copy_move(Ctx& ctx, bool move) {
  auto dest = destination_of(ctx);
  if (!dest) co_return status_only(dest.error());
  const auto depth = depth_of(ctx.req, Depth::infinity);
  // COPY takes 0 or infinity, where 0 makes just the folder itself; MOVE takes whole trees only. A
  // missing Depth counts as infinity.
  if (!depth || *depth == Depth::one || (move && *depth != Depth::infinity))
    co_return status_only(400);
  // A missing Overwrite header means "T".
  bool overwrite = true;
  if (const auto v = ctx.req.header("Overwrite")) {
    const auto flag = trim(*v);
    if (flag == "F" || flag == "f") {
      overwrite = false;
    } else if (flag != "T" && flag != "t") {
      co_return status_only(400);
    }
  }
  // Names that the drive takes as equal (NFC) are the same item: moving it "onto itself" would
  // remove the source first.
  const std::string from_key = utf8::nfc(ctx.path), to_key = utf8::nfc(*dest);
  if (from_key == to_key || ctx.path == "/" || *dest == "/") co_return status_only(403);
  // Refuses "/a" to "/a/b": the copy would put its new folder into the very tree it is reading.
  if (same_or_inside(from_key, to_key)) co_return status_only(403);

  auto looking = ctx.fs.metadata(ctx.path);
  auto source = co_await std::move(looking);
  if (!source) co_return status_only(status_of(source.error()));
  // Conditions are judged on the source, not on the destination, and before the destination is
  // touched.
  if (evaluate(ctx.req, &*source, false) == Condition::failed) co_return status_only(412);

  auto looking_dest = ctx.fs.metadata(*dest);
  auto target = co_await std::move(looking_dest);
  const bool replaced = target.has_value();
  if (!target && target.error() != FsError::not_found)
    co_return status_only(status_of(target.error()));
  if (replaced) {
    if (!overwrite) co_return status_only(412);
    auto removing = ctx.fs.remove(*dest);
    auto removed = co_await std::move(removing);
    if (!removed) co_return status_only(status_of(removed.error()));
  } else {
    // Needed only when nothing is at the destination, as an existing item shows that its parent
    // exists. A missing parent, or one that is a file, is a 409, and no folder is made for it.
    const std::string parent = parent_of(*dest);
    auto looking_parent = ctx.fs.metadata(parent);
    auto parent_meta = co_await std::move(looking_parent);
    if (!parent_meta) {
      co_return status_only(
          parent_meta.error() == FsError::not_found ? 409 : status_of(parent_meta.error()));
    }
    if (!parent_meta->is_dir) co_return status_only(409);
  }
  // 204 when the destination replaced something, 201 when it is new.
  const std::uint16_t done = replaced ? 204 : 201;

  if (move) {
    auto renaming = ctx.fs.rename(ctx.path, *dest);
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return status_only(status_of(renamed.error()));
    co_return status_only(done);
  }
  // For a file Depth makes no difference: 0 and infinity both copy it.
  if (!source->is_dir) {
    auto copying = ctx.fs.copy(ctx.path, *dest);
    auto copied = co_await std::move(copying);
    if (!copied) co_return status_only(status_of(copied.error()));
    co_return status_only(done);
  }
  std::vector<Failure> failures;
  auto copying = copy_folder(ctx.fs, ctx.path, *dest, *depth == Depth::infinity, failures);
  co_await std::move(copying);
  if (failures.empty()) co_return status_only(done);
  // A single failure at the destination itself concerns the whole request, so it is answered as
  // the plain status.
  if (failures.size() == 1 && failures.front().path == *dest)
    co_return status_only(failures.front().status);
  // Otherwise the answer lists just the items that failed; what was copied stays in place and is
  // not mentioned.
  std::string out(kXmlHead);
  out += "<D:multistatus xmlns:D=\"DAV:\">";
  for (const auto& f : failures) {
    out += "<D:response><D:href>";
    out += href_of(ctx, f.path, f.is_dir);
    out += "</D:href>";
    append_status(out, f.status);
    out += "</D:response>";
  }
  out += "</D:multistatus>";
  co_return xml_answer(207, std::move(out));
}

// The first value of Timeout when it reads ("Infinite", "Second-n"), else the default.
std::string timeout_of(const Request& req) {
  const auto v = req.header("Timeout");
  if (!v) return std::string(kDefaultTimeout);
  std::string_view first = *v;
  // A client may list several wishes by preference; for "Infinite, Second-600" the first one is
  // taken.
  first = trim(first.substr(0, first.find(',')));
  if (first == "Infinite") return std::string(first);
  // 7 is the length of "Second-"; the rest must be a whole number. The value is only repeated in
  // the answer, since no lock is kept that could run out.
  if (first.starts_with("Second-") && parse_u64(first.substr(7))) return std::string(first);
  return std::string(kDefaultTimeout);
}

// The lock token named in an If header: the first "<...>" that is one of ours.
std::optional<std::string> token_in_if(std::string_view header) {
  std::size_t at = 0;
  // Resource tags stand in angle brackets as well, so each one is tested for our scheme and others
  // are passed over.
  while ((at = header.find('<', at)) != std::string_view::npos) {
    const auto end = header.find('>', at);
    if (end == std::string_view::npos) break;
    const auto inner = header.substr(at + 1, end - at - 1);
    if (inner.starts_with(kLockTokenScheme)) return std::string(inner);
    at = end + 1;
  }
  return std::nullopt;
}

std::string lock_answer(const Ctx& ctx, bool is_dir, const LockBody& lock, Depth depth,
                        std::string_view token, std::string_view timeout) {
  std::string out(kXmlHead);
  out +=
      "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock><D:locktype><D:write/>"
      "</D:locktype><D:lockscope>";
  out += lock.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  out += "</D:lockscope><D:depth>";
  // do_lock refuses depth one, so these two are the only depths that arrive here.
  out += depth == Depth::zero ? "0" : "infinity";
  out += "</D:depth>";
  // An owner given as an href is written back as one; the plain text is used only without it, and
  // an empty owner is left out.
  if (lock.owner_href) {
    out += "<D:owner><D:href>";
    append_escaped(out, *lock.owner_href);
    out += "</D:href></D:owner>";
  } else if (!lock.owner_text.empty()) {
    out += "<D:owner>";
    append_escaped(out, lock.owner_text);
    out += "</D:owner>";
  }
  out += "<D:timeout>";
  // The timeout, token and owner can come from the client's own headers or body, so they are
  // escaped.
  append_escaped(out, timeout);
  out += "</D:timeout><D:locktoken><D:href>";
  append_escaped(out, token);
  out += "</D:href></D:locktoken><D:lockroot><D:href>";
  // Already escaped by href_of; escaping it again would spoil the "&amp;" in it.
  out += href_of(ctx, ctx.path, is_dir);
  out += "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>";
  return out;
}

Task<Response> do_lock(Ctx& ctx) {
  const auto depth = depth_of(ctx.req, Depth::infinity);
  // Depth one is not defined for locks; a missing header means infinity.
  if (!depth || *depth == Depth::one) co_return status_only(400);
  auto reading = read_small_body(ctx.req);
  auto text = co_await std::move(reading);
  if (!text) co_return status_only(text.error());
  const std::string timeout = timeout_of(ctx.req);

  // LOCK without a body renews a lock; a new one describes itself in XML.
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
    // A refresh: the token comes back in the If header, and is good whatever it is.
    const auto if_header = ctx.req.header("If");
    const auto token = if_header ? token_in_if(*if_header) : std::nullopt;
    if (!token) co_return status_only(400);
    auto looking = ctx.fs.metadata(ctx.path);
    auto meta = co_await std::move(looking);
    if (!meta) co_return status_only(status_of(meta.error()));
    // The first request's owner and scope were not kept, so the answer describes a default
    // LockBody.
    co_return xml_answer(200, lock_answer(ctx, meta->is_dir, LockBody{}, *depth, *token, timeout));
  }

  // Parsed before the path is looked up, so a malformed body creates no file.
  auto lock = parse_lockinfo(*text);
  if (!lock) co_return status_only(lock.error().status);
  auto looking = ctx.fs.metadata(ctx.path);
  auto meta = co_await std::move(looking);
  std::uint16_t status = 200;
  bool is_dir = false;
  if (meta) {
    is_dir = meta->is_dir;
  } else if (meta.error() != FsError::not_found) {
    co_return status_only(status_of(meta.error()));
  } else {
    // Locking an unmapped URL makes an empty file there (clients lock before they write).
    OpenOptions options;
    options.write = true;
    options.create = true;
    // Makes the open fail if a file has appeared since the lookup, so that its content is not
    // replaced by an empty one.
    options.create_new = true;
    options.size = 0;
    auto opening = ctx.fs.open(ctx.path, options);
    auto opened = co_await std::move(opening);
    if (opened) {
      // The empty file is stored only by the flush, although nothing is written to it.
      auto flushing = (*opened)->flush();
      auto flushed = co_await std::move(flushing);
      if (!flushed) co_return status_only(status_of(flushed.error()));
      // 201 tells the client that the lock created the file; locking what exists, or what was made
      // meanwhile, gives 200.
      status = 201;
    } else if (opened.error() == FsError::not_found) {
      co_return status_only(409);
    } else if (opened.error() != FsError::exists) {  // made meanwhile: lock it as it is
      co_return status_only(status_of(opened.error()));
    }
  }
  // A new token for each lock, not recorded anywhere; the client has to send it back to refresh.
  const std::string token = std::string(kLockTokenScheme) + crypto::uuid_v4();
  Response r = xml_answer(status, lock_answer(ctx, is_dir, *lock, *depth, token, timeout));
  // Sent for a new lock only; the refresh answer above has the token in its body alone.
  r.headers.emplace_back("Lock-Token", "<" + token + ">");
  co_return r;
}

Task<Response> do_unlock(Ctx& ctx) {
  // The token has to be named, but there is no record to look it up in, so any value releases the
  // lock and the path is not checked.
  if (!ctx.req.header("Lock-Token")) co_return status_only(400);
  co_return status_only(204);
}

}  // namespace
}  // namespace dav_handler

DavHandler::DavHandler(std::shared_ptr<DavFileSystem> fs, std::string prefix)
    : fs_(std::move(fs)), prefix_(std::move(prefix)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  // Together with the loop above, "vol/" and "/vol" both become "/vol", and "/" becomes empty,
  // which serves from the root. below_prefix depends on there being no final "/", as it expects
  // the rest to begin with one.
  if (!prefix_.empty() && prefix_.front() != '/') prefix_.insert(prefix_.begin(), '/');
}

Task<http::Response> DavHandler::handle(http::Request request) const {
  namespace h = dav_handler;
  // Held by the request, so that the file system outlives it whatever becomes of the handler.
  const std::shared_ptr<DavFileSystem> fs = fs_;
  // Ctx holds a view of the prefix, so this copy has to live in the coroutine's own frame.
  const std::string prefix = prefix_;

  const auto decoded = h::percent_decode(request.path());
  // A malformed escape gives 400, a well-formed path outside the prefix 404.
  if (!decoded) co_return h::status_only(400);
  auto path = h::below_prefix(prefix, *decoded);
  if (!path) co_return h::status_only(404);
  std::string href_prefix;
  if (!prefix.empty()) h::append_encoded_path(href_prefix, prefix);
  // Points at fs, prefix and request in this frame. The method's task uses it by reference, so
  // that task must be awaited to its end before this function returns.
  h::Ctx ctx{*fs, prefix, std::move(href_prefix), request, std::move(*path)};

  // The method's task is made first and awaited once below: a task starts only when awaited.
  const std::string& m = request.method;
  // Empty until one method matches; still empty below, it means that the method is unknown. Names
  // are compared with their case, as HTTP methods are case-sensitive.
  std::optional<Task<http::Response>> task;
  if (m == "OPTIONS")
    task.emplace(h::do_options());
  else if (m == "PROPFIND")
    task.emplace(h::do_propfind(ctx));
  else if (m == "PROPPATCH")
    task.emplace(h::do_proppatch(ctx));
  else if (m == "MKCOL")
    task.emplace(h::do_mkcol(ctx));
  else if (m == "GET" || m == "HEAD")
    task.emplace(h::do_get(ctx, m == "HEAD"));
  else if (m == "PUT")
    task.emplace(h::do_put(ctx));
  else if (m == "DELETE")
    task.emplace(h::do_delete(ctx));
  else if (m == "COPY" || m == "MOVE")
    task.emplace(h::do_copy_move(ctx, m == "MOVE"));
  else if (m == "LOCK")
    task.emplace(h::do_lock(ctx));
  else if (m == "UNLOCK")
    task.emplace(h::do_unlock(ctx));
  if (task) co_return co_await std::move(*task);
  // Tells the client what it may send instead.
  http::Response r = h::status_only(501);
  r.headers.emplace_back("Allow", h::kAllow);
  co_return r;
}

// Opens the inner function to other sources; dav_entry uses it, so its prefix test reads escapes
// just as handle() does.
std::optional<std::string> percent_decode(std::string_view text) {
  return dav_handler::percent_decode(text);
}

// The path must start with "/", whose first character is skipped unread. The result is
// percent-encoded but not XML-escaped.
std::string encode_href_path(std::string_view path) {
  std::string out;
  dav_handler::append_encoded_path(out, path);
  return out;
}

}  // namespace sk::webdav::dav
