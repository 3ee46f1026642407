/*
 * Checks how Auth judges Basic and Digest credentials and how dav_entry turns its verdicts into
 * HTTP answers. Tests build an Authorization header, with the Digest response computed by helpers
 * of their own, and compare the verdict or the status. Both clocks come from a shared FakeTime:
 * the monotonic one drives the counting of failures and the closing of login, the wall one the age
 * of nonces, so a test can move either without touching the other. In the entry tests a recording
 * handler shows which requests got past the login.
 */
#include "webdav/auth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "support/runtime.h"

namespace sk::webdav {

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// AuthResult and outside the unnamed one.
void PrintTo(AuthResult r, std::ostream* os) {
  // The verdict's numeric value is the index, so the names must keep the order in which AuthResult
  // declares its values.
  constexpr const char* kNames[] = {"pass", "unauthorized", "stale", "locked"};
  *os << kNames[static_cast<int>(r)];
}

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "Pa55word-0123456789abcdefghijklmn";
constexpr std::string_view kLockedLine =
    "WebDAV: слишком много неверных паролей, вход закрыт на 60 с";

// Both clocks move only when a test moves them.
struct FakeTime {
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point(1000h);
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point(1'715'000'000s);
};

// The closures share ownership of the FakeTime, so it lives as long as the Auth that reads it, and
// a change made by the test is seen at the next call.
AuthClocks clocks_of(const std::shared_ptr<FakeTime>& time) {
  return AuthClocks{[time] { return time->monotonic; }, [time] { return time->wall; }};
}

// The response of RFC 2617, section 3.2.2.1, built here independently of the code under test.
struct DigestInput {
  // The defaults describe a request that passes once nonce is filled in with one from the Auth
  // under test. A test changes a single field, so a refusal can be put down to that field.
  std::string user = "skerry";
  std::string realm = "Skerry";
  std::string password = std::string(kPassword);
  std::string method = "PROPFIND";
  std::string uri = "/Skerry/a.txt";
  std::string nonce;
  // Without a value the response takes the older three-part form, and digest_header() leaves out
  // qop, nc and cnonce.
  std::optional<std::string> qop = "auth";
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";
};

// The first hash binds user, realm and password, the second method and uri; the nonce joins them.
// Changing any of these fields gives another response, even where the header does not show the
// field, as with password and method.
std::string rfc_response(const DigestInput& in) {
  const std::string ha1 = md5_hex(in.user + ":" + in.realm + ":" + in.password);
  const std::string ha2 = md5_hex(in.method + ":" + in.uri);
  if (!in.qop) return md5_hex(ha1 + ":" + in.nonce + ":" + ha2);
  return md5_hex(ha1 + ":" + in.nonce + ":" + in.nc + ":" + in.cnonce + ":" + *in.qop + ":" + ha2);
}

// By default the response is computed from the same fields that the header shows, so the two
// agree. Passing a response replaces just that value, which lets a test send a damaged one beside
// otherwise correct fields.
std::string digest_header(const DigestInput& in, std::optional<std::string> response = {}) {
  std::string h = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}")", in.user,
                              in.realm, in.nonce, in.uri);
  if (in.qop) h += fmt::format(R"(, qop={}, nc={}, cnonce="{}")", *in.qop, in.nc, in.cnonce);
  h += fmt::format(R"(, response="{}")", response ? *response : rfc_response(in));
  return h;
}

std::string basic_header(std::string_view user, std::string_view password) {
  return "Basic " + base64::encode(fmt::format("{}:{}", user, password));
}

class AuthTest : public ::testing::Test {
 protected:
  // Has to be declared before auth, whose initialiser reads it.
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  Auth auth{kPassword, clocks_of(time)};

  AuthResult check_basic(std::string_view password = kPassword) {
    return auth.check(basic_header("skerry", password), "GET", "/Skerry/");
  }
  // One failure for the count: the user name is right and the password is not.
  AuthResult fail_once() { return check_basic("wrong"); }
};

