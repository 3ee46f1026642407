#pragma once

// The route table: "METHOD pattern" entries with '*' for one path segment,
// each with its handler. Handlers run under the backend's lock.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.h"
#include "model.h"

namespace sk::fake {

struct Ctx {
  Model& m;
  const Request& req;
  User* user = nullptr;  // the signed-in user of an authorised route
  Session* session = nullptr;

  const std::string& seg(std::size_t i) const { return req.segments.at(i); }
  json body() const;  // the JSON body; {} when empty; 400 invalid_json when unreadable
  User& me() const { return *user; }
};

using Handler = std::function<Response(Ctx&)>;

struct Route {
  std::string name;  // "GET nodes/*"
  std::string method;
  std::vector<std::string> pattern;
  bool absolute = false;  // pattern is a whole path, not one under the API root
  bool auth = true;
  Handler handler;
};

// Whether "METHOD pattern" names this request (shared with the fault scripts).
struct RoutePattern {
  std::string method;
  std::vector<std::string> pattern;
  bool absolute = false;

  static RoutePattern parse(std::string_view route);
  int match(const Request& req) const;  // -1: no; otherwise the number of literal segments
  bool path_matches(const Request& req) const;
};

class Routes {
 public:
  void add(std::string_view route, Handler handler, bool auth = true);
  // The best route for the request; sets method_mismatch when only the method differs.
  const Route* find(const Request& req, bool& method_mismatch) const;

 private:
  std::vector<std::pair<RoutePattern, Route>> routes_;
};

Response json_answer(int status, json body);
Response error_answer(int status, std::string code, std::string message,
                      json extra = json::object());
Response no_content();

// Shared by the sharing and the organisation routes.
json ldap_share_json(Model& m, const Share& share);  // with its members and warnings
void revoke_share(Model& m, const Share& share);     // the feed changes of its removal
bool link_expired(const json& link);                 // its "expires_at" has passed

void add_auth_routes(Routes& routes);
void add_account_routes(Routes& routes);
void add_node_routes(Routes& routes);
void add_social_routes(Routes& routes);
void add_sharing_routes(Routes& routes);
void add_org_routes(Routes& routes);
void add_external_routes(Routes& routes);
void add_feed_routes(Routes& routes);
void add_transfer_routes(Routes& routes);
void add_update_routes(Routes& routes);

}  // namespace sk::fake
