// The signed-in account and its device: profile, usage, device registration,
// policy, usage events, diagnostics reports and the pictures the client shows.

#include <functional>
#include <set>

#include "router.h"

namespace sk::fake {

namespace {

// A 1x1 PNG: enough for a client that checks the signature.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The stand-in picture under its fixed tag, or a picture that was set, tagged by its content so
// that a new one is fetched again.
Response picture(const Request& req, const std::string& tag, const std::string& png) {
  const std::string& body = png.empty() ? kPng : png;
  // std::hash is only bound to be stable within one run of the program, so the tag of a set
  // picture may differ after a restart and the client then fetches it once more.
  const std::string etag =
      png.empty() ? tag : tag + "-" + std::to_string(std::hash<std::string>{}(png) % 1000000007u);
  const std::string quoted = "\"" + etag + "\"";
  // The tag is accepted with or without its quotes. The 304 repeats the ETag and carries no
  // picture.
  if (const auto match = req.header("If-None-Match");
      match && (*match == quoted || *match == etag)) {
    Response r;
    r.status = 304;
    r.headers.emplace_back("ETag", quoted);
    return r;
  }
  Response r;
  r.body = body;
  r.headers.emplace_back("Content-Type", "image/png");
  r.headers.emplace_back("ETag", quoted);
  return r;
}

json profile(Model& m, const User& u) {
  return {{"user_id", u.id},
          {"login", u.login},
          {"display_name", u.display_name},
          {"email", u.email.empty() ? json(nullptr) : json(u.email)},
          {"tenant", u.tenant.empty() ? json(nullptr) : json(u.tenant)},
          {"has_2fa", !u.second_factor.empty()},
          {"avatar_url", m.base_url + "/static/avatar/" + u.id}};
}

// Adds up the storages the user can see. The total covers all listed storages, while the top-level
// limit is that of the personal storage alone: with 100 bytes in the personal storage and 50 in
// another, used is 150 but the limit is still the personal one.
json usage(Model& m, const User& u) {
  json list = json::array();
  std::uint64_t used = 0;
  for (const auto& [id, st] : m.storages) {
    if (st.kind == "shared_with_me" || !m.storage_visible(u, st)) continue;
    const std::uint64_t n = m.storage_used(st.id);
    used += n;
    list.push_back({{"id", st.id},
                    {"title", st.title},
                    {"used", n},
                    {"limit", st.quota_limit ? json(*st.quota_limit) : json(nullptr)}});
  }
  // at throws when the id is unknown, so each user must have an existing personal storage.
  const auto& personal = m.storages.at(u.personal_storage);
  return {{"used", used},
          {"limit", personal.quota_limit ? json(*personal.quota_limit) : json(nullptr)},
          {"storages", list}};
}

// Starts from a copy of what the client registered and then writes the server's own fields over
// it, so the server's values win if a name is ever in both.
json device_json(const Device& d) {
  json j = d.registration;
  j["device_id"] = d.id;
  j["status"] = d.status;
  j["registered_at"] = d.registered_at;
  j["last_seen_at"] = d.last_seen_at;
  return j;
}

// Registers the device or refreshes an earlier registration. The same user with the same
// install_id gets the existing device back with 200, keeping its id, status and registered_at;
// otherwise a new device is made and answered with 201. Without an install_id each call makes a
// new device.
Response register_device(Ctx& c) {
  static const std::set<std::string> kPlatforms = {"macos", "windows", "linux",
                                                   "ios",   "android", "zoreru"};
  const json body = c.body();
  if (!body.is_object()) fail(400, "invalid_request", "Нужен объект JSON");
  const auto platform = body.value("platform", json());
  if (!platform.is_string() || !kPlatforms.count(platform.get<std::string>())) {
    fail(400, "invalid_platform", "Неизвестная платформа");
  }
  for (const char* key : {"name", "app_version", "os_version"}) {
    // contains has to come first: operator[] on a const json object must not be given a missing
    // key.
    if (!body.contains(key) || !body[key].is_string()) {
      fail(400, "invalid_request", std::string("Нет поля ") + key);
    }
  }
  json registration = json::object();
  // Only these keys are kept, so unknown fields of the body are dropped, and an optional field
  // sent as null counts as not sent.
  for (const char* key : {"platform", "name", "app_version", "os_version", "install_id", "push"}) {
    if (body.contains(key) && !body[key].is_null()) registration[key] = body[key];
  }
  Device* device = nullptr;
  // The type is checked before the text is read, because value with a string default throws when
  // the key holds another type. An install_id of null thus becomes the empty string, which matches
  // no device below.
  const std::string install_id = body.value("install_id", json("")).is_string()
                                     ? body.value("install_id", std::string())
                                     : std::string();
  for (auto& [id, d] : c.m.devices) {
    if (!install_id.empty() && d.user_id == c.me().id &&
        d.registration.value("install_id", std::string()) == install_id) {
      device = &d;
    }
  }
  int status = 200;
  if (!device) {
    Device d;
    d.id = c.m.next_id("dev");
    d.user_id = c.me().id;
    d.registered_at = now_text();
    // The pointer is to the element inside the map, not to the local d, which has been moved from
    // by now.
    device = &c.m.devices.emplace(d.id, std::move(d)).first->second;
    status = 201;
  }
  // Replaces the old registration as a whole, so an optional field left out this time disappears.
  device->registration = std::move(registration);
  device->last_seen_at = now_text();
  // Ties the session to the device: own_device falls back on this id, and the refresh grant uses
  // it to refuse a revoked device.
  c.session->device_id = device->id;
  return json_answer(status, device_json(*device));
}

// The header decides when it is present, otherwise the device the session registered. Another
// user's device gets the same 404 as an unknown id, so the answer doesn't tell that it exists.
Device& own_device(Ctx& c) {
  const std::string id = c.req.header("x-sk-device").value_or(c.session->device_id);
  const auto it = c.m.devices.find(id);
  if (it == c.m.devices.end() || it->second.user_id != c.me().id) {
    fail(404, "not_found", "Устройство не зарегистрировано");
  }
  return it->second;
}

// Judges each event by itself: a bad one is listed in rejected with its index while the others
// still count, and the answer stays 200. For three events with ids a, a and b, the last of an
// unknown type, it gives accepted 1, duplicates 1 and rejected index 2.
Response accept_events(Ctx& c) {
  static const std::set<std::string> kTypes = {"print",    "export",      "conflict",
                                               "sync_add", "sync_delete", "offline_open"};
  static const std::set<std::string> kTargets = {"share_sheet", "save_outside", "open_in"};
  const json body = c.body();
  if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) {
    fail(400, "invalid_request", "Нужен список events");
  }
  auto& seen = c.m.sent_event_ids[c.me().id];
  std::uint64_t accepted = 0, duplicates = 0;
  json rejected = json::array();
  std::size_t index = 0;
  for (const auto& e : body["events"]) {
    const auto reject = [&](const char* reason) {
      rejected.push_back(
          {{"index", index}, {"event_id", e.value("event_id", json())}, {"reason", reason}});
    };
    const auto text = [&](const char* key) { return e.contains(key) && e[key].is_string(); };
    // Both bounds are inclusive. Negative and fractional numbers fail is_number_unsigned before
    // get is reached.
    const auto count = [&](const char* key, std::uint64_t lo, std::uint64_t hi) {
      return e.contains(key) && e[key].is_number_unsigned() && e[key].get<std::uint64_t>() >= lo &&
             e[key].get<std::uint64_t>() <= hi;
    };
    const std::string type = text("type") ? e["type"].get<std::string>() : "";
    if (!e.is_object() || !text("event_id") || !text("ts") || !text("type")) {
      reject("missing_field");
    } else if (!kTypes.count(type)) {
      reject("unknown_type");
    } else if (type == "export" && (!text("target") || !kTargets.count(e["target"]))) {
      reject("invalid_target");
    } else if ((type == "sync_add" || type == "sync_delete") &&
               (!count("count", 1, UINT64_MAX) || !count("window_s", 1, 86400))) {
      // The duplicate check must stay last, as insert also records the id. An event rejected above
      // leaves no trace in seen, so the client can correct it and send it again under the same id.
      reject("invalid_count");
    } else if (!seen.insert(e["event_id"].get<std::string>()).second) {
      ++duplicates;
    } else {
      ++accepted;
      json stored = e;
      // Written after the copy, so a user_id sent by the client is overwritten with the signed-in
      // user's.
      stored["user_id"] = c.me().id;
      c.m.telemetry.push_back(std::move(stored));
    }
    ++index;
  }
  return json_answer(200,
                     {{"accepted", accepted}, {"duplicates", duplicates}, {"rejected", rejected}});
}

}  // namespace