TEST(Md5, KnownDigestsAndTheDigestExampleOfRfc2617) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");

  // Runs the helper itself against the well-known example, so that later tests can use
  // rfc_response() as their reference.
  DigestInput in;
  in.user = "Mufasa";
  in.realm = "testrealm@host.com";
  in.password = "Circle Of Life";
  in.method = "GET";
  in.uri = "/dir/index.html";
  in.nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  EXPECT_EQ(rfc_response(in), "6629fae49393a05397450978507c4ef1");
}

TEST(DigestParams, ParsesAsClientsWriteThem) {
  struct Case {
    std::string_view input;
    DigestParams expected;
  };
  // The rules these rows pin down: keys are lowered but values keep their case, blanks are trimmed
  // outside quotes and kept inside, an unclosed quote runs to the end, the last of two equal keys
  // wins, and a piece without an equals sign is dropped. The split is at the first equals sign, so
  // "a=b=c" gives the key a and the value "b=c".
  const Case cases[] = {
      {R"(username="skerry", realm="Skerry")", {{"username", "skerry"}, {"realm", "Skerry"}}},
      {"  nc = 00000001 , qop=auth  ", {{"nc", "00000001"}, {"qop", "auth"}}},
      {R"(UserName="X", URI="/a")", {{"username", "X"}, {"uri", "/a"}}},
      // A quoted value runs to the next quote, commas and all.
      {R"(uri="/a,b", x=1)", {{"uri", "/a,b"}, {"x", "1"}}},
      {R"(uri="  spaced  ")", {{"uri", "  spaced  "}}},
      {R"(nonce="abc)", {{"nonce", "abc"}}},
      {"a=1, a=2", {{"a", "2"}}},
      {",,a=1,,, b=2", {{"a", "1"}, {"b", "2"}}},
      {R"(a=, b="")", {{"a", ""}, {"b", ""}}},
      {"a=1, trailing junk", {{"a", "1"}}},
      {"no pairs at all", {}},
      {"", {}},
      // No escapes: the backslash ends up in the value and the rest is a key of its own.
      {R"(a="x\"y", b=2)", {{"a", "x\\"}, {"y\", b", "2"}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_digest_params(c.input), c.expected) << c.input;
}

TEST_F(AuthTest, BasicCredential) {
  const std::string good = base64::encode(fmt::format("skerry:{}", kPassword));
  struct Case {
    std::string header;
    AuthResult expected;
  };
  // The scheme must be spelled exactly "Basic" and be followed by a blank. More blanks or tabs
  // around the encoded part are accepted, but a character missing from it or added to it is
  // refused, and user and password are compared with case.
  const Case cases[] = {
      {"Basic " + good, AuthResult::pass},
      {"Basic  \t" + good + " \t", AuthResult::pass},
      {"basic " + good, AuthResult::unauthorized},
      {"BASIC " + good, AuthResult::unauthorized},
      {"Basic" + good, AuthResult::unauthorized},
      {"Basic " + good.substr(0, good.size() - 1), AuthResult::unauthorized},
      {"Basic " + good + "=", AuthResult::unauthorized},
      {basic_header("Skerry", kPassword), AuthResult::unauthorized},
      {basic_header("skerry", "pa55word-0123456789abcdefghijklmn"), AuthResult::unauthorized},
      {"Basic ", AuthResult::unauthorized},
      {"", AuthResult::unauthorized},
      {"Basic " + good + "\x01", AuthResult::unauthorized},
      {"Basic " + good + "\xc3\xa9", AuthResult::unauthorized},
      {"Bearer " + good, AuthResult::unauthorized},
  };
  for (const auto& c : cases) {
    time->monotonic += 1h;  // never close login here
    EXPECT_EQ(auth.check(c.header, "GET", "/Skerry/"), c.expected) << c.header;
  }
  time->monotonic += 1h;
  // A missing header is a different input from one without content, and gets the same verdict.
  EXPECT_EQ(auth.check(std::nullopt, "GET", "/Skerry/"), AuthResult::unauthorized);
}

