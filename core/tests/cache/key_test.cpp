/*
 * Follows a cache key from the server's text through decoding, wrapping a random data key and
 * binding a cache to it. The binding tests share one in-memory secret store and one folder, so
 * dropping the cache and calling start again plays a restart of the program. State moves through
 * three records: cache-key holds the plain key until a server key is bound, cache-key-wrapped
 * replaces it, and cache-key-grace lets a restart open the cache until its time runs out.
 */
#include "cache/key.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "base/json_record.h"
#include "cache/cache_file.h"
#include "fixture.h"

namespace sk::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 32 bytes give 43 characters without padding, so a test may append one "=" to get the padded
// spelling.
std::string url_key(char fill, std::size_t n = 32) {
  return base64::encode(std::string(n, fill), base64::Alphabet::url, base64::Padding::none);
}

TEST(ServerKey, DecodesBase64UrlOfExactly32Bytes) {
  const std::string raw = "\xfb\xff" + std::string(30, 'a');  // "-" and "_" in its text
  const std::string text = base64::encode(raw, base64::Alphabet::url, base64::Padding::none);
  // Guards the input itself: 0xfb 0xff begin with the six-bit groups 62 and 63, the two values
  // where the url and standard alphabets differ.
  ASSERT_NE(text.find_first_of("-_"), std::string::npos);
  EXPECT_EQ(server_key_bytes(text).value(), raw);
  EXPECT_EQ(server_key_bytes(text + "=").value(), raw);
  // One "=" is the right padding for 32 bytes, yet two are accepted as well, so the amount of
  // padding is not checked.
  EXPECT_EQ(server_key_bytes(text + "==").value(), raw);

  struct Case {
    std::string text;
    std::string_view error;
  };
  // Wrong length and wrong alphabet have texts of their own. An empty text decodes to zero bytes
  // and so counts as a wrong length.
  const Case cases[] = {
      {url_key('a', 31), "cache_key от сервера не 32 байта"},
      {url_key('a', 33), "cache_key от сервера не 32 байта"},
      {"", "cache_key от сервера не 32 байта"},
      {base64::encode(raw), "cache_key от сервера не base64url"},  // standard alphabet
      {"not a key!", "cache_key от сервера не base64url"},
  };
  for (const auto& c : cases) {
    auto r = server_key_bytes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::message);
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
  EXPECT_EQ(new_cipher(std::string(31, 'k')).error().text(), "ключ кеша неверной длины");
  EXPECT_TRUE(new_cipher(std::string(32, 'k')));
}

