#pragma once

// A service of one instance in a temporary home folder, against the fake server over TLS with two
// users (one with a second factor), on a memory secret store.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/secrets.h"
#include "service/service.h"
#include "skfake/fake_server.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/test_users.h"

namespace sk::service::test {

using sk::test::eventually;
using sk::test::kAlice;
using sk::test::kAlicePassword;
using sk::test::kBob;
using sk::test::kBobCode;
using sk::test::kBobPassword;

using sk::test::read_file;
using sk::test::write_file;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  template <class T>
  T run(Task<T> task) {
    return runtime_.run(std::move(task));
  }

  // The fake server as a storage: its address, and its CA as the storage's own.
  settings::StorageConfig server_storage(std::optional<std::string> tenant = std::nullopt) const;
  // The settings file of the instance, written while no service runs (a running one is stopped).
  void write_settings(const settings::Settings& settings);
  // The executors of the test's runtime, short timings; mount tools that fail, unless replaced.
  Environment environment();
  // Starts (or starts again) the service of the instance "default"; fails the test on an error.
  std::shared_ptr<Service> start(std::optional<Environment> env = std::nullopt,
                                 bool mount_enabled = false);
  // Starts the service with `storage` as the one storage of `settings`; gives its runtime (none,
  // with a failure of the test, when that did not work).
  std::shared_ptr<StorageRuntime> start_with_storage(
      const settings::StorageConfig& storage,
      settings::Settings settings = settings::Settings::defaults());
  // Ends the running service and lets go of it.
  void stop();
  // Puts a password sign-in of the user into the secret store for the storage, as a sign-in
  // before this start would have left it.
  void store_sign_in(const settings::StorageConfig& storage, const std::string& login,
                     const std::string& password);
  // A runtime of the storage built by the test rather than by the service, its client holding
  // what the secret store holds: no start-up task works alongside the test.
  std::shared_ptr<StorageRuntime> unstarted_runtime(const settings::StorageConfig& storage);
  // One control command on the running service, as a connection would run it.
  Result<nlohmann::json> call(std::string cmd, nlohmann::json params = nlohmann::json::object());
  // Changes the settings the running service holds, without saving them.
  void change_settings(std::function<void(settings::Settings&)> change);

  sk::test::TempDir home_{"sk-home"};
  instance::InstanceDirs dirs_;
  client::test::Runtime runtime_;
  std::unique_ptr<fake::FakeServer> server_;
  std::shared_ptr<secrets::SecretStore> store_ = secrets::MemorySecretStore::create();
  std::shared_ptr<Service> service_;

 private:
  std::optional<std::string> old_home_;
};

// A service with the fake server as its one storage, signed out, under a device name of its own.
class SignedOutTest : public ServiceTest {
 protected:
  void start_signed_out(std::optional<std::string> tenant = std::nullopt);

  settings::StorageConfig storage_;
  std::shared_ptr<StorageRuntime> rt_;
};

// A service with the fake server as its one storage and Alice's sign-in stored, not yet started.
// The change feed's first request is held: it would wake the pairs on their own uploads.
class SignedInTest : public ServiceTest {
 protected:
  void SetUp() override;
  // Writes settings of the storage with `pairs` and starts the service.
  void start_with_pairs(std::vector<settings::PairConfig> pairs);
  // The running pair once the start-up has brought the settings' pairs up.
  static Task<std::optional<PairHandle>> lookup(std::shared_ptr<Service> service, std::string id);

  settings::StorageConfig storage_;
  std::string root_;  // of Alice's personal storage
};

}  // namespace sk::service::test