void add_account_routes(Routes& routes) {
  routes.add("GET me", [](Ctx& c) { return json_answer(200, profile(c.m, c.me())); });
  routes.add("GET me/usage", [](Ctx& c) { return json_answer(200, usage(c.m, c.me())); });
  routes.add("POST devices", register_device);
  routes.add("GET devices/self",
             [](Ctx& c) { return json_answer(200, device_json(own_device(c))); });
  routes.add("POST devices/self/wiped", [](Ctx& c) {
    Device& d = own_device(c);
    // The body is read first: if it is unreadable, fail leaves before the status changes to wiped.
    d.wipe_report = c.body();
    d.status = "wiped";
    return no_content();
  });
  routes.add("GET policy", [](Ctx& c) { return json_answer(200, c.m.policy); });
  routes.add("POST events", accept_events);
  routes.add("POST diagnostics", [](Ctx& c) {
    const std::string id = c.m.next_id("diag");
    c.m.diagnostics.push_back({{"id", id}, {"user_id", c.me().id}, {"report", c.body()}});
    return json_answer(200, {{"id", id}});
  });
  routes.add(
      "GET /static/icon.png", [](Ctx& c) { return picture(c.req, "icon-1", c.m.icon_png); }, false);
  // The leading slash makes the pattern absolute, and its segments are static, avatar and the id,
  // hence seg(2). Unlike the icon, this route keeps the default and needs a signed-in user.
  routes.add("GET /static/avatar/*", [](Ctx& c) {
    const auto user = c.m.users.find(c.seg(2));
    if (user == c.m.users.end()) fail(404, "not_found", "Нет такого сотрудника");
    return picture(c.req, "avatar-" + c.seg(2), user->second.photo_png);
  });
}

}  // namespace sk::fake