TEST(WrappedKey, WrapsFreshEachTimeAndOpensOnlyWithItsServerKey) {
  const std::string server(32, 's');
  const std::string data = crypto::random_bytes(32);
  const Wrapped one = wrap(server, data).value();
  // The same inputs a second time: the fingerprint depends on the server key alone, while a fresh
  // nonce changes the ciphertext too.
  const Wrapped two = wrap(server, data).value();
  EXPECT_EQ(one.fp, crypto::sha256_hex(server));
  EXPECT_EQ(one.fp, two.fp);
  EXPECT_NE(one.nonce, two.nonce);
  EXPECT_NE(one.ct, two.ct);
  // In base64 a 12-byte nonce takes 16 characters, and 32 key bytes with the 16-byte GCM tag make
  // 48 bytes, hence 64 characters.
  EXPECT_EQ(one.nonce.size(), 16u);
  EXPECT_EQ(one.ct.size(), 64u);
  EXPECT_EQ(unwrap_key(server, one).value(), data);
  EXPECT_EQ(unwrap_key(server, two).value(), data);

  Wrapped altered = one;
  // Swaps in another valid base64 character, so the text still decodes and only the authentication
  // can reject it.
  altered.ct[5] = altered.ct[5] == 'A' ? 'B' : 'A';
  Wrapped short_nonce = one;
  short_nonce.nonce = base64::encode(std::string(11, 'n'));
  Wrapped bad_ct = one;
  bad_ct.ct = "***";
  struct Case {
    std::string server;
    Wrapped wrapped;
    std::string_view error;
  };
  // The first two rows are well formed but fail to decrypt. The last two, an 11-byte nonce and a
  // ciphertext that is not base64, are reported as a damaged record instead.
  const Case cases[] = {
      {std::string(32, 't'), one, "ключ кеша не расшифровался"},
      {server, altered, "ключ кеша не расшифровался"},
      {server, short_nonce, "ключ кеша испорчен"},
      {server, bad_ct, "ключ кеша испорчен"},
  };
  for (const auto& c : cases) {
    auto r = unwrap_key(c.server, c.wrapped);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// The store belongs to the fixture and not to a cache, so its records survive cache.reset() as
// they would survive the end of a process.
class KeyBindingTest : public test::CacheFixture {
 protected:
  void SetUp() override {
    CacheFixture::SetUp();
    store_ = secrets::MemorySecretStore::create();
  }

  std::optional<std::string> stored(std::string_view account) {
    return run(store_->get(std::string(account))).value();
  }
  void store(std::string_view account, std::string text) {
    ASSERT_TRUE(run(store_->set(std::string(account), std::move(text))));
  }

  // Opens with no cipher, then lets load_stored_key either supply one from the store, drawing a
  // plain key on the first start, or leave the cache locked.
  std::shared_ptr<ContentCache> start() {
    auto cache = run(ContentCache::finish_open(dir_, rt_.pool.get_executor(), std::nullopt, false,
                                               0, 1u << 30, clock()));
    EXPECT_TRUE(cache) << cache.error().display();
    if (!cache) return nullptr;
    run(load_stored_key(store_, *cache));
    return *cache;
  }

  // An empty result means that no key was bound, whether none came or the one that came was
  // refused. With token_left at zero, offline_grace_s alone sets the length of the grace period.
  std::optional<BindOutcome> bind(const std::shared_ptr<ContentCache>& cache,
                                  std::optional<std::string> server_key,
                                  std::optional<std::uint64_t> offline_grace_s = 3600,
                                  std::chrono::nanoseconds token_left = 0s) {
    return run(bind_key(store_, cache, {std::move(server_key), offline_grace_s, token_left}));
  }

  // The parameters are taken by value because the coroutine's frame must own them across its
  // suspensions. The name and version are fixed, so lookup("n1", "v1") finds what was written
  // here.
  Task<Result<CacheEntry>> write_task(std::shared_ptr<ContentCache> cache, std::string content) {
    auto w = co_await CacheWriter::create(cache, rt_.pool.get_executor(), "n1", "v1", "e");
    if (!w) co_return unexpected(std::move(w.error()));
    if (auto r = co_await (*w)->write(content); !r) co_return unexpected(std::move(r.error()));
    co_return co_await (*w)->finish();
  }
  CacheEntry write(const std::shared_ptr<ContentCache>& cache, const std::string& content) {
    auto entry = run(write_task(cache, content));
    EXPECT_TRUE(entry) << entry.error().display();
    return entry ? *entry : CacheEntry{};
  }
  // Folds three outcomes into one string, the content, "miss" or "error: ...", so that a test can
  // compare a read in one line.
  std::string read(const std::shared_ptr<ContentCache>& cache, const CacheEntry& entry) {
    auto got = run(read_cached_range(cache, rt_.pool.get_executor(), entry, 0, entry.size));
    if (!got) return "error: " + got.error().text();
    return got->value_or("miss");
  }

  std::shared_ptr<secrets::SecretStore> store_;
};

TEST_F(KeyBindingTest, FirstStartDrawsAPlainKeyThatTheFirstBindingWraps) {
  auto cache = start();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->is_locked());
  EXPECT_FALSE(cache->grace());
  const auto plain = stored("cache-key");
  ASSERT_TRUE(plain);
  // 32 bytes in padded base64 make 44 characters.
  EXPECT_EQ(plain->size(), 44u);
  const CacheEntry before = write(cache, "written before any server key");

  // A restart reuses the same plain key.
  cache.reset();
  cache = start();
  EXPECT_EQ(stored("cache-key"), plain);
  EXPECT_EQ(read(cache, before), "written before any server key");

  const std::string key_text = url_key('s') + "=";
  // The token's 250.7 seconds are cut to 250, which is more than the policy's 100, so until
  // becomes kStart + 250.
  auto outcome = bind(cache, key_text, 100, 250'700ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->binding, Binding::bound);
  // Once the key is wrapped the plain copy must go, or the data key could still be read from the
  // store without the server's key.
  EXPECT_FALSE(stored("cache-key"));
  const auto wrapped = json::from_json<Wrapped>(stored("cache-key-wrapped").value());
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->fp, fingerprint(std::string(32, 's')));
  // Binding wraps the data key already in use instead of drawing another, which is why the file
  // written earlier still reads below.
  EXPECT_EQ(unwrap_key(std::string(32, 's'), *wrapped).value(), *base64::decode(*plain));
  // The longer of the policy's grace and the token's remaining whole seconds.
  EXPECT_EQ(stored("cache-key-grace"),
            fmt::format(R"({{"key":"{}","until":{}}})", key_text, kStart + 250));
  EXPECT_TRUE(cache->grace());
  EXPECT_EQ(cache->grace_until(), kStart + 250);
  EXPECT_EQ(read(cache, before), "written before any server key");

  // The same key again opens the stored record.
  now_ += 10;
  // A wrapped record of this key exists now, so the outcome is unlocked and not bound. The grace
  // period is counted afresh from the current time: 10 + 1000 gives kStart + 1010.
  outcome = bind(cache, key_text, 1000);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->binding, Binding::unlocked);
  EXPECT_EQ(cache->grace_until(), kStart + 1010);
  EXPECT_EQ(read(cache, before), "written before any server key");
}

