#pragma once

// The server node behind a path below a server folder, asked of the server itself: it finds
// nodes that no sync cycle has seen yet.

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "models/node.h"

namespace sk::client {
class ApiClient;
}

namespace sk::sync {

// Walks from the folder `root_id` down the names, listing every page of each node reached and
// taking its first child that the drive's name comparison matches; the root itself for no names.
// A name without a match is a 404 "not_on_server" naming it; the server's errors pass through.
Task<Result<models::Node>> find_on_server(std::shared_ptr<client::ApiClient> api,
                                          std::string root_id, std::vector<std::string> names);

}  // namespace sk::sync
