/*
 * Header and path lookups return views into the request's own strings, valid only while that
 * request lives unchanged; the empty body is a stream whose first piece is already the end mark.
 */
#include "webdav/dav/http.h"

#include "base/ascii.h"

namespace sk::webdav::http {

namespace {

class EmptyBody final : public BodyStream {
 public:
  Task<Result<std::string>> next() override { co_return std::string(); }
};

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii::eq_ignore_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  const std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::unique_ptr<BodyStream> empty_body() {
  return std::make_unique<EmptyBody>();
}

}  // namespace sk::webdav::http
