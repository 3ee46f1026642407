// Server information, branding and the two pictures against the fake server, with a second plain
// HTTP server standing for another host.

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/api_client.h"
#include "models/meta.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

// The helpers read the instance folder straight from disk, so a check sees what was really written
// and not what the service holds in memory. A test calls storage_runtime first, because that sets
// service_ and storage_, which its later steps use.
class ServerInfoTest : public ServiceTest {
 protected:
  // A file that is missing or cannot be opened reads as an empty string, without a failure of its
  // own; saved_branding counts on this.
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The parent folders are made first, since a test may write a picture before the service has
  // made a place for it. The temporary stream closes at the end of the statement, so the text is
  // on disk when the function returns.
  static void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Returns 0 when the file cannot be looked at. An equal inode before and after shows that no new
  // file took the old one's place; a write into the same file would not show here.
  static ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The service is taken by reference, so the caller has to wait for the task to end. The guard
  // lives until then and covers the push_back.
  static Task<void> add_storage_entry(Service& service, settings::StorageConfig storage) {
    auto guard = co_await service.settings_lock.write();
    service.settings.storages.push_back(std::move(storage));
  }

  // The fake server's storage, in the settings held in memory but started by the test alone.
  std::shared_ptr<StorageRuntime> storage_runtime(bool signed_in) {
    if (!service_) start();
    storage_ = server_storage();
    if (signed_in) store_sign_in(storage_, kAlice, kAlicePassword);
    // Waits for the entry to be in the settings before the runtime is made: a refresh saves the
    // branding into that entry.
    runtime_.start(add_storage_entry(*service_, storage_)).get();
    return unstarted_runtime(storage_);
  }

  // Everything is taken by value, because two of these run at once and outlive the expressions
  // that made their arguments. The check is an EXPECT because ASSERT macros contain a plain
  // return, which a coroutine may not have.
  static Task<void> fetch_icon(std::shared_ptr<Service> service,
                               std::shared_ptr<StorageRuntime> runtime, std::string url,
                               std::filesystem::path picture) {
    auto fetching =
        service->download_image(std::move(runtime), std::move(url), std::move(picture), false);
    auto fetched = co_await std::move(fetching);
    EXPECT_TRUE(fetched) << fetched.error().human();
  }

  // Gives null both when there is no settings file yet and when the first storage has no branding.
  // Only storages[0] is looked at, so the test's storage has to be the first entry.
  nlohmann::json saved_branding() const {
    const auto text = read_text(dirs_.root / "settings.json");
    if (text.empty()) return nullptr;
    const auto storage = nlohmann::json::parse(text)["storages"][0];
    return storage.value("branding", nlohmann::json());
  }

  settings::StorageConfig storage_;
};

