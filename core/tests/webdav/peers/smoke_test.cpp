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

}  // namespace
}  // namespace sk::webdav::test
