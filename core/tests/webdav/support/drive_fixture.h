#pragma once

// The whole drive as a client meets it: the fake server over TLS with alice signed in, a real
// content cache, the drive's file system and its WebDAV server started on 127.0.0.1.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cache/content_cache.h"
#include "integration/fixture.h"
#include "policy/state.h"
#include "webdav/fs/sk_fs.h"
#include "webdav/server.h"
#include "webdav/support/dav_client.h"

namespace sk::webdav::test {

inline constexpr char kPersonalTitle[] = "Мой диск";

class DriveTest : public client::test::ServerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The drive's URL of alice's personal storage folder, percent-encoded, ending in "/".
  std::string storage_url() const;
  DavLogin login(bool digest = true) const;
  // A file in alice's personal root, as the server's id.
  std::string put(const std::string& name, std::string_view content);
  // The node's id at a path below alice's personal root; empty when none.
  std::string at(std::string_view path) const;

  std::filesystem::path dir_;
  std::string root_;  // alice's personal root folder
  std::shared_ptr<cache::ContentCache> cache_;
  std::shared_ptr<policy::PolicyState> policy_ = std::make_shared<policy::PolicyState>();
  std::shared_ptr<SkFs> fs_;
  std::optional<WebdavServer> dav_;
};

// Each segment percent-encoded (unreserved characters kept).
std::string encode_path(std::string_view path);

}  // namespace sk::webdav::test
