// The second process of the telemetry crash test: sends the journal once on the sign-in that the
// test stored, and prints the outcome. The test kills it while the server holds an answer.
//
//   telemetry_flush_child SERVER_URL CA_FILE STORE_DIR JOURNAL

#include <iostream>

#include "diagnostics/telemetry.h"
#include "support/child_process.h"
#include "support/runtime.h"

int main(int argc, char** argv) {
  using namespace sk;
  if (argc != 5) {
    std::cerr << "usage: telemetry_flush_child SERVER_URL CA_FILE STORE_DIR JOURNAL\n";
    return 2;
  }
  client::test::Runtime runtime;
  auto made = client::test::stored_sign_in_client(runtime, argv[1], argv[2], argv[3]);
  if (!made) {
    std::cout << "error " << made.error().human() << std::endl;
    return 1;
  }
  telemetry::Telemetry journal(argv[4], telemetry::kDefaultCap, runtime.pool.get_executor());
  auto flushed = runtime.run(journal.flush(**made));
  if (!flushed) {
    std::cout << "error " << flushed.error().human() << std::endl;
    return 1;
  }
  std::cout << "accepted " << flushed->accepted << std::endl;
  return 0;
}