TEST_F(AuthTest, DigestCredential) {
  // Taken from the fixture's own auth, as an Auth refuses nonces made by another instance.
  const std::string nonce = auth.new_nonce();
  struct Case {
    std::string name;
    std::string target;
    std::string header;
    AuthResult expected;
  };
  // Returns a fresh copy each time, with the nonce set before the change is applied, so no
  // variation leaks into the next.
  auto with = [&](auto change) {
    DigestInput in;
    in.nonce = nonce;
    change(in);
    return in;
  };
  const DigestInput plain = with([](DigestInput&) {});
  const DigestInput no_qop = with([](DigestInput& in) { in.qop.reset(); });
  const DigestInput auth_int = with([](DigestInput& in) { in.qop = "auth-int"; });
  const DigestInput query = with([](DigestInput& in) { in.uri = "/Skerry/a.txt?x=1&y"; });
  const DigestInput folder = with([](DigestInput& in) { in.uri = "/Skerry/dir/"; });
  const DigestInput folder_bare = with([](DigestInput& in) { in.uri = "/Skerry/dir"; });
  const DigestInput escaped = with([](DigestInput& in) { in.uri = "/Skerry/a%20b.txt"; });
  // The response is computed for GET while the loop below checks each header as PROPFIND, so the
  // method hashes differ.
  const DigestInput get = with([](DigestInput& in) { in.method = "GET"; });
  const DigestInput realm_case = with([](DigestInput& in) { in.realm = "skerry"; });
  const DigestInput user_case = with([](DigestInput& in) { in.user = "Skerry"; });
  const DigestInput wrong_password = with([](DigestInput& in) { in.password = "nope"; });

  // The same 32 hex digits in capitals; the comparison must not depend on their case.
  std::string upper = rfc_response(plain);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The header omits the realm, yet the response was still computed with "Skerry". It passes
  // because the check uses the server's own realm when the client does not name one.
  const std::string no_realm = fmt::format(
      R"(Digest username="skerry", nonce="{}", uri="/Skerry/a.txt", qop=auth, nc=00000001, )"
      R"(cnonce="0a4f113b", response="{}")",
      nonce, rfc_response(plain));
  // The response here is correct for the full set of fields, so the refusal can only come from the
  // missing nc. The next header does the same for cnonce.
  const std::string no_nc = fmt::format(
      R"(Digest username="skerry", nonce="{}", uri="/Skerry/a.txt", qop=auth, cnonce="0a4f113b", )"
      R"(response="{}")",
      nonce, rfc_response(plain));
  const std::string no_cnonce = fmt::format(
      R"(Digest username="skerry", nonce="{}", uri="/Skerry/a.txt", qop=auth, nc=00000001, )"
      R"(response="{}")",
      nonce, rfc_response(plain));
  // Cuts one parameter together with the comma and blank after it. The first match is taken, and
  // nonce comes before cnonce in the header, so asking for "nonce" does not hit the tail of
  // "cnonce". The response is last and has no comma after it, so there everything to the end goes.
  auto without = [&](std::string_view key) {
    std::string h = digest_header(plain);
    const auto at = h.find(fmt::format("{}=", key));
    const auto end = h.find(", ", at);
    h.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    return h;
  };
  std::string scheme_upper = digest_header(plain);
  // "Digest" has six letters, so exactly the scheme is replaced. Both spellings are refused, as
  // its case matters.
  scheme_upper.replace(0, 6, "DIGEST");
  std::string scheme_lower = digest_header(plain);
  scheme_lower.replace(0, 6, "digest");

  // Besides a matching response, the uri must fit the target that was requested. It may equal the
  // whole target or stop before the query; escapes are compared as written, and a trailing slash
  // counts. In "uri of another file" the response is right for a.txt, but the request is for
  // b.txt, so it is refused.
  const Case cases[] = {
      {"qop auth", "/Skerry/a.txt", digest_header(plain), AuthResult::pass},
      {"no qop: three-part response", "/Skerry/a.txt", digest_header(no_qop), AuthResult::pass},
      {"qop auth-int", "/Skerry/a.txt", digest_header(auth_int), AuthResult::unauthorized},
      {"auth without nc", "/Skerry/a.txt", no_nc, AuthResult::unauthorized},
      {"auth without cnonce", "/Skerry/a.txt", no_cnonce, AuthResult::unauthorized},
      {"upper-case response", "/Skerry/a.txt", digest_header(plain, upper), AuthResult::pass},
      {"uri with the query", "/Skerry/a.txt?x=1&y", digest_header(query), AuthResult::pass},
      {"uri stops before the query", "/Skerry/a.txt?x=1&y", digest_header(plain), AuthResult::pass},
      {"uri of another file", "/Skerry/b.txt", digest_header(plain), AuthResult::unauthorized},
      {"folder with its slash", "/Skerry/dir/", digest_header(folder), AuthResult::pass},
      {"folder uri without the slash the request has", "/Skerry/dir/", digest_header(folder_bare),
       AuthResult::unauthorized},
      {"escapes compared as sent", "/Skerry/a%20b.txt", digest_header(escaped), AuthResult::pass},
      {"escapes not decoded", "/Skerry/a b.txt", digest_header(escaped), AuthResult::unauthorized},
      {"response for another method", "/Skerry/a.txt", digest_header(get),
       AuthResult::unauthorized},
      {"no realm", "/Skerry/a.txt", no_realm, AuthResult::pass},
      {"realm in another case", "/Skerry/a.txt", digest_header(realm_case),
       AuthResult::unauthorized},
      {"user in another case", "/Skerry/a.txt", digest_header(user_case), AuthResult::unauthorized},
      {"wrong password", "/Skerry/a.txt", digest_header(wrong_password), AuthResult::unauthorized},
      {"response cut short", "/Skerry/a.txt",
       digest_header(plain, rfc_response(plain).substr(0, 31)), AuthResult::unauthorized},
      {"no username", "/Skerry/a.txt", without("username"), AuthResult::unauthorized},
      {"no nonce", "/Skerry/a.txt", without("nonce"), AuthResult::unauthorized},
      {"no uri", "/Skerry/a.txt", without("uri"), AuthResult::unauthorized},
      {"no response", "/Skerry/a.txt", without("response"), AuthResult::unauthorized},
      {"scheme DIGEST", "/Skerry/a.txt", scheme_upper, AuthResult::unauthorized},
      {"scheme digest", "/Skerry/a.txt", scheme_lower, AuthResult::unauthorized},
  };
  for (const auto& c : cases) {
    // More than ten of these cases are refused, so running them at one instant could close login
    // midway. An hour is longer than the window in which failures are counted. The wall clock
    // stands still, which keeps the shared nonce fresh.
    time->monotonic += 1h;
    EXPECT_EQ(auth.check(c.header, "PROPFIND", c.target), c.expected) << c.name << ": " << c.header;
  }
}

