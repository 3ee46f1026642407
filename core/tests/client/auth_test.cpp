/*
 * Checks what a sign-in is prepared from before a request is sent: the PKCE pair and the state,
 * the browser's authorisation URL, and the link or bare code used for pairing. Pair and state are
 * random, so the tests check their length, alphabet and difference from one another, and build the
 * expected URL from the values the login object reports. One published verifier with its challenge
 * ties the hashing to an outside result. Pairing links are tested by a table in which a row
 * carries either an expected error or an expected link.
 */
#include "client/auth.h"

#include <gtest/gtest.h>

#include <set>

#include "client/pair_code.h"

namespace sk::auth {
namespace {

// Padding with "=" is refused. An empty string passes, so the callers check the length as well.
bool base64url_text(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A fixed answer is needed because the next test compares generate() with from_verifier() and
// would not notice a mistake the two have in common.
TEST(Pkce, ChallengeOfTheRfc7636Example) {
  const auto pair = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pair.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairsAndStates) {
  std::set<std::string> verifiers, states;
  for (int i = 0; i < 50; ++i) {
    const auto pair = Pkce::generate();
    // Base64url without padding carries 6 bits a character, so 43 characters are what 32 bytes
    // take: 256 / 6 rounded up. The challenge has the same length because SHA-256 also yields 32
    // bytes.
    EXPECT_EQ(pair.verifier.size(), 43u);
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_TRUE(base64url_text(pair.verifier) && base64url_text(pair.challenge));
    EXPECT_EQ(pair.challenge, Pkce::from_verifier(pair.verifier).challenge);
    verifiers.insert(pair.verifier);
    const auto state = random_state();
    // By the same count 22 characters hold 16 bytes: 128 / 6 rounded up.
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(base64url_text(state));
    states.insert(state);
  }
  // A set drops duplicates, so a full count means that no two rounds gave the same value.
  EXPECT_EQ(verifiers.size(), 50u);
  EXPECT_EQ(states.size(), 50u);
}

// The endpoint's own query stays in front and the login's pairs follow it in a fixed order. Values
// are form-encoded, which turns the space in the device name into "+".
TEST(BrowserLogin, AuthorisationUrlKeepsItsPairsFirst) {
  const auto login = BrowserLogin::start_at("https://h/api/client/v1/auth/authorize?lang=ru",
                                            "http://127.0.0.1:5000/cb", "acme", "Мой ноутбук");
  // Challenge and state differ on each run, so the expected text takes them from the login itself.
  EXPECT_EQ(login.url,
            "https://h/api/client/v1/auth/authorize?lang=ru&client_id=igcwai-jvx"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb&code_challenge=" +
                login.pkce.challenge + "&code_challenge_method=S256&state=" + login.state +
                "&tenant=acme&device_name=%D0%9C%D0%BE%D0%B9+%D0%BD%D0%BE%D1%83"
                "%D1%82%D0%B1%D1%83%D0%BA");
  EXPECT_EQ(login.redirect_uri, "http://127.0.0.1:5000/cb");

  // Without a query in the endpoint the pairs start with "?", and an absent tenant or device name
  // leaves no empty pair behind.
  const auto bare = BrowserLogin::start_at("https://h/authorize", "skerry://auth", {}, {});
  EXPECT_EQ(bare.url,
            "https://h/authorize?client_id=igcwai-jvx&redirect_uri=skerry%3A%2F%2Fauth"
            "&code_challenge=" +
                bare.pkce.challenge + "&code_challenge_method=S256&state=" + bare.state);
}

// An https link takes the server from its own origin, a skerry link from its "server" pair if it
// has one, and a bare code has no server. Keys are compared after decoding, so "l%6Fgin" repeats
// "login", and an empty first value still counts as a mention. The repeated "tenant" is ignored.
// An empty code equals a missing one. A bare code needs the prefix and enough length: the prefix
// with "1234" is refused.
TEST(PairLink, Table) {
  const std::string code = std::string(kPairCodePrefix) + "Abc123xyz";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    PairingLink link;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"https://files.example.com/client-pair?code=" + code,
       "",
       {code, "https://files.example.com", none}},
      {"  https://files.example.com:443/client-pair?code=" + code + "&login=ivan\n",
       "",
       {code, "https://files.example.com", "ivan"}},
      {"https://FILES.example.com:8443/client-pair?code=x+y%2Bz&login=a%40b.ru",
       "",
       {"x y+z", "https://files.example.com:8443", "a@b.ru"}},
      // A key named twice would let the page show one server and the sign-in use another.
      {"skerry://pair?server=https://files.company.example&code=C&server=https://other.example",
       "в ссылке подключения «server» указан больше одного раза",
       {}},
      {"https://files.example.com/client-pair?code=" + code + "&code=" + code,
       "в ссылке подключения «code» указан больше одного раза",
       {}},
      {"skerry://pair?code=c&login=ivan&l%6Fgin=boris",
       "в ссылке подключения «login» указан больше одного раза",
       {}},
      {"skerry://pair?code=c&server=&server=https://other.example",
       "в ссылке подключения «server» указан больше одного раза",
       {}},
      {"skerry://pair?code=c&tenant=a&tenant=b&server=https://s.example",
       "",
       {"c", "https://s.example", none}},
      {"skerry://pair?code=" + code + "&server=https%3A%2F%2Fs.example.com",
       "",
       {code, "https://s.example.com", none}},
      {"skerry://pair?code=" + code, "", {code, none, none}},
      {"skerry://pair?login=%D0%B8&code=c", "", {"c", none, "и"}},
      {" " + code + " ", "", {code, none, none}},
      {"", "пустой код подключения", {}},
      {" \t\n", "пустой код подключения", {}},
      {"http://files.example.com/client-pair?code=" + code, "это не ссылка подключения Skerry", {}},
      {"https://files.example.com/client-pair/?code=" + code,
       "это не ссылка подключения Skerry",
       {}},
      {"https://files.example.com/pair?code=" + code, "это не ссылка подключения Skerry", {}},
      {"skerry://auth?code=" + code, "это не ссылка подключения Skerry", {}},
      {"ftp://x/client-pair", "в ссылке нет кода подключения", {}},
      {"https://files.example.com/client-pair?code=", "в ссылке нет кода подключения", {}},
      {"https://files.example.com/client-pair?login=ivan", "в ссылке нет кода подключения", {}},
      {std::string(kPairCodePrefix) + "1234", "это не код подключения из QR", {}},  // 8 bytes
      {"abcd12345", "это не код подключения из QR", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto link = parse_pair_link(c.text);
    // An empty error text marks a row that must be accepted; only then is the row's link compared.
    if (c.error.empty()) {
      ASSERT_TRUE(link) << link.error().human();
      EXPECT_EQ(link->code, c.link.code);
      EXPECT_EQ(link->server, c.link.server);
      EXPECT_EQ(link->login, c.link.login);
    } else {
      ASSERT_FALSE(link);
      EXPECT_EQ(link.error().kind(), ErrorKind::message);
      EXPECT_EQ(link.error().human(), c.error);
    }
  }
  // A link the URL reader refuses names the reader's reason.
  auto broken = parse_pair_link("https://files.example.com:99999/client-pair?code=" + code);
  // Port 99999 is out of range, so the text fails as a URL before its path or code is looked at.
  // Only the start of the message is fixed, as the rest comes from the reader.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().human().starts_with("ссылка не разобралась: "))
      << broken.error().human();
}

}  // namespace
}  // namespace sk::auth
