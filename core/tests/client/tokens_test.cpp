// The token store and request preparation without a server: a client whose address answers
// nothing, a memory secret store and a clock the test sets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fcntl.h>

#include "base/files.h"
#include "base/json.h"
#include "client/api_client.h"
#include "client/api_request.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace sk::client {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::string_view kAccount = "tokens:example.com";

// Sets differ only in access token and cache key; each lasts 3600 seconds from the moment it is
// recorded.
models::TokenSet token_set(std::string access, std::optional<std::string> cache_key = {}) {
  models::TokenSet set;
  set.access_token = std::move(access);
  set.refresh_token = "R";
  set.token_type = "Bearer";
  set.expires_in = 3600;
  set.cache_key = std::move(cache_key);
  return set;
}

// Clients made here share one store and one clock but not their memory, so a second client can
// play another process. Tests compare what a client answers with what the store holds.
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = make(); }

  // Port 9 on this machine: nothing answers there, so any request that does go out fails.
  std::shared_ptr<ApiClient> make() {
    transport::TransportConfig config;
    config.proxy = transport::ProxyNone{};
    auto made = ApiClient::create("http://127.0.0.1:9", platform::Platform::linux, store_,
                                  std::string(kAccount), config, runtime_.executors(), [this] {
                                    return Timestamp{now_.load(), 0};
                                  });
    // An ASSERT returns without a value, so it cannot be used in a function that returns one.
    EXPECT_TRUE(made) << made.error().human();
    return *made;
  }
  // Reads the store directly, past the client, to see what was really written.
  std::optional<std::string> stored() {
    return runtime_.run(store_->get(std::string(kAccount))).value();
  }
  template <class T>
  T run(Task<T> task) {
    return runtime_.run(std::move(task));
  }

  // Declared first and so destroyed last: the client and the store go while its threads still
  // exist.
  test::Runtime runtime_;
  std::shared_ptr<secrets::SecretStore> store_ = secrets::MemorySecretStore::create();
  // Atomic because the test changes it on its own thread while tasks run on the runtime's.
  std::atomic<std::int64_t> now_{1'767'225'600};  // 2026-01-01T00:00:00Z
  sk::test::TempDir dir_{"sk-tokens"};
  std::shared_ptr<ApiClient> client_;
};

TEST_F(TokenStoreTest, RecordFollowsEveryChange) {
  ASSERT_TRUE(run(client_->set_tokens(token_set("A1", "key-1"))));
  // The whole text is compared, which pins the names, their order and the explicit nulls. The
  // cache key is absent from it, though the client goes on giving it out.
  EXPECT_EQ(stored(), R"({"set":{"access_token":"A1","refresh_token":"R","token_type":"Bearer",)"
                      R"("expires_in":3600,"tenant":null},"obtained_at":"2026-01-01T00:00:00Z",)"
                      R"("device_id":null})");
  EXPECT_EQ(client_->current_cache_key(), "key-1");

  ASSERT_TRUE(run(client_->set_device_id("dev-7")));
  EXPECT_EQ(run(client_->device_id()), "dev-7");

  // A new set without a cache key keeps the key and the device id.
  now_ += 10;
  ASSERT_TRUE(run(client_->set_tokens(token_set("A2"))));
  EXPECT_EQ(client_->current_cache_key(), "key-1");
  const auto record = models::StoredTokens::from_json(stored().value());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->set.access_token, "A2");
  EXPECT_EQ(record->device_id, "dev-7");
  // The second set gets its own time: 1767225600 + 10 = 1767225610, not the time of the first.
  EXPECT_EQ(record->obtained_at.seconds, now_.load());

  ASSERT_TRUE(run(client_->clear_tokens()));
  EXPECT_FALSE(run(client_->has_tokens()));
  EXPECT_EQ(client_->current_cache_key(), std::nullopt);
  EXPECT_EQ(stored(), std::nullopt);
  // Clearing forgets the device id too, unlike replacing the tokens, which kept it.
  EXPECT_EQ(run(client_->device_id()), std::nullopt);
  // Recording a device id while signed out keeps the account deleted.
  ASSERT_TRUE(run(client_->set_device_id("dev-8")));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(TokenStoreTest, ExpiryCountsDownToZero) {
  // Without tokens there is no expiry at all, which differs from the zero of a set that has run
  // out.
  EXPECT_EQ(run(client_->token_expiry()), std::nullopt);
  ASSERT_TRUE(run(client_->set_tokens(token_set("A"))));
  EXPECT_EQ(run(client_->token_expiry()), seconds(3600));
  now_ += 3599;
  EXPECT_EQ(run(client_->token_expiry()), seconds(1));
  // Now 3699 seconds have passed, 99 more than the set lasts; the answer stops at zero and does
  // not become -99.
  now_ += 100;
  EXPECT_EQ(run(client_->token_expiry()), seconds(0));
}