// The MAC recomputed here: the first 16 bytes of SHA-256 over the key and the big-endian seconds.
TEST(Nonce, FormAndMac) {
  auto time = std::make_shared<FakeTime>();
  // The 999 ms must be cut off, not rounded: the stamp stays 6650f3a1 and does not become
  // 6650f3a2.
  time->wall = std::chrono::system_clock::time_point(0x6650f3a1s + 999ms);
  // A known key is passed so that the MAC can be recomputed; the other tests leave this argument
  // out.
  const std::string key(32, '\x5a');
  Auth auth(kPassword, clocks_of(time), key);

  const std::string nonce = auth.new_nonce();
  // The length is given because the text begins with zero bytes, where a plain C string would
  // already end.
  const std::string be("\x00\x00\x00\x00\x66\x50\xf3\xa1", 8);
  const auto digest = crypto::sha256(key + be);
  // 16 bytes become 32 hex digits, the length of the MAC part in a nonce.
  const std::string mac =
      crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  EXPECT_EQ(nonce, "6650f3a1-" + mac);

  // A clock set before 1970 gives the stamp 0 instead of a negative number.
  time->wall = std::chrono::system_clock::time_point(-5s);
  EXPECT_TRUE(auth.new_nonce().starts_with("0-")) << auth.new_nonce();
}

