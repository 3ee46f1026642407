/*
 * Describes pending sign-in requests and turns them into the answer of the listing command.
 * `login_requests` wraps the array that `login_request` builds and adds the flag; both take the
 * list by value and move its strings on.
 */
#include "models/login_request.h"

#include <utility>

namespace sk::json {

using models::LoginRequest;
using models::LoginRequests;

// The address and the program may be left off the array form.
const RecordDesc& RecordTraits<LoginRequest>::desc() {
  static const RecordDesc d{"LoginRequest",
                            {
                                required<&LoginRequest::id>("id"),
                                required<&LoginRequest::code>("code"),
                                required<&LoginRequest::created_at>("created_at"),
                                required<&LoginRequest::expires_at>("expires_at"),
                                defaulted<&LoginRequest::ip>("ip"),
                                defaulted<&LoginRequest::user_agent>("user_agent"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<LoginRequests>::desc() {
  // A reply without "items" reads as an empty list, not as an error.
  static const RecordDesc d{"LoginRequests", {defaulted<&LoginRequests::items>("items")}};
  return d;
}

}  // namespace sk::json

namespace sk::ipc_json {

Answer login_request(std::vector<models::LoginRequest> requests) {
  return list(requests, [](models::LoginRequest& r) {
    Answer a = Answer::object();
    a["id"] = std::move(r.id);
    a["code"] = std::move(r.code);
    a["created_at"] = std::move(r.created_at);
    a["expires_at"] = std::move(r.expires_at);
    // An unknown address or program is null; its key stays.
    a["ip"] = text(std::move(r.ip));
    a["user_agent"] = text(std::move(r.user_agent));
    return a;
  });
}

Answer login_requests(std::vector<models::LoginRequest> requests, bool supported) {
  Answer a = Answer::object();
  a["items"] = login_request(std::move(requests));
  // Tells an empty list from a server that has no listing, as both show no items.
  a["supported"] = supported;
  return a;
}

}  // namespace sk::ipc_json