TEST_F(KeyBindingTest, ARestartInsideTheGracePeriodOpensWithoutTheServer) {
  auto cache = start();
  ASSERT_TRUE(bind(cache, url_key('s'), 600));
  const CacheEntry entry = write(cache, "kept offline");
  cache.reset();

  now_ = kStart + 600;  // exactly at until
  cache = start();
  EXPECT_FALSE(cache->is_locked());
  EXPECT_TRUE(cache->grace());
  EXPECT_EQ(cache->grace_until(), kStart + 600);
  EXPECT_EQ(read(cache, entry), "kept offline");
  // The limit is inclusive: open at kStart + 600, locked at kStart + 601. The open cache locks by
  // the clock alone, with no call in between.
  now_ += 1;
  EXPECT_TRUE(cache->is_locked());
  EXPECT_FALSE(run(cache->lookup("n1", "v1")));
  cache.reset();

  // One second past until: the record goes and the cache waits locked for the server.
  cache = start();
  EXPECT_TRUE(cache->is_locked());
  EXPECT_FALSE(stored("cache-key-grace"));
  EXPECT_FALSE(stored("cache-key"));
  // Expiry takes away the key and not the files: the entry is still counted while the cache is
  // locked, and a later unlock can read it.
  EXPECT_EQ(run(cache->count()), 1u);

  // The server's key unlocks it again, with the same files.
  auto outcome = bind(cache, url_key('s'), 600);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->binding, Binding::unlocked);
  EXPECT_EQ(read(cache, *run(cache->lookup("n1", "v1"))), "kept offline");
}

TEST_F(KeyBindingTest, AGraceRecordOfAnotherKeyOpensLocked) {
  auto cache = start();
  ASSERT_TRUE(bind(cache, url_key('s'), 600));
  // The grace record now carries key t while the wrapped record was made with key s. It cannot
  // open the data key, so the start drops it and leaves the cache locked.
  store("cache-key-grace", json::to_json(Grace{url_key('t'), kStart + 600}));
  cache.reset();
  cache = start();
  EXPECT_TRUE(cache->is_locked());
  EXPECT_FALSE(stored("cache-key-grace"));
}

