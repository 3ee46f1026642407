#pragma once

#include "skfake/fake_server.h"

namespace sk::fake {

// A small, realistic data set for demos and manual runs: two people, a
// personal and a team storage with a few folders and files, a share, a group,
// a counterparty and an external storage.
DemoCredentials seed_demo(FakeServer& server);

}  // namespace sk::fake
