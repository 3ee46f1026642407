#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webdav/peers/tools.h"

namespace sk::webdav::test {
namespace {

class LockoutTest : public PeerTest {
 protected:
  // The drive's origin: "http://127.0.0.1:PORT".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(dav_->addr.port); }

  static int challenges(const CurlAnswer& answer) {
    int count = 0;
    std::string lowered = answer.headers;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = 0; (at = lowered.find("www-authenticate:", at)) != std::string::npos;
         ++at)
      ++count;
    return count;
  }

  void expect_outside_prefix_is_404() {
    for (const std::string path : {"/", "/Other/", "/skerry/", "/Skerr"}) {
      const CurlAnswer answer = curl(Auth::None, {}, origin() + path);
      EXPECT_EQ(answer.status, 404) << path << "\n" << answer.said();
      EXPECT_EQ(challenges(answer), 0) << path << "\n" << answer.said();
    }
  }
};

TEST_F(LockoutTest, TenthFailureInAMinuteClosesLoginOutsideThePrefixIsNotCounted) {
  put("a.txt", "a");
  // Refused without a challenge, and not counted as failed logins.
  expect_outside_prefix_is_404();

  const std::vector<std::vector<std::string>> attempts = {
      {}, {"-X", "PROPFIND", "-H", "Depth: 1"}, {"-I"}};
  for (int i = 1; i <= 9; ++i) {
    const CurlAnswer answer = curl(Auth::None, attempts[i % attempts.size()], storage_url());
    ASSERT_EQ(answer.status, 401) << i << "\n" << answer.said();
    EXPECT_EQ(challenges(answer), 2) << answer.said();
  }
  // A correct login in between does not reset the count.
  const CurlAnswer fine = curl(Auth::Basic, {}, storage_url() + "a.txt");
  ASSERT_EQ(fine.status, 200) << fine.said();

  const CurlAnswer tenth = curl(Auth::None, {}, storage_url());
  EXPECT_EQ(tenth.status, 429) << tenth.said();
  EXPECT_EQ(challenges(tenth), 0) << tenth.said();
  for (const Auth auth : {Auth::Basic, Auth::Digest}) {
    const CurlAnswer correct = curl(auth, {}, storage_url() + "a.txt");
    EXPECT_EQ(correct.status, 429) << correct.said();
    EXPECT_EQ(correct.body, "");
  }
  expect_outside_prefix_is_404();
}

}  // namespace
}  // namespace sk::webdav::test
