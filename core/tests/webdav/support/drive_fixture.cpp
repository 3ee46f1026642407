/*
 * Builds a whole drive for a test and takes it down again. Sign-in comes first, then a temporary
 * folder, the content cache in it, the file system over the cache and last the WebDAV server over
 * the file system; tear-down goes the other way. The helpers reach alice's storage from two sides,
 * by URL through the drive and by id on the fake server.
 */
#include "webdav/support/drive_fixture.h"

#include <limits>

#include "base/crypto.h"
#include "platform/secrets.h"
#include "webdav/dav/handler.h"

namespace sk::webdav::test {

void DriveTest::SetUp() {
  ServerTest::SetUp();
  sign_in();
  root_ = server_->root_of(server_->personal_storage(client::test::kAlice));
  dir_ = std::filesystem::temp_directory_path() / ("sk-drive-" + crypto::uuid_v4());
  std::filesystem::create_directories(dir_ / "cache");
  auto opened = run(cache::ContentCache::finish_open(dir_ / "cache", runtime_.pool.get_executor(),
                                                     crypto::AesGcm::create(std::string(32, 'k')),
                                                     false, 0, std::uint64_t{1} << 30));
  // A failed assertion returns from here at once, leaving dav_ empty, which is why TearDown tests
  // it.
  ASSERT_TRUE(opened) << opened.error().display();
  cache_ = *opened;
  fs_ = std::make_shared<SkFs>(client_, cache_, policy_, dir_ / "tmp");
  auto started = run(WebdavServer::start_on(secrets::MemorySecretStore::create(), fs_, "Skerry", 0,
                                            runtime_.io.get_executor()));
  ASSERT_TRUE(started) << started.error().display();
  dav_.emplace(std::move(*started));
}

void DriveTest::TearDown() {
  // Waits until the server has stopped before the objects under it are released.
  if (dav_) runtime_.start(dav_->task.stop()).get();
  dav_.reset();
  fs_.reset();
  cache_.reset();
  // With an error code remove_all reports a failure instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string DriveTest::storage_url() const {
  return dav_->url + encode_path(kPersonalTitle) + "/";
}

DavLogin DriveTest::login(bool digest) const {
  return DavLogin{dav_->url, dav_->user, dav_->password, digest};
}

std::string DriveTest::put(const std::string& name, std::string_view content) {
  return server_->put_file(root_, name, content);
}

std::string DriveTest::at(std::string_view path) const {
  return server_->node_at(server_->personal_storage(client::test::kAlice), path);
}

std::string encode_path(std::string_view path) {
  // The slash is added for the encoder and cut off again: "a b/c" goes in as "/a b/c" and comes
  // back as "a%20b/c".
  return dav::encode_href_path("/" + std::string(path)).substr(1);
}

}  // namespace sk::webdav::test
