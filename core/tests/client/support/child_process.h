#pragma once

// Test programs run as second processes: the child with its standard output on a pipe, and the
// client a child builds on the sign-in that the test stored in a shared secret store.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "client/api_client.h"
#include "support/runtime.h"

namespace sk::client::test {

class ChildProcess {
 public:
  // Starts args[0] with the rest as its arguments; throws when it cannot.
  explicit ChildProcess(std::vector<std::string> args);
  // A child still running is killed: a failed test must not hang on it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Valid until it is waited for (by wait, kill or the destructor).
  pid_t pid() const { return pid_; }
  // The next line of its output; empty at the end.
  std::string line();
  // Its exit status once it ends by itself; -1 when it did not exit normally.
  int wait();
  // Kills it and returns what it printed meanwhile.
  std::vector<std::string> kill();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// In a child: a client of the server at `url`, trusting `ca_file`, on the tokens the test stored
// under "tokens:test" in the shared store at `store_dir`.
Result<std::shared_ptr<ApiClient>> stored_sign_in_client(Runtime& runtime, const std::string& url,
                                                         const std::string& ca_file,
                                                         const std::string& store_dir);

}  // namespace sk::client::test