TEST_F(TokenStoreTest, LoadTakesWhatIsStored) {
  ASSERT_TRUE(run(client_->load_tokens()));  // nothing stored
  EXPECT_FALSE(run(client_->has_tokens()));

  // Written straight into the store, since the client itself would only write a well-formed
  // record.
  ASSERT_TRUE(run(store_->set(std::string(kAccount), "{not a record")));
  ASSERT_TRUE(run(client_->load_tokens()));  // logged and ignored
  EXPECT_FALSE(run(client_->has_tokens()));

  ASSERT_TRUE(run(client_->set_tokens(token_set("A", "key"))));
  // The new client starts with empty memory, so any token it has after loading came from the
  // store.
  auto other = make();
  ASSERT_TRUE(run(other->load_tokens()));
  EXPECT_TRUE(run(other->has_tokens()));
  EXPECT_EQ(other->current_cache_key(), std::nullopt);  // the key is never stored
}

TEST_F(TokenStoreTest, RefreshWithoutTokensTakesTheLockFileAndFails) {
  const fs::path lock = dir_ / "instance" / "refresh-example.com.lock";
  client_->set_lock_file(lock);
  // Whatever the process mask lets through, the lock file is the user's alone.
  struct OpenMask {
    ::mode_t saved = ::umask(0);
    // The mask belongs to the whole process, so it is put back even when an ASSERT leaves the test
    // early.
    ~OpenMask() { ::umask(saved); }
  } open_mask;
  // The lock comes before the look at the tokens: even this refresh, which has nothing to send,
  // creates the file and its missing parent folder.
  auto refreshed = run(client_->refresh_tokens());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().human(), "нет входа: токенов нет");
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  // With a mask of 0 nothing is taken off the mode, so exactly 0600 has to come from the code that
  // creates the file.
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A lock file that cannot be made stops the refresh before anything else.
  ASSERT_TRUE(run(client_->set_tokens(token_set("A"))));
  // A plain file where a folder is needed makes the path impossible for any user; permissions
  // alone would not stop root.
  std::ofstream(dir_ / "plain-file").put('x');
  client_->set_lock_file(dir_ / "plain-file" / "refresh.lock");
  refreshed = run(client_->refresh_tokens());
  ASSERT_FALSE(refreshed);
  // An io error, not a network one, shows that the refresh ended at the lock and not at the silent
  // server.
  EXPECT_EQ(refreshed.error().kind(), ErrorKind::io);
  EXPECT_TRUE(run(client_->has_tokens()));
}

TEST_F(TokenStoreTest, RefreshTakesOverANewerStoredRecordWithoutTheServer) {
  ASSERT_TRUE(run(client_->set_tokens(token_set("A1"))));
  // Loaded now, this client holds A1 with the same time as the stored record.
  auto other = make();
  ASSERT_TRUE(run(other->load_tokens()));

  // Same age: not newer, so the refresh goes to the server, which does not answer here; the
  // record stays.
  auto refreshed = run(other->refresh_tokens());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), ErrorKind::network);
  EXPECT_TRUE(run(other->has_tokens()));

  now_ += 60;
  ASSERT_TRUE(run(client_->set_tokens(token_set("A2"))));  // as another process would
  now_ += 3000;
  // Nothing answers at the address, so success can only mean that the newer record was taken from
  // the store.
  ASSERT_TRUE(run(other->refresh_tokens()));
  // The life counts from the time in the record, not from the take-over: 600 seconds are left. A
  // take-over that restarted the count would give 3600, and the old A1 would give 3600 - 3060 =
  // 540.
  EXPECT_EQ(run(other->token_expiry()), seconds(3600 - 3000));
}