TEST_F(KeyBindingTest, AChangedServerKeyClearsTheCacheAndWrapsANewDataKey) {
  auto cache = start();
  ASSERT_TRUE(bind(cache, url_key('s'), 600));
  const std::string old_record = stored("cache-key-wrapped").value();
  write(cache, "one");
  // A leftover part that the cache did not write itself. The erase counts it along with the entry,
  // hence two files removed.
  std::ofstream(dir_ / "left.skc.part") << "x";

  ::testing::internal::CaptureStderr();
  auto outcome = bind(cache, url_key('t'), 600);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->binding, Binding::rotated);
  EXPECT_EQ(outcome->removed, 2u);
  EXPECT_NE(log.find("кеш: ключ сервера сменился, кеш стёрт (файлов 2)"), std::string::npos) << log;
  EXPECT_EQ(run(cache->count()), 0u);

  const auto record = json::from_json<Wrapped>(stored("cache-key-wrapped").value());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fp, fingerprint(std::string(32, 't')));
  // Each record is opened with its own server key. Different results show that rotation drew a new
  // data key and did not rewrap the old one.
  EXPECT_NE(unwrap_key(std::string(32, 't'), *record).value(),
            unwrap_key(std::string(32, 's'), *json::from_json<Wrapped>(old_record)).value());
  const CacheEntry fresh = write(cache, "two");
  EXPECT_EQ(read(cache, fresh), "two");
}

TEST_F(KeyBindingTest, WithoutAServerKeyOnlyAGraceKeyIsWithdrawn) {
  auto cache = start();
  EXPECT_FALSE(bind(cache, std::nullopt));
  EXPECT_FALSE(cache->is_locked());  // the plain key stays until a server key comes

  ASSERT_TRUE(bind(cache, url_key('s'), 600));
  EXPECT_FALSE(bind(cache, std::nullopt));
  // Withdrawal locks the open cache at once: grace stays true but until drops to 0, which lies
  // before the clock's time.
  EXPECT_TRUE(cache->is_locked());
  EXPECT_TRUE(cache->grace());
  EXPECT_EQ(cache->grace_until(), 0);
  EXPECT_FALSE(stored("cache-key-grace"));
}

TEST_F(KeyBindingTest, ARefusedServerKeyIsLoggedAndChangesNothing) {
  auto cache = start();
  ASSERT_TRUE(bind(cache, url_key('s'), 600));
  const auto record = stored("cache-key-wrapped");
  const auto grace = stored("cache-key-grace");
  const CacheEntry entry = write(cache, "still here");

  struct Case {
    std::string key;
    std::string_view log;
  };
  const Case cases[] = {
      {url_key('t', 31), "кеш: ключ сервера не принят: cache_key от сервера не 32 байта"},
      {"%%%", "кеш: ключ сервера не принят: cache_key от сервера не base64url"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // 9999 differs from the 600 bound above, so a refused key that still moved the grace period
    // would show in the checks at the end.
    EXPECT_FALSE(bind(cache, c.key, 9999));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
  // A damaged record under the same key is refused too.
  Wrapped broken = *json::from_json<Wrapped>(*record);
  // Only the nonce is damaged. The fingerprint still matches key s, so this is a failed unlock and
  // not a changed key, which would have erased the files.
  broken.nonce = base64::encode("short");
  store("cache-key-wrapped", json::to_json(broken));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(bind(cache, url_key('s'), 9999));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ключ кеша испорчен"), std::string::npos);

  EXPECT_EQ(stored("cache-key-grace"), grace);
  EXPECT_EQ(cache->grace_until(), kStart + 600);
  EXPECT_EQ(read(cache, entry), "still here");
}

TEST_F(KeyBindingTest, SavedRecordIsCompactJsonInDeclaredOrder) {
  const Wrapped w{"f", "n", "c"};
  // The record is written as given: these one-letter values are not checked for being base64 on
  // the way.
  ASSERT_TRUE(run(save_wrapped_key(store_, "somewhere", w)));
  EXPECT_EQ(stored("somewhere"), R"({"fp":"f","nonce":"n","ct":"c"})");
}

}  // namespace
}  // namespace sk::cache