// One runtime goes through four states in turn: first fetch, nothing changed, new title, no
// branding. Each step builds on the files the one before it left, so their order matters.
TEST_F(ServerInfoTest, BrandingAndIconFollowTheServer) {
  auto rt = storage_runtime(false);
  const auto icon = service_->branding_icon_path(storage_.key);
  const std::string icon_url = server_->url() + "/static/icon.png";

  auto info = run(service_->refresh_server_info(rt, std::nullopt));
  ASSERT_TRUE(info);
  EXPECT_EQ(rt->server_info.get(), info);
  EXPECT_EQ(saved_branding(), nlohmann::json({{"title", "Skerry (тестовый сервер)"},
                                              {"short_title", "Skerry"},
                                              {"icon_url", icon_url},
                                              {"color", "#2F6FEB"}}));
  // The hex escape ends at P, which is no hex digit, so the literal is the four bytes that open
  // every PNG file.
  EXPECT_EQ(read_text(icon).substr(0, 4), "\x89PNG");
  // The record is compared as raw text, so key order and spacing count too. The tag keeps its own
  // quotes, which JSON escapes: "icon-1" with quotes is stored as \"icon-1\".
  EXPECT_EQ(read_text(models::meta_path(icon)),
            R"({"url":")" + icon_url + R"(","etag":"\"icon-1\""})");
  EXPECT_FALSE(std::filesystem::exists(icon.string() + ".part"));

  // Nothing changed: the settings file is not rewritten, and the icon is asked for with its tag.
  const auto settings_inode = inode_of(dirs_.root / "settings.json");
  ASSERT_TRUE(run(service_->refresh_server_info(rt, std::nullopt)));
  EXPECT_EQ(inode_of(dirs_.root / "settings.json"), settings_inode);
  // The first request is from the first refresh, the second from the repeat. A 304 has no body, so
  // the picture checked below must be the one already on disk.
  const auto fetches = server_->requests("GET /static/icon.png");
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(fetches[1].header("if-none-match"), "\"icon-1\"");
  EXPECT_EQ(fetches[1].status, 304);
  EXPECT_EQ(read_text(icon).substr(0, 4), "\x89PNG");

  server_->set_server_info({{"branding", {{"title", "Новое имя"}}}});
  ASSERT_TRUE(run(service_->refresh_server_info(rt, std::nullopt)));
  EXPECT_EQ(saved_branding()["title"], "Новое имя");

  // Without branding the stored one and the icon go.
  server_->set_server_info({{"branding", nullptr}});
  ASSERT_TRUE(run(service_->refresh_server_info(rt, std::nullopt)));
  EXPECT_TRUE(saved_branding().is_null());
  EXPECT_FALSE(std::filesystem::exists(icon));
  EXPECT_FALSE(std::filesystem::exists(models::meta_path(icon)));
}

TEST_F(ServerInfoTest, FailedRequestLeavesWhatWasKnown) {
  auto rt = storage_runtime(false);
  ASSERT_TRUE(run(service_->refresh_server_info(rt, std::nullopt)));
  // Taken before the scripted 503, to show that a failed refresh reports nothing and yet clears
  // neither the runtime's copy nor the saved branding.
  const auto known = rt->server_info.get();
  server_->script("GET server-info", {fake::Step::error(503, "unavailable")});
  EXPECT_EQ(run(service_->refresh_server_info(rt, std::nullopt)), std::nullopt);
  EXPECT_EQ(rt->server_info.get(), known);
  EXPECT_FALSE(saved_branding().is_null());
}

TEST_F(ServerInfoTest, TokenGoesOnlyToTheServersOwnOrigin) {
  auto rt = storage_runtime(true);
  // Without a device id set here, its absence from the request to the other host would prove
  // nothing.
  ASSERT_TRUE(run(rt->client->set_device_id("device-1")));
  fake::Options plain;
  plain.tls = false;
  auto other = fake::FakeServer::start(plain);
  server_->set_server_info({{"branding", {{"icon_url", other->url() + "/static/icon.png"}}}});

  ASSERT_TRUE(run(service_->refresh_server_info(rt, std::nullopt)));
  // An icon on another host is still downloaded; only the token and the device id are held back.
  // An employee photo there is refused outright, as PhotoRules shows.
  EXPECT_EQ(read_text(service_->branding_icon_path(storage_.key)).substr(0, 4), "\x89PNG");
  const auto elsewhere = other->requests("GET /static/icon.png");
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].header("authorization"), std::nullopt);
  EXPECT_EQ(elsewhere[0].header("x-sk-device"), std::nullopt);

  // The photo on the server itself goes with both.
  models::Me profile;
  profile.avatar_url = server_->url() + "/static/avatar/" + server_->user_id(kAlice);
  ASSERT_TRUE(run(service_->sync_avatar(rt, profile)));
  const auto own = server_->requests("GET /static/avatar/*");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].header("authorization"));
  EXPECT_EQ(own[0].header("x-sk-device"), "device-1");
  other->stop();
}