// --- request preparation

TEST_F(TokenStoreTest, AuthorizedRequestsCarryTheTokenAndDeviceId) {
  ApiRequest request;
  request.url = *client_->url({"me"});
  request.authorized = true;
  auto prepared = run(client_->authorize(request));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().human(), "нет входа: добавьте хранилище и войдите");
  // Executing gives the same error as preparing; had a request gone out, the failure would have
  // been a network one.
  auto executed = run(client_->execute(request));
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().human(), "нет входа: добавьте хранилище и войдите");

  ASSERT_TRUE(run(client_->set_tokens(token_set("tok"))));
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  request.headers = {{"If-Match", "\"e1\""}, {"X-Twice", "1"}, {"X-Twice", "2"}};
  prepared = run(client_->authorize(request));
  ASSERT_TRUE(prepared) << prepared.error().human();
  EXPECT_EQ(prepared->timeout, kDefaultTimeout);
  // The caller's three come first, in their order and with the repeated name kept twice; the token
  // and the device id follow, 3 + 2 = 5.
  ASSERT_EQ(prepared->headers.size(), 5u);
  EXPECT_EQ(prepared->headers[0].name, "If-Match");
  EXPECT_EQ(prepared->headers[2].value, "2");
  EXPECT_EQ(prepared->headers[3].name, "Authorization");
  EXPECT_EQ(prepared->headers[3].value, "Bearer tok");
  EXPECT_TRUE(prepared->headers[3].sensitive);
  EXPECT_EQ(prepared->headers[4].name, "x-sk-device");
  EXPECT_EQ(prepared->headers[4].value, "dev-1");

  // Not authorized: no token even while signed in.
  request.authorized = false;
  request.timeout = std::chrono::milliseconds(1500);
  prepared = run(client_->authorize(request));
  ASSERT_TRUE(prepared);
  // Only the caller's three are left: the device id is held back along with the token.
  EXPECT_EQ(prepared->headers.size(), 3u);
  EXPECT_EQ(prepared->timeout, std::chrono::milliseconds(1500));
}

TEST_F(TokenStoreTest, TokenGoesNowhereButTheServer) {
  ASSERT_TRUE(run(client_->set_tokens(token_set("tok"))));
  // Each differs from the client's address in host, port or scheme, or is no usable URL. Several
  // begin with the very text of the server's address, so comparing prefixes would not do: port 90
  // starts with 9, and in the one with an @ the real host comes after it.
  for (std::string url :
       {"http://127.0.0.2:9/api/client/v1/me", "http://127.0.0.1:10/x", "https://127.0.0.1:9/x",
        "http://127.0.0.1:90/x", "http://127.0.0.1:9@evil.example/x", "http://127.0.0.1:9.evil/",
        "not a url", ""}) {
    ApiRequest request;
    request.url = url;
    request.authorized = true;
    auto prepared = run(client_->authorize(request));
    ASSERT_FALSE(prepared) << url;
    EXPECT_EQ(prepared.error().kind(), ErrorKind::message);
  }
  // Only the origin counts, not the path: a URL outside the client's API path gets the token too.
  // The second has an id with brackets, a bar and a caret, and what url() makes of it must pass
  // authorize().
  for (std::string url :
       {std::string("http://127.0.0.1:9/blobs/x"), *client_->url({"nodes", id("a[1]|^")})}) {
    ApiRequest same_origin;
    same_origin.url = url;
    same_origin.authorized = true;
    EXPECT_TRUE(run(client_->authorize(same_origin))) << url;
  }
}

