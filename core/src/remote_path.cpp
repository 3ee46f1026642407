/*
 * Each coroutine here finishes without awaiting anything or using its arguments: the two listings
 * succeed with an empty vector, and the two path lookups report an error. The two formatters give
 * an empty string whatever the JSON.
 */
#pragma GCC diagnostic ignored "-Wunused-parameter"  // STUB

#include "remote_path.h"

namespace sk::remote_path {

Task<Result<std::vector<nlohmann::json>>> places(service::ipc::Connection& connection,
                                                 std::optional<std::string> storage) {
  co_return std::vector<nlohmann::json>{};
}

Task<Result<std::vector<nlohmann::json>>> children(service::ipc::Connection& connection,
                                                   std::string folder_id,
                                                   std::optional<std::string> storage) {
  co_return std::vector<nlohmann::json>{};
}

Task<Result<Resolved>> resolve(service::ipc::Connection& connection,
                               std::optional<std::string> storage, std::string path) {
  // The failure is carried in the Result rather than thrown, so a caller has to test it before
  // reading a `Resolved`.
  co_return unexpected(Error::message("не сделано"));
}

Task<Result<std::string>> expect_folder(service::ipc::Connection& connection,
                                        std::optional<std::string> storage, std::string path) {
  co_return unexpected(Error::message("не сделано"));
}

std::string entry_line(const nlohmann::json& item) {
  return {};
}

std::string pretty_json(const nlohmann::json& value) {
  return {};
}

}  // namespace sk::remote_path
