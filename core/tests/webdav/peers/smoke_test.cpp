#include <gtest/gtest.h>

#include "base/crypto.h"
#include "webdav/support/drive_fixture.h"

namespace sk::webdav::test {
namespace {

class DriveSmokeTest : public DriveTest {};

TEST_F(DriveSmokeTest, FileReadsBackWithDigestAndBasic) {
  put("hello.txt", "hello drive");
  for (const bool digest : {true, false}) {
    const Fetched got = fetch(login(digest), encode_path(kPersonalTitle) + "/hello.txt");
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.sha256, crypto::sha256_hex("hello drive"));
  }
}

// A GET tells the same modification time as a HEAD of the file, wherever its bytes come from.
TEST_F(DriveSmokeTest, GetTellsTheFilesModificationTime) {
  put("dated.txt", "dated");
  fs_->inner()->shadow.put_file(std::vector<std::string>{kPersonalTitle, "._dated"}, "junk");
  for (const char* name : {"dated.txt", "._dated"}) {
    SCOPED_TRACE(name);
    const std::string path = encode_path(kPersonalTitle) + "/" + name;
    const Fetched head = fetch(login(), path, true);
    ASSERT_EQ(head.status, 200) << head.error;
    ASSERT_FALSE(head.last_modified.empty());
    EXPECT_EQ(head.last_modified.find("1970"), std::string::npos) << head.last_modified;
    for (int twice = 0; twice < 2; ++twice) {  // downloaded into the cache, then read from it
      const Fetched got = fetch(login(), path);
      EXPECT_EQ(got.status, 200) << got.error;
      EXPECT_EQ(got.last_modified, head.last_modified);
    }
  }
}

}  // namespace
}  // namespace sk::webdav::test
