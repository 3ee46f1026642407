// The second process of the crash test: opens a folder pair on the sign-in that the test stored,
// says "ready", then runs cycles until it is killed, one line per cycle with its duration in
// microseconds.
//
//   sync_crash_child SERVER_URL CA_FILE STORE_DIR LOCAL_DIR SYNC_DIR PAIR_ID REMOTE_ROOT DEVICE

#include <chrono>
#include <iostream>
#include <memory>

#include "client/api_client.h"
#include "instance/settings.h"
#include "policy/state.h"
#include "support/child_process.h"
#include "support/runtime.h"
#include "sync/engine.h"

int main(int argc, char** argv) {
  using namespace sk;
  if (argc != 9) {
    std::cerr << "usage: sync_crash_child SERVER_URL CA_FILE STORE_DIR LOCAL_DIR SYNC_DIR PAIR_ID "
                 "REMOTE_ROOT DEVICE\n";
    return 2;
  }
  client::test::Runtime runtime;
  auto made = client::test::stored_sign_in_client(runtime, argv[1], argv[2], argv[3]);
  if (!made) {
    std::cout << "error " << made.error().human() << std::endl;
    return 1;
  }
  settings::PairConfig cfg;
  cfg.id = argv[6];
  cfg.local_path = argv[4];
  cfg.remote_root_id = argv[7];
  auto engine =
      sync::PairEngine::open(*made, std::make_shared<policy::PolicyState>(), cfg, argv[5], argv[8]);
  if (!engine) {
    std::cout << "error " << engine.error().human() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    auto report = runtime.run((*engine)->reconcile(true));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::cout << (report ? "cycle " : "error ") << took.count() << std::endl;
  }
}