TEST_F(AuthTest, NonceAgeAndForm) {
  // Kept because the loop sets the wall clock to this moment plus each case's age, so the ages do
  // not add up from case to case.
  const auto issued_at = time->wall;
  const std::string nonce = auth.new_nonce();
  const std::string stamp = nonce.substr(0, nonce.find('-'));
  const std::string mac = nonce.substr(nonce.find('-') + 1);
  std::string upper_stamp = stamp;
  for (char& c : upper_stamp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string name;
    std::string nonce;
    std::chrono::system_clock::duration age;
    AuthResult expected;
  };
  // The age limit includes its edge: 3600 s passes and 3601 s is stale. The MAC covers the number,
  // not its spelling: the stamp 6638d2c0 also passes as +0006638D2C0, while 6638d2bf with the same
  // MAC fails. A 1 followed by sixteen zeros is 2^64 in hex, one more than 64 bits hold. A nonce
  // from the future is refused outright rather than called stale.
  const Case cases[] = {
      {"fresh", nonce, 0s, AuthResult::pass},
      {"exactly an hour old", nonce, 3600s, AuthResult::pass},
      {"an hour and a second old", nonce, 3601s, AuthResult::stale},
      {"a second in the future", nonce, -1s, AuthResult::unauthorized},
      {"plus sign, capitals, leading zeros", "+000" + upper_stamp + "-" + mac, 10s,
       AuthResult::pass},
      {"no hyphen", stamp + mac, 0s, AuthResult::unauthorized},
      {"empty stamp", "-" + mac, 0s, AuthResult::unauthorized},
      {"lone plus", "+-" + mac, 0s, AuthResult::unauthorized},
      {"stamp past 64 bits", "1" + std::string(16, '0') + "-" + mac, 0s, AuthResult::unauthorized},
      {"not hex", stamp + "g-" + mac, 0s, AuthResult::unauthorized},
      {"MAC of another second", fmt::format("{:x}-{}", std::stoull(stamp, nullptr, 16) - 1, mac),
       0s, AuthResult::unauthorized},
      {"MAC with a byte more", nonce + "00", 0s, AuthResult::unauthorized},
      {"MAC cut short", nonce.substr(0, nonce.size() - 2), 0s, AuthResult::unauthorized},
  };
  for (const auto& c : cases) {
    time->monotonic += 1h;
    time->wall = issued_at + c.age;
    DigestInput in;
    // The response is computed over the nonce exactly as it is sent, so it fits in every case and
    // the verdict depends on the nonce alone.
    in.nonce = c.nonce;
    EXPECT_EQ(auth.check(digest_header(in), "PROPFIND", "/Skerry/a.txt"), c.expected) << c.name;
  }
}

TEST_F(AuthTest, NonceOfAnEarlierStartFails) {
  DigestInput in;
  in.nonce = auth.new_nonce();
  // Same password and clocks, but no key is passed to either object; the refusal below shows that
  // they do not share one.
  Auth restarted(kPassword, clocks_of(time));
  EXPECT_EQ(restarted.check(digest_header(in), "PROPFIND", "/Skerry/a.txt"),
            AuthResult::unauthorized);
  // The first object still accepts the very same header, so the refusal was not caused by the
  // request.
  EXPECT_EQ(auth.check(digest_header(in), "PROPFIND", "/Skerry/a.txt"), AuthResult::pass);
}

TEST_F(AuthTest, TenthFailureClosesLoginForSixtySeconds) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(fail_once(), AuthResult::unauthorized) << i;
    // Nine failures at 0, 5, up to 40 s, then the tenth at 45 s: all ten lie within sixty seconds
    // of the first.
    time->monotonic += 5s;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(fail_once(), AuthResult::locked);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(kLockedLine), std::string::npos);

  // Closed to wrong passwords, and nothing is counted meanwhile; the right one still passes.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fail_once(), AuthResult::locked);
  EXPECT_EQ(check_basic(), AuthResult::pass);
  // The sixty seconds run from the tenth failure. The twenty attempts made meanwhile do not extend
  // them, so login is still closed at 59.999 s and open at 60 s.
  time->monotonic += 60s - 1ms;
  EXPECT_EQ(fail_once(), AuthResult::locked);
  time->monotonic += 1ms;

  // Open again with an empty count.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fail_once(), AuthResult::unauthorized) << i;
  // It takes ten new failures to close login again, so nothing was carried over from before.
  EXPECT_EQ(fail_once(), AuthResult::locked);
}

