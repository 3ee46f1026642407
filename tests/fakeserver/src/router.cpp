/*
 * Matches requests against a table of "METHOD pattern" strings and builds the answers that
 * handlers return. Routes::add parses each string once into a RoutePattern; find scores the
 * entries through match and returns a pointer into the table, so no route may be added while that
 * pointer is in use. Literal segments raise the score, which lets a fixed path win over a
 * wildcard.
 */
#include "router.h"

namespace sk::fake {

// No return follows the catch, so this relies on fail leaving by an exception.
json Ctx::body() const {
  if (req.body.empty()) return json::object();
  try {
    return json::parse(req.body);
  } catch (const json::parse_error&) {
    fail(400, "invalid_json", "Тело запроса не JSON");
  }
}

RoutePattern RoutePattern::parse(std::string_view route) {
  RoutePattern p;
  const auto space = route.find(' ');
  p.method = std::string(route.substr(0, space));
  std::string_view path = space == std::string_view::npos ? "" : route.substr(space + 1);
  p.absolute = !path.empty() && path.front() == '/';
  if (p.absolute) path.remove_prefix(1);
  p.pattern = split(path, '/');
  return p;
}

bool RoutePattern::path_matches(const Request& req) const {
  // An absolute pattern fits only requests outside the API root, a relative one only those under
  // it.
  if (absolute == req.api || req.segments.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != req.segments[i]) return false;
  }
  return true;
}

int RoutePattern::match(const Request& req) const {
  if (method != req.method || !path_matches(req)) return -1;
  int literals = 0;
  for (const auto& s : pattern) literals += s != "*";
  return literals;
}

void Routes::add(std::string_view route, Handler handler, bool auth) {
  RoutePattern p = RoutePattern::parse(route);
  Route r{std::string(route), p.method, p.pattern, p.absolute, auth, std::move(handler)};
  routes_.emplace_back(std::move(p), std::move(r));
}

const Route* Routes::find(const Request& req, bool& method_mismatch) const {
  const Route* best = nullptr;
  int best_score = -1;
  method_mismatch = false;
  for (const auto& [pattern, route] : routes_) {
    const int score = pattern.match(req);
    if (score > best_score) {
      best = &route;
      best_score = score;
    } else if (score < 0 && pattern.path_matches(req)) {
      method_mismatch = true;
    }
  }
  if (best) method_mismatch = false;
  return best;
}

Response json_answer(int status, json body) {
  Response r;
  r.status = status;
  // The body is moved into the closure and turned into text only when render is called.
  r.render = [body = std::move(body)] { return body.dump(); };
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response error_answer(int status, std::string code, std::string message, json extra) {
  json detail = {{"code", std::move(code)}, {"message", std::move(message)}};
  for (auto& [key, value] : extra.items()) detail[key] = value;
  return json_answer(status, {{"error", detail}});
}

Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

}  // namespace sk::fake