TEST_F(TokenStoreTest, ControlCharacterInTheToken) {
  // Storing such a token succeeds; it is refused when a header has to be made of it, where a line
  // break would end the header.
  ASSERT_TRUE(run(client_->set_tokens(token_set("to\nken"))));
  ApiRequest request;
  request.url = *client_->url({"me"});
  request.authorized = true;
  auto prepared = run(client_->authorize(request));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), ErrorKind::message);
  EXPECT_EQ(prepared.error().human(), "токен содержит недопустимые символы");
  // A tab is a control character as well, but HTTP allows it inside a header value.
  ASSERT_TRUE(run(client_->set_tokens(token_set("tab\tis fine"))));
  EXPECT_TRUE(run(client_->authorize(request)));
}

TEST_F(TokenStoreTest, BodiesAndTheirContentTypes) {
  // Header names ignore case in HTTP but this comparison does not, so both spellings are gathered.
  // A list of exactly one shows that no second content type was added.
  const auto content_types = [](const transport::HttpRequest& r) {
    std::vector<std::string> out;
    for (const auto& h : r.headers)
      if (h.name == "Content-Type" || h.name == "content-type") out.push_back(h.value);
    return out;
  };
  ApiRequest request;
  request.url = *client_->url({"x"});
  request.method = "POST";

  request.body = nlohmann::json{{"b", 1}, {"a", "я"}};
  auto prepared = run(client_->authorize(request));
  ASSERT_TRUE(prepared);
  // nlohmann::json sorts object keys, so a comes before b although b was given first; the text is
  // compact, with the letter left as UTF-8.
  EXPECT_EQ(std::get<std::string>(prepared->body), R"({"a":"я","b":1})");
  EXPECT_EQ(content_types(*prepared), std::vector<std::string>{"application/json"});

  // For a JSON body the caller's own content type replaces the default.
  request.headers = {{"content-type", "application/merge-patch+json"}};
  prepared = run(client_->authorize(request));
  EXPECT_EQ(content_types(*prepared), std::vector<std::string>{"application/merge-patch+json"});

  // The request still carries the merge-patch header from above, yet for bytes the result is
  // octet-stream alone: here the caller's type gives way.
  request.body = BytesBody{"\x01\x02"};
  prepared = run(client_->authorize(request));
  EXPECT_EQ(*std::get<std::shared_ptr<const std::string>>(prepared->body), "\x01\x02");
  EXPECT_EQ(content_types(*prepared), std::vector<std::string>{"application/octet-stream"});

  // An opened file is read from its start each time the request is prepared, through that
  // descriptor: the name is gone by then.
  std::ofstream(dir_ / "upload.bin") << "twelve bytes";
  auto opened = files::open(dir_ / "upload.bin", O_RDONLY);
  ASSERT_TRUE(opened);
  std::filesystem::remove(dir_ / "upload.bin");
  request.body = FileBody{std::make_shared<const files::Fd>(std::move(*opened))};
  // The second round would read nothing if it went on from where the first left the descriptor.
  for (int round = 0; round < 2; ++round) {
    prepared = run(client_->authorize(request));
    ASSERT_TRUE(prepared) << prepared.error().human();
    EXPECT_EQ(prepared->body_length, 12u);
    EXPECT_EQ(content_types(*prepared), std::vector<std::string>{"application/octet-stream"});
    auto& source = std::get<std::shared_ptr<BodySource>>(prepared->body);
    // Larger than the file, so the count of 12 comes from the file's end and not from the
    // buffer's.
    std::string read(32, '\0');
    EXPECT_EQ(source->read(read).value(), 12u);
    EXPECT_EQ(read.substr(0, 12), "twelve bytes");
  }

  // With no file behind the descriptor the request fails while it is being prepared, before
  // anything is sent.
  request.body = FileBody{std::make_shared<const files::Fd>()};
  prepared = run(client_->authorize(request));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace sk::client