TEST_F(AuthTest, OnlyWrongCredentialsCountAndOnlyTheyAreKeptOutWhileClosed) {
  // What anyone can send without knowing the password must not close login for the owner, and
  // a closed login must not keep out the owner's right credential.
  DigestInput fresh;
  fresh.nonce = auth.new_nonce();
  // Copied while the nonce is fresh; moving the wall clock by 3601 s below is what makes it
  // expire. The copies must therefore be taken before that step, and the nonce of now after it.
  DigestInput old = fresh;
  DigestInput old_wrong = fresh;
  old_wrong.password = "wrong";
  time->wall += 3601s;
  DigestInput now;
  now.nonce = auth.new_nonce();
  struct Case {
    std::string name;
    std::optional<std::string> header;
    AuthResult open;    // while login is open, even after many of them
    AuthResult closed;  // once login is closed
  };
  const Case cases[] = {
      {"no header", std::nullopt, AuthResult::unauthorized, AuthResult::unauthorized},
      {"empty header", "", AuthResult::unauthorized, AuthResult::unauthorized},
      {"right response, expired nonce", digest_header(old), AuthResult::stale, AuthResult::stale},
      {"right Basic", basic_header("skerry", kPassword), AuthResult::pass, AuthResult::pass},
      {"right Digest", digest_header(now), AuthResult::pass, AuthResult::pass},
  };
  for (const auto& c : cases) {
    // Thirty rounds are three times the number of failures that closes login, so a case that was
    // counted by mistake would show up here as locked.
    for (int i = 0; i < 30; ++i)
      EXPECT_EQ(auth.check(c.header, "PROPFIND", "/Skerry/a.txt"), c.open) << c.name;
  }
  // None of those counted: nine wrong ones still leave login open.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(fail_once(), AuthResult::unauthorized) << i;
  // A wrong response with an expired nonce is a wrong credential, and closes login.
  EXPECT_EQ(auth.check(digest_header(old_wrong), "PROPFIND", "/Skerry/a.txt"), AuthResult::locked);
  // The same headers go in again with login closed. The column closed equals open in each row, as
  // only wrong credentials are turned away.
  for (const auto& c : cases)
    EXPECT_EQ(auth.check(c.header, "PROPFIND", "/Skerry/a.txt"), c.closed) << c.name;
  EXPECT_EQ(fail_once(), AuthResult::locked);
}

TEST_F(AuthTest, FailureWindowEdge) {
  struct Case {
    std::chrono::steady_clock::duration later;
    AuthResult tenth;
  };
  // The first failure is followed by a gap and nine more. After exactly 60 s it still counts and
  // the tenth closes login; one millisecond later it has dropped out, which leaves nine.
  const Case cases[] = {{60s, AuthResult::locked}, {60001ms, AuthResult::unauthorized}};
  for (const auto& c : cases) {
    // These hide the fixture's members of the same names, so each case starts with an empty count.
    auto time = std::make_shared<FakeTime>();
    Auth auth(kPassword, clocks_of(time));
    const std::string wrong = basic_header("skerry", "wrong");
    EXPECT_EQ(auth.check(wrong, "GET", "/Skerry/"), AuthResult::unauthorized);
    time->monotonic += c.later;
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(auth.check(wrong, "GET", "/Skerry/"), AuthResult::unauthorized);
    EXPECT_EQ(auth.check(wrong, "GET", "/Skerry/"), c.tenth)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.later).count() << " ms";
  }
}

TEST_F(AuthTest, SuccessesDoNotResetTheCount) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fail_once(), AuthResult::unauthorized);
  EXPECT_EQ(check_basic(), AuthResult::pass);
  // 5 + 4 makes nine failures with a success in between. The next one closes login, which it would
  // not do if the success had cleared the count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fail_once(), AuthResult::unauthorized);
  EXPECT_EQ(fail_once(), AuthResult::locked);
}

