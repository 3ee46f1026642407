// The update catalogue: a plain web folder of packages and their signatures, as a publisher's web
// server lists it. No sign-in; a missing file is a plain 404.

#include <string>

#include "router.h"

namespace sk::fake {

namespace {

// A file name as a link: bytes other than letters, digits and "-._~+" as %XX.
std::string href_of(std::string_view name) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~+").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

Response html(std::string body) {
  Response r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response not_found() {
  Response r;
  r.status = 404;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = "Not Found";
  return r;
}

Response index_page(Ctx& c) {
  if (c.m.update_index) return html(*c.m.update_index);
  std::string page = "<html><head><title>Index of /updates/</title></head><body>\n";
  page += "<a href=\"../\">../</a>\n";
  for (const auto& [name, blob] : c.m.update_files)
    page +=
        "<a href=\"" + href_of(name) + "\">" + name + "</a> " + std::to_string(blob->size) + "\n";
  page += "</body></html>\n";
  return html(std::move(page));
}

Response file(Ctx& c) {
  for (const auto& [name, blob] : c.m.update_files) {
    if (name != c.seg(1)) continue;
    Response r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.file = blob;
    r.length = blob->size;
    return r;
  }
  return not_found();
}

}  // namespace

void add_update_routes(Routes& routes) {
  routes.add("GET /updates/", index_page, false);
  routes.add("GET /updates/*", file, false);
}

}  // namespace sk::fake
