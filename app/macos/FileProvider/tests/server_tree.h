#pragma once

// The oracle of the tests that drive the extension: the server's tree below a folder in the form
// of the driver's replica.

#include <string>
#include <vector>

#include "fp_driver.h"
#include "skfake/fake_server.h"

namespace fpdriver::test {

// Sorted by path, as the replica's tree.
std::vector<Entry> server_tree(const sk::fake::FakeServer& server, const std::string& root);

}  // namespace fpdriver::test