TEST_F(ServerInfoTest, PhotoRules) {
  auto rt = storage_runtime(true);
  fake::Options plain;
  plain.tls = false;
  auto other = fake::FakeServer::start(plain);
  // The same path is used on both servers, so in the first case the host alone is the reason for
  // the refusal.
  const std::string own_path = "/static/avatar/" + server_->user_id(kAlice);
  const auto photo = service_->avatar_path(storage_.key);
  // This address matches none in the table, so a record left alone can be told from one written
  // anew.
  const std::string old_meta = R"({"url":"old","etag":null})";

  struct Case {
    const char* name;
    std::string address;
    bool gone_on_server;
    std::optional<std::string> error;  // the error's text, when the photo is refused
    bool kept;                         // the picture is there afterwards
    std::optional<std::string> meta;   // the record afterwards, when it changes
  };
  // In the last row the spaces around the path are dropped and the record keeps the path relative,
  // without the server's address. A blank address counts as having no photo, so the picture and
  // its record go, just as after a 404.
  const std::vector<Case> cases = {
      {"another host", other->url() + own_path, false, "адрес фото сотрудника не на сервере Skerry",
       true, std::nullopt},
      {"gone on the server", server_->url() + own_path, true, std::nullopt, false, std::nullopt},
      {"blank address", "  \t ", false, std::nullopt, false, std::nullopt},
      {"relative to the server", " " + own_path + " ", false, std::nullopt, true,
       R"({"url":")" + own_path + R"(","etag":"\"avatar-)" + server_->user_id(kAlice) + R"(\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Laid out afresh for each case, since some cases remove both files.
    write_text(photo, "old picture");
    write_text(models::meta_path(photo), old_meta);
    if (c.gone_on_server)
      server_->script("GET /static/avatar/*", {fake::Step::error(404, "not_found")});
    models::Me profile;
    profile.avatar_url = c.address;

    auto synced = run(service_->sync_avatar(rt, profile));
    if (c.error) {
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().kind(), ErrorKind::contract);
      EXPECT_EQ(synced.error().text(), *c.error);
    } else {
      EXPECT_TRUE(synced) << synced.error().human();
    }
    EXPECT_EQ(std::filesystem::exists(photo), c.kept);
    EXPECT_EQ(std::filesystem::exists(models::meta_path(photo)), c.kept);
    if (c.kept) {
      // No expected record in the table means the old one must still be there, as for the refused
      // host.
      EXPECT_EQ(read_text(models::meta_path(photo)), c.meta.value_or(old_meta));
    }
  }
  // The refusal comes before any request is sent: the other server has seen none in all the cases.
  EXPECT_TRUE(other->requests().empty());
  other->stop();
}

// Two refreshes of one picture at once (the start's and a sign-in's): each ends well, and the
// record names the address of the picture that was written last.
TEST_F(ServerInfoTest, ConcurrentDownloadsOfOnePictureTakeTurns) {
  auto rt = storage_runtime(true);
  const auto icon = service_->branding_icon_path(storage_.key);
  const std::string icon_url = server_->url() + "/static/icon.png";
  const std::string avatar_url = server_->url() + "/static/avatar/" + server_->user_id(kAlice);
  // Repeated because a clash between two downloads depends on timing, and a single round could
  // miss it.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // With the picture and its record gone, no round starts from the tag of the last one. In the
    // first round there is nothing to remove, which is no error.
    std::filesystem::remove(icon);
    std::filesystem::remove(models::meta_path(icon));
    auto first = runtime_.start(fetch_icon(service_, rt, icon_url, icon));
    auto second = runtime_.start(fetch_icon(service_, rt, avatar_url, icon));
    first.get();
    second.get();
    const auto meta = nlohmann::json::parse(read_text(models::meta_path(icon)));
    const bool icon_last = meta["url"] == icon_url;
    EXPECT_TRUE(icon_last || meta["url"] == avatar_url);
    // Either download may finish last, but address and tag must come from the same one: the icon's
    // address beside the avatar's tag would mean the two writes had mixed.
    EXPECT_EQ(meta["etag"],
              icon_last ? "\"icon-1\"" : "\"avatar-" + server_->user_id(kAlice) + "\"");
    EXPECT_EQ(read_text(icon).substr(0, 4), "\x89PNG");
    EXPECT_FALSE(std::filesystem::exists(icon.string() + ".part"));
  }
}

}  // namespace
}  // namespace sk::service::test
