// The second process of the refresh take-over test: loads the stored tokens, says so, refreshes
// (waiting on the lock file), then makes one signed-in request.
//
//   client_refresh_helper SERVER_URL CA_FILE STORE_DIR LOCK_FILE

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "support/child_process.h"
#include "support/runtime.h"

int main(int argc, char** argv) {
  using namespace sk;
  if (argc != 5) {
    std::cerr << "usage: client_refresh_helper SERVER_URL CA_FILE STORE_DIR LOCK_FILE\n";
    return 2;
  }
  client::test::Runtime runtime;
  auto made = client::test::stored_sign_in_client(runtime, argv[1], argv[2], argv[3]);
  if (!made) {
    std::cout << "error " << made.error().human() << std::endl;
    return 1;
  }
  auto& client = **made;
  client.set_lock_file(argv[4]);
  std::cout << "loaded" << std::endl;
  if (auto refreshed = runtime.run(client.refresh_tokens()); !refreshed) {
    std::cout << "error " << refreshed.error().human() << std::endl;
    return 1;
  }
  auto me = runtime.run(client.get_value(client.url({"me"}).value(), true));
  if (!me) {
    std::cout << "error " << me.error().human() << std::endl;
    return 1;
  }
  std::cout << "ok" << std::endl;
  return 0;
}