// --- the entry

class RecordingDav {
 public:
  // Stays empty as long as the entry answers by itself, so tests use it to tell whether a request
  // came through.
  std::vector<std::string> seen;  // "METHOD target body"
  http::Handler handler() {
    // The closure keeps a plain pointer to this object, which therefore has to outlive every copy
    // of the handler.
    return [this](http::Request request) -> Task<http::Response> {
      std::string body;
      for (;;) {
        auto piece = co_await request.body->next();
        // An empty piece marks the end of the body; a read error ends the loop as well, and what
        // arrived so far is recorded.
        if (!piece || piece->empty()) break;
        body += *piece;
      }
      seen.push_back(fmt::format("{} {} {}", request.method, request.target, body));
      http::Response answer;
      // The entry's own answers in these tests are 401, 404 and 429, so a 207 can only come from
      // this handler.
      answer.status = 207;
      answer.headers.emplace_back("dav", "1, 2");
      answer.body = "<multistatus/>";
      co_return answer;
    };
  }
};

class OneShotBody final : public http::BodyStream {
 public:
  explicit OneShotBody(std::string text) : text_(std::move(text)) {}
  // The first call hands over the whole text and leaves an empty string behind, which later calls
  // return as the end of the body.
  Task<Result<std::string>> next() override { co_return std::exchange(text_, std::string()); }

 private:
  std::string text_;
};

class EntryTest : public ::testing::Test {
 protected:
  client::test::Runtime runtime;
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  // Declared before state, which stores a handler pointing at it; members are destroyed in
  // reverse, so dav goes last of the two.
  RecordingDav dav;
  std::shared_ptr<DavServerState> state =
      std::make_shared<DavServerState>(kPassword, "/Skerry", dav.handler(), clocks_of(time));

  // Without an authorization argument the header is left out altogether, which is how a client's
  // first request looks before it has been challenged.
  http::Response send(std::string method, std::string target,
                      std::optional<std::string> authorization = {}, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = std::move(target);
    if (authorization) request.headers.emplace_back("Authorization", *authorization);
    request.body = std::make_unique<OneShotBody>(std::move(body));
    return runtime.run(dav_entry(state, std::move(request)));
  }
};

TEST_F(EntryTest, OutsideThePrefixIsNotFoundWithoutChallengeAndNotCounted) {
  // The prefix is matched with case and as a whole, so "/skerry/a" and "/Skerr" both lie outside
  // it.
  for (const std::string target : {"/Other", "/", "", "/skerry/a", "/Skerr"}) {
    for (int i = 0; i < 3; ++i) {
      const auto answer = send("PROPFIND", target);
      EXPECT_EQ(answer.status, 404) << target;
      EXPECT_TRUE(answer.headers.empty()) << target;
      EXPECT_TRUE(answer.body.empty()) << target;
    }
  }
  EXPECT_TRUE(dav.seen.empty());
  // Fifteen requests have gone before. Had they counted as failures, this wrong password would get
  // 429 instead of 401.
  EXPECT_EQ(send("GET", "/Skerry/", basic_header("skerry", "wrong")).status, 401);
}

