// The second process of the refresh take-over test: loads the stored tokens, says so, refreshes
// (waiting on the lock file), then makes one signed-in request.
//
//   client_refresh_helper SERVER_URL CA_FILE STORE_DIR LOCK_FILE

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/api_client.h"
#include "support/file_secret_store.h"
#include "support/runtime.h"

int main(int argc, char** argv) {
  using namespace sk;
  if (argc != 5) {
    std::cerr << "usage: client_refresh_helper SERVER_URL CA_FILE STORE_DIR LOCK_FILE\n";
    return 2;
  }
  client::test::Runtime runtime;
  transport::TransportConfig config;
  config.system_roots = argv[2];
  config.proxy = transport::ProxyNone{};
  auto made = client::ApiClient::create(argv[1], platform::Platform::linux,
                                        std::make_shared<client::test::FileSecretStore>(argv[3]),
                                        "tokens:test", config, runtime.executors());
  if (!made) {
    std::cout << "error " << made.error().human() << std::endl;
    return 1;
  }
  auto& client = **made;
  client.set_lock_file(argv[4]);
  if (auto loaded = runtime.run(client.load_tokens()); !loaded) {
    std::cout << "error " << loaded.error().human() << std::endl;
    return 1;
  }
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
