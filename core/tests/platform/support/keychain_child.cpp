// A second process for the keychain tests: sets, reads and removes one account through a fresh
// store, in an environment the test chose (another home, a session bus that is not there), and
// prints one line per step.
//   keychain_child INSTANCE ACCOUNT VALUE

#include <cstdio>
#include <string>

#include "platform/secrets.h"
#include "support/runtime.h"

namespace {

std::string outcome(const sk::Result<sk::Ok>& done) {
  return done ? "ok" : "error " + done.error().display();
}

std::string outcome(const sk::Result<std::optional<std::string>>& found) {
  if (!found) return "error " + found.error().display();
  return *found ? "value " + **found : "absent";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: keychain_child INSTANCE ACCOUNT VALUE\n");
    return 2;
  }
  sk::client::test::Runtime runtime;
  auto store = sk::secrets::KeychainSecretStore::for_instance(argv[1], runtime.pool.get_executor());
  auto set = runtime.run(store->set(argv[2], argv[3]));
  auto got = runtime.run(store->get(argv[2]));
  auto removed = runtime.run(store->remove(argv[2]));
  std::printf("set: %s\nget: %s\nremove: %s\n", outcome(set).c_str(), outcome(got).c_str(),
              outcome(removed).c_str());
  return 0;
}