TEST_F(EntryTest, ChallengesThenPassesDigestThroughUntouched) {
  const auto challenge = send("PROPFIND", "/Skerry/dir/");
  ASSERT_EQ(challenge.status, 401);
  EXPECT_TRUE(challenge.body.empty());
  ASSERT_EQ(challenge.headers.size(), 2u);
  EXPECT_TRUE(ascii::eq_ignore_case(challenge.headers[0].first, "www-authenticate"));
  EXPECT_TRUE(ascii::eq_ignore_case(challenge.headers[1].first, "www-authenticate"));
  std::smatch m;
  // Captures the nonce, a hex stamp, a hyphen and 32 hex digits of MAC, so the test can answer the
  // challenge as a client would. The match refers into the header's text, so challenge has to stay
  // alive until m has been read.
  const std::regex digest(
      R"re(Digest realm="Skerry", qop="auth", algorithm=MD5, nonce="([0-9a-f]+-[0-9a-f]{32})")re");
  ASSERT_TRUE(std::regex_match(challenge.headers[0].second, m, digest))
      << challenge.headers[0].second;
  EXPECT_EQ(challenge.headers[1].second, R"(Basic realm="Skerry", charset="UTF-8")");
  EXPECT_TRUE(dav.seen.empty());

  DigestInput in;
  in.nonce = m[1];
  in.method = "PUT";
  in.uri = "/Skerry/dir/new%20file.txt?x";
  const auto answer = send("PUT", in.uri, digest_header(in), "hello");
  EXPECT_EQ(answer.status, 207);
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0], http::Header("dav", "1, 2"));
  EXPECT_EQ(answer.body, "<multistatus/>");
  ASSERT_EQ(dav.seen.size(), 1u);
  // The escape, the query and the body all reach the handler as they were sent: the entry must not
  // decode or rewrite the target.
  EXPECT_EQ(dav.seen[0], "PUT /Skerry/dir/new%20file.txt?x hello");
}

TEST_F(EntryTest, ClosedLoginAnswers429ToWrongCredentialsOnly) {
  const std::string wrong = basic_header("skerry", "wrong");
  for (int i = 0; i < 9; ++i) EXPECT_EQ(send("GET", "/Skerry/", wrong).status, 401) << i;
  const auto tenth = send("GET", "/Skerry/", wrong);
  EXPECT_EQ(tenth.status, 429);
  // A 429 carries no challenge, unlike the 401 that a request without credentials still gets while
  // login is closed.
  EXPECT_TRUE(tenth.headers.empty());
  EXPECT_TRUE(tenth.body.empty());

  // The owner's client still gets its challenge and gets in.
  const auto challenge = send("GET", "/Skerry/");
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(challenge.headers.size(), 2u);
  const std::string good = basic_header("skerry", kPassword);
  EXPECT_EQ(send("GET", "/Skerry/", good).status, 207);
  // The prefix is checked whatever the credential, so even the right one gets 404 outside it.
  EXPECT_EQ(send("GET", "/Other", good).status, 404);
  EXPECT_EQ(send("GET", "/Skerry/", wrong).status, 429);
  time->monotonic += 60s;
  EXPECT_EQ(send("GET", "/Skerry/", wrong).status, 401);
  // Of all the requests in this test, just the one with the right password inside the prefix
  // reached the handler.
  EXPECT_EQ(dav.seen.size(), 1u);
}

TEST_F(EntryTest, ARightResponseWithAnExpiredNonceGetsAStaleChallenge) {
  DigestInput in;
  // Taken straight from the server's own Auth, which saves parsing a challenge first.
  in.nonce = state->auth.new_nonce();
  in.uri = "/Skerry/";
  in.method = "GET";
  // Only the wall clock moves: one second past the hour for which a nonce is accepted.
  time->wall += 3601s;
  const auto answer = send("GET", "/Skerry/", digest_header(in));
  EXPECT_EQ(answer.status, 401);
  ASSERT_EQ(answer.headers.size(), 2u);
  const std::regex stale(
      R"re(Digest realm="Skerry", qop="auth", algorithm=MD5, nonce="[0-9a-f]+-[0-9a-f]{32}", stale=true)re");
  // The stale mark tells the client that its password was right and only the nonce has expired, so
  // it can repeat the request with the new nonce without asking the user again.
  EXPECT_TRUE(std::regex_match(answer.headers[0].second, stale)) << answer.headers[0].second;
  EXPECT_EQ(answer.headers[1].second, R"(Basic realm="Skerry", charset="UTF-8")");
  // A fresh challenge carries no stale mark.
  const auto fresh = send("GET", "/Skerry/");
  ASSERT_EQ(fresh.headers.size(), 2u);
  EXPECT_EQ(fresh.headers[0].second.find("stale"), std::string::npos);
  EXPECT_TRUE(dav.seen.empty());
}

}  // namespace
}  // namespace sk::webdav
