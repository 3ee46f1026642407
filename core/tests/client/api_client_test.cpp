/*
 * Exercises the parts of ApiClient that can be checked without a server: how a typed address
 * becomes a base URL, how segments and query pairs become a request URL, how a path named by the
 * server is cut back into segments, and when a token counts as due for refresh. The address,
 * transport and URL fixture tests get their client from make(), which keeps it together with the
 * runtime whose executors it uses. The query, path and token life checks call free or static
 * functions and need no client. Much of the file is tables of input and exact expected text, so a
 * changed encoding rule shows up as a changed row.
 */
#include "client/api_client.h"

#include <gtest/gtest.h>

#include "support/runtime.h"

namespace sk::client {
namespace {

using platform::Platform;

// Members are destroyed in reverse order, so the client goes before the runtime whose executors it
// was given. Swapping the two fields would turn that round.
struct Made {
  test::Runtime runtime;
  // Starts out as an error, so a Made that make() has not filled in reads as a failure.
  Result<std::shared_ptr<ApiClient>> client = unexpected(Error::message("not made"));
};

// Returns the creation result unchecked, because the tests of refused addresses want the error
// itself. The secret store is new for each call, so clients made here share no tokens.
std::unique_ptr<Made> make(std::string_view server, transport::TransportConfig config = {}) {
  auto m = std::make_unique<Made>();
  m->client = ApiClient::create(server, Platform::linux, secrets::MemorySecretStore::create(),
                                "probe", std::move(config), m->runtime.executors());
  return m;
}

TEST(ApiClientAddress, BaseUrlFromWhatTheUserTyped) {
  struct Case {
    std::string_view typed;
    std::string_view base;
  };
  const Case cases[] = {
      {"example.com", "https://example.com/api/client/v1/"},
      {" \t example.com///\u00a0", "https://example.com/api/client/v1/"},
      {"example.com/drive/", "https://example.com/api/client/v1/"},
      {"https://Example.COM:443/x?y=1#z", "https://example.com/api/client/v1/"},
      {"https://example.com:8443", "https://example.com:8443/api/client/v1/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/client/v1/"},
      {"http://localhost", "http://localhost/api/client/v1/"},
      {"http://[::1]:9000/", "http://[::1]:9000/api/client/v1/"},
      {"файлы.пример.рф", "https://xn--80asg7a0b.xn--e1afmkfd.xn--p1ai/api/client/v1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto m = make(c.typed);
    ASSERT_TRUE(m->client) << m->client.error().human();
    EXPECT_EQ((*m->client)->base_url(), c.base);
  }
}

// All rows share the kind invalid_address. The rows with an empty text are broken in the host or
// port: a space, a port above 65535, an encoded zero byte.
TEST(ApiClientAddress, RefusedAddresses) {
  struct Case {
    std::string_view typed;
    std::string_view human;  // empty: only the kind is checked
  };
  const Case cases[] = {
      {"http://example.com",
       "адрес сервера недопустим: без TLS допускается только 127.0.0.1, а не example.com"},
      {"ftp://example.com", "адрес сервера недопустим: схема ftp не поддерживается"},
      {"https://:8443", "адрес сервера недопустим: нет имени сервера"},
      {"https://exa mple.com", ""},
      {"https://example.com:99999", ""},
      {"https://ex%00ample.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto m = make(c.typed);
    ASSERT_FALSE(m->client);
    EXPECT_EQ(m->client.error().kind(), ErrorKind::invalid_address);
    if (!c.human.empty()) {
      EXPECT_EQ(m->client.error().human(), c.human);
    }
  }
}

class ApiClientUrls : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why client() may
  // dereference the result without a check.
  void SetUp() override {
    made_ = make("files.example.com");
    ASSERT_TRUE(made_->client);
  }
  // The first dereference opens the Result, the second the shared pointer inside it.
  ApiClient& client() { return **made_->client; }

  std::unique_ptr<Made> made_;
};

// A slash inside an id becomes %2F and so cannot open a new path level, while literal "." and ".."
// segments are left out. An empty id still takes its place, giving "//x". Non-ASCII text is
// escaped byte by byte from its UTF-8 form, and signs such as "!", "[" or "|" stay as they are.
TEST_F(ApiClientUrls, SegmentsAreEncodedOneByOne) {
  // Written without the final slash that base_url() has, since an empty segment list must give
  // exactly this text.
  const std::string root = "https://files.example.com/api/client/v1";
  struct Case {
    std::vector<Segment> segments;
    std::string path;
  };
  const Case cases[] = {
      {{}, ""},
      {{"nodes", id("a b"), "children"}, "/nodes/a%20b/children"},
      {{"nodes", id("a/b")}, "/nodes/a%2Fb"},
      {{"x", "..", ".", "y"}, "/x/y"},
      {{id("\"#<>?`{}%\\")}, "/%22%23%3C%3E%3F%60%7B%7D%25%5C"},
      {{id("!$&'()*+,;=:@[]^|~")}, "/!$&'()*+,;=:@[]^|~"},
      {{id("файл\x7f\x01")}, "/%D1%84%D0%B0%D0%B9%D0%BB%7F%01"},
      {{id(""), "x"}, "//x"},
      {{id("..."), id(".a")}, "/.../.a"},
  };
  for (const auto& c : cases) {
    auto url = client().url(c.segments);
    ASSERT_TRUE(url) << url.error().human();
    EXPECT_EQ(*url, root + c.path);
  }
}

// A literal dot segment is dropped, but an id made of dots is an error. If it were dropped too,
// the request for one item of the trash would go to "/trash" itself.
TEST_F(ApiClientUrls, DotIdsNeverVanish) {
  for (std::string_view dots : {".", ".."}) {
    auto url = client().url({"trash", id(dots)});
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), ErrorKind::message);
    EXPECT_EQ(url.error().human(),
              std::string("недопустимый идентификатор в адресе запроса: ") + std::string(dots));
  }
}

// Pairs without a value are skipped, yet the "?" is added even when no pair is left. Values use
// form encoding: a space becomes "+", "~" becomes %7E and "*" stays. New pairs follow an existing
// query after "&", need no "&" when the URL already ends in "?", and go in front of a fragment.
TEST_F(ApiClientUrls, QueryPairsInOrder) {
  const std::string base = "https://h/api/client/v1/nodes";
  struct Case {
    std::string url;
    std::vector<QueryPair> pairs;
    std::string expected;
  };
  const Case cases[] = {
      {base, {{"cursor", std::nullopt}, {"limit", "500"}}, base + "?limit=500"},
      {base, {{"cursor", std::nullopt}}, base + "?"},
      {base, {}, base + "?"},
      {base, {{"q", "a b&c=d"}}, base + "?q=a+b%26c%3Dd"},
      {base, {{"k", ""}, {"z", "1"}, {"a", "2"}}, base + "?k=&z=1&a=2"},
      {base, {{"*-._~", "ё/+"}}, base + "?*-._%7E=%D1%91%2F%2B"},
      {base + "?a=1", {{"b", "2"}}, base + "?a=1&b=2"},
      {base + "?", {{"b", "2"}}, base + "?b=2"},
      {"https://h/auth?x=1#frag", {{"state", "s"}}, "https://h/auth?x=1&state=s#frag"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append_query(c.url, c.pairs), c.expected);
  }
  EXPECT_EQ(ApiClient::with_query(base, {{"limit", "500"}}), base + "?limit=500");
}

// Query and fragment are cut off first, then the rest after the prefix is split at slashes.
// Escapes stay undecoded, so "a%2Fb" remains one segment, and empty segments are kept:
// "places//x/" gives four.
TEST(ApiClientPlaces, ServerPathsCutIntoSegments) {
  struct Case {
    std::string_view path;
    std::vector<std::string> segments;
  };
  const Case cases[] = {
      {"/api/client/v1/places/recent?cursor=x", {"places", "recent"}},
      {"/api/client/v1/places/a%2Fb#top", {"places", "a%2Fb"}},
      {"/api/client/v1/", {""}},
      {"/api/client/v1/places//x/", {"places", "", "x", ""}},
      {"/api/client/v1/...", {"..."}},
  };
  for (const auto& c : cases) {
    auto segments = ApiClient::client_api_segments(c.path);
    ASSERT_TRUE(segments) << segments.error().human();
    EXPECT_EQ(*segments, c.segments);
  }

  // The prefix has to match with its leading slash and the slash after "v1"; in the last row a "?"
  // stands where that slash should be.
  const std::string_view outside[] = {"/api/client/v1", "/api/client/v2/x", "api/client/v1/x", "",
                                      "/api/client/v1?/x"};
  for (auto path : outside) {
    auto segments = ApiClient::client_api_segments(path);
    ASSERT_FALSE(segments);
    EXPECT_EQ(segments.error().human(),
              "ответ сервера не соответствует контракту: путь места вне клиентского API: " +
                  std::string(path));
  }
  // Dot segments are refused instead of being resolved. The row ending in "..?q" shows that the
  // check sees the segment after the query has been cut off.
  for (std::string_view path :
       {"/api/client/v1/places/../x", "/api/client/v1/.", "/api/client/v1/a/..?q"}) {
    auto segments = ApiClient::client_api_segments(path);
    ASSERT_FALSE(segments);
    EXPECT_EQ(
        segments.error().human(),
        "ответ сервера не соответствует контракту: путь места не разобран: " + std::string(path));
  }
}

// The control byte in the user agent makes the new configuration fail, and the client must then
// still hold the transport it had. A successful call puts a different one in place.
TEST(ApiClientParts, FailedReconfigureKeepsTheTransport) {
  auto m = make("example.com");
  ASSERT_TRUE(m->client);
  auto& client = **m->client;
  const auto before = client.tr();
  transport::TransportConfig bad;
  bad.user_agent = "bad\x01agent";
  EXPECT_FALSE(client.reconfigure(bad));
  EXPECT_EQ(client.tr(), before);
  EXPECT_TRUE(client.reconfigure({}));
  EXPECT_NE(client.tr(), before);

  const auto limits = std::make_shared<ratelimit::RateLimits>();
  EXPECT_NE(client.limits(), nullptr);
  client.set_limits(limits);
  EXPECT_EQ(client.limits(), limits);
}

// The life left is the moment of issue plus expires_in minus now, kept to the nanosecond and
// negative once the token has expired.
TEST(TokenLife, RefreshUnderThirtySeconds) {
  models::StoredTokens t;
  t.obtained_at = Timestamp{1'700'000'000, 500'000'000};
  t.set.expires_in = 3600;
  // The seconds count from the issue, but the nanoseconds are absolute. As the issue falls on half
  // a second, at(0, 500'000'000) means no time has passed.
  const auto at = [&](std::int64_t s, std::uint32_t ns) {
    return remaining_life(t, Timestamp{t.obtained_at.seconds + s, ns});
  };
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  EXPECT_EQ(at(0, 500'000'000), seconds(3600));
  // Exactly thirty seconds is still enough; the refresh begins strictly below that.
  EXPECT_FALSE(needs_refresh(at(3570, 500'000'000)));  // 30 s left
  EXPECT_TRUE(needs_refresh(at(3570, 600'000'000)));   // 29.9 s left
  // Expiry falls at 3600.5 s on this scale and now is 3601.0 s, hence minus half a second.
  EXPECT_EQ(at(3601, 0), nanoseconds(-500'000'000));
  EXPECT_TRUE(needs_refresh(at(3601, 0)));

  // Lifetimes and clocks at the ends of the range saturate instead of overflowing.
  t.set.expires_in = std::numeric_limits<std::uint64_t>::max();
  // The largest expires_in, turned into nanoseconds, does not fit the 64-bit duration, so the
  // result stops at the maximum and the token reads as fresh.
  EXPECT_EQ(at(0, 0), nanoseconds::max());
  EXPECT_FALSE(needs_refresh(at(0, 0)));
  t.set.expires_in = 0;
  EXPECT_EQ(remaining_life(t, Timestamp{std::numeric_limits<std::int64_t>::max(), 0}),
            nanoseconds::min());
}

}  // namespace
}  // namespace sk::client
