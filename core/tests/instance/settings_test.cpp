/*
 * Checks the settings record in three stages: its JSON text, its file in an instance's folder, and
 * the values worked out from it for display. The text tests read through parse and compare written
 * text character by character, so key order, indentation and the handling of absent values are all
 * fixed here. The SettingsFile tests run load and save on a temporary home and reuse the same
 * record and default text. The instance name has no key in the text; load takes it from the
 * folders it is given.
 */
#include "instance/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "instance/instance.h"
#include "support/files.h"
#include "support/temp_home.h"

namespace sk::settings {
namespace {

namespace fs = std::filesystem;
using sk::test::read_file;
using sk::test::write_file;
using namespace std::string_literals;

// Nothing has to exist at this path: from_text receives the text itself, and the path turns up in
// its error message.
constexpr std::string_view kPath = "/h/settings.json";

// Gives 0 if stat fails, which matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ASSERT macros work only in functions returning void, so a failure is recorded with EXPECT and an
// empty record is handed back. The calling test then goes on and may report further mismatches
// that stem from the first one.
Settings parse(std::string_view text) {
  auto settings = Settings::from_text(text, kPath);
  EXPECT_TRUE(settings) << text << ": " << settings.error().display();
  return settings ? *settings : Settings{};
}

// Serves both as the expected output of to_text and as the expected bytes of a saved file, so
// there is no newline after the last brace. A new setting has to be added here at the place where
// the writer puts it.
constexpr std::string_view kDefaultsText = R"({
  "install_id": null,
  "device_name": null,
  "storages": [],
  "pairs": [],
  "mount_on_start": true,
  "volume_name": "Skerry",
  "mount_point": null,
  "cache_limit_mb": 2048,
  "ui_language": null,
  "update_check": true,
  "update_url": null,
  "last_login": {},
  "offline_favorites": false,
  "sync_wifi_only": false,
  "mcp_enabled": false,
  "proxy": {
    "mode": "system",
    "url": null,
    "user": null
  },
  "ca_pem": [],
  "disk_mode": null,
  "file_provider_path": null,
  "speed_down_kbs": 0,
  "speed_up_kbs": 0
})";

// Reading requires no key at the top level, so a file from before a setting existed still loads.
TEST(SettingsText, AnEmptyObjectReadsAsTheDefaultsAndWritesAllKeys) {
  const Settings read = parse("{}");
  EXPECT_EQ(read, Settings::defaults());
  auto text = read.to_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultsText);
  EXPECT_EQ(parse(*text), Settings::defaults());
}

// Gives each key of the text a value other than its default, so a field lost in writing or reading
// shows up as a difference. The two speeds differ from each other for the same reason: swapping
// them would be noticed. The instance is left alone because the text does not carry it.
Settings populated() {
  Settings s;
  s.install_id = "3f2b8c1e-0d4a-4c6e-9b7a-1e2f3a4b5c6d";
  s.device_name = "Ноутбук «Игоря»";
  StorageConfig branded{
      "files-example-com",
      "https://files.example.com",
      "sales",
      "Файлы",
      "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",
      models::Branding{"Компания", std::nullopt, "https://x/icon.png", "#123456"}};
  // Two kinds of absence meet here. A missing tenant, title or ca_pem is written as null, whereas
  // a missing branding gets no key at all, and neither does the short title missing from the
  // branding above.
  StorageConfig plain{
      "other", "https://other.example", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  s.storages = {branded, plain};
  s.pairs = {PairConfig{"p1",
                        "files-example-com",
                        "/home/u/Документы",
                        "n1",
                        "Docs",
                        Direction::upload_only,
                        true,
                        "wifi",
                        {"*.tmp", "~$*"}}};
  s.mount_on_start = false;
  s.volume_name = "Drive";
  s.mount_point = "/mnt/drive";
  // The largest 64-bit unsigned value, 2^64 - 1. A detour through a double would round it to 2^64
  // and fail the comparison.
  s.cache_limit_mb = 18446744073709551615u;
  s.ui_language = "ru";
  s.update_check = false;
  s.update_url = "https://updates.example/catalog.json";
  // Added before "alpha" on purpose: in the text "alpha" comes first, so the order there cannot be
  // the order of insertion.
  s.last_login["zeta"] = LastLogin{"password", "Иван"};
  s.last_login["alpha"] = LastLogin{"device_code", std::nullopt};
  s.offline_favorites = true;
  s.sync_wifi_only = true;
  s.mcp_enabled = true;
  s.proxy = ProxySettings{"manual", "http://proxy:3128", "bob"};
  // Quotes inside the string need escaping, and the empty entry must survive as an element of its
  // own.
  s.ca_pem = {"PEM\"1\"", ""};
  s.disk_mode = "webdav";
  s.file_provider_path = "/home/u/Skerry";
  s.speed_down_kbs = 100;
  s.speed_up_kbs = 50;
  return s;
}

// The whole layout at once: nesting, a branding without a short title, a storage without
// branding, last sign-ins in key order, escapes and raw UTF-8.
TEST(SettingsText, WritesEveryFieldInItsPlaceAndReadsItBack) {
  const Settings s = populated();
  auto text = s.to_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "install_id": "3f2b8c1e-0d4a-4c6e-9b7a-1e2f3a4b5c6d",
  "device_name": "Ноутбук «Игоря»",
  "storages": [
    {
      "key": "files-example-com",
      "server": "https://files.example.com",
      "tenant": "sales",
      "title": "Файлы",
      "ca_pem": "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",
      "branding": {
        "title": "Компания",
        "icon_url": "https://x/icon.png",
        "color": "#123456"
      }
    },
    {
      "key": "other",
      "server": "https://other.example",
      "tenant": null,
      "title": null,
      "ca_pem": null
    }
  ],
  "pairs": [
    {
      "id": "p1",
      "storage_key": "files-example-com",
      "local_path": "/home/u/Документы",
      "remote_root_id": "n1",
      "remote_title": "Docs",
      "direction": "upload_only",
      "paused": true,
      "paused_reason": "wifi",
      "ignore": [
        "*.tmp",
        "~$*"
      ]
    }
  ],
  "mount_on_start": false,
  "volume_name": "Drive",
  "mount_point": "/mnt/drive",
  "cache_limit_mb": 18446744073709551615,
  "ui_language": "ru",
  "update_check": false,
  "update_url": "https://updates.example/catalog.json",
  "last_login": {
    "alpha": {
      "method": "device_code",
      "user": null
    },
    "zeta": {
      "method": "password",
      "user": "Иван"
    }
  },
  "offline_favorites": true,
  "sync_wifi_only": true,
  "mcp_enabled": true,
  "proxy": {
    "mode": "manual",
    "url": "http://proxy:3128",
    "user": "bob"
  },
  "ca_pem": [
    "PEM\"1\"",
    ""
  ],
  "disk_mode": "webdav",
  "file_provider_path": "/home/u/Skerry",
  "speed_down_kbs": 100,
  "speed_up_kbs": 50
})");
  EXPECT_EQ(parse(*text), s);
}

TEST(SettingsText, ReadsLooseFormsAndDropsUnknownKeys) {
  // Covers the forms the reader tolerates: keys in any order, unknown keys at several depths,
  // records given as arrays in field order, and a direction given as an object with a single key.
  // The name "a" stands twice in last_login and the later entry wins, because these are map keys;
  // a repeated field of the record itself is refused, as the next test shows.
  const Settings s = parse(R"({
    "future": {"deep": [1, {"x": null}]},
    "device_name": null,
    "storages": [
      {"server": "https://a", "key": "a", "branding": null, "extra": true},
      {"key": "b", "server": "https://b", "branding": {"short_title": "B", "more": 1}},
      ["c", "https://c", null, "C"]
    ],
    "pairs": [
      {"id": "1", "storage_key": "a", "local_path": "/l", "remote_root_id": "r",
       "direction": "upload_only"},
      ["2", "a", "/m", "r2"],
      {"id": "3", "storage_key": "a", "local_path": "/n", "remote_root_id": "r",
       "direction": {"download_only": null}}
    ],
    "last_login": {"b": ["code"], "a": {"method": "first"}, "a": {"method": "second", "u": 1}},
    "proxy": ["none"],
    "mount_on_start": true
  })");
  EXPECT_EQ(s.device_name, std::nullopt);
  ASSERT_EQ(s.storages.size(), 3u);
  EXPECT_EQ(s.storages[0], (StorageConfig{"a", "https://a", {}, {}, {}, {}}));
  EXPECT_EQ(s.storages[1].branding,
            (models::Branding{std::nullopt, "B", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.storages[2], (StorageConfig{"c", "https://c", {}, "C", {}, {}}));
  ASSERT_EQ(s.pairs.size(), 3u);
  EXPECT_EQ(s.pairs[0],
            (PairConfig{"1", "a", "/l", "r", "", Direction::upload_only, false, {}, {}}));
  // The array stops after the fourth field, so the rest falls back: empty remote title, both
  // directions, not paused, no reason and no ignore patterns.
  EXPECT_EQ(s.pairs[1], (PairConfig{"2", "a", "/m", "r2", "", Direction::both, false, {}, {}}));
  EXPECT_EQ(s.pairs[2].direction, Direction::download_only);
  EXPECT_EQ(s.last_login,
            (std::map<std::string, LastLogin>{{"a", {"second", {}}}, {"b", {"code", {}}}}));
  EXPECT_EQ(s.proxy, (ProxySettings{"none", {}, {}}));

  // Written back: nothing unknown survives, and a storage without branding has no such key.
  auto text = s.to_text();
  ASSERT_TRUE(text);
  // The quotes around u matter, since the bare letter occurs in many other keys. The branding
  // pattern relies on the writer putting one space after the colon.
  for (const auto* gone : {"future", "extra", "more", "\"u\"", "\"branding\": null"})
    EXPECT_EQ(text->find(gone), std::string::npos) << gone;
  EXPECT_EQ(parse(*text), s);

  // The whole record may stand as an array too.
  const Settings positional = parse(R"([null, "Mac", [], [], false])");
  // Elements follow the order of the written keys: install_id, device_name, storages, pairs,
  // mount_on_start. The array ends there, so the volume name and the cache limit keep their
  // defaults.
  EXPECT_EQ(positional.device_name, "Mac");
  EXPECT_FALSE(positional.mount_on_start);
  EXPECT_EQ(positional.volume_name, "Skerry");
  EXPECT_EQ(positional.cache_limit_mb, 2048u);
}

TEST(SettingsText, RefusesWhatDoesNotReadWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // For a value of the wrong type the column is usually where that value ends: in the "4096" case
  // two spaces, the 16-character key, a colon and a space fill 20 columns, and the quoted value
  // runs from 21 to 26. Null is accepted for optional settings but not for a flag, a plain string
  // or a list. The length message names all 9 fields of a pair, although four elements are enough,
  // as the test above shows.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"cache_limit_mb\": \"4096\"\n}",
       "invalid type: string \"4096\", expected u64 at line 2 column 26"},
      {R"({"cache_limit_mb": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"cache_limit_mb": 1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"mount_on_start": null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"volume_name": null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"storages": null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"install_id": "a", "install_id": "b"})",
       "duplicate field `install_id` at line 1 column 33"},
      {R"({"storages": [{"key": "k"}]})", "missing field `server` at line 1 column 26"},
      {R"({"pairs": [{"id": "1", "storage_key": "a", "local_path": "/l"}]})",
       "missing field `remote_root_id` at line 1 column 62"},
      {R"({"pairs": [["1", "a", "/l"]]})",
       "invalid length 3, expected struct PairConfig with 9 elements at line 1 column 27"},
      {R"({"pairs": [{"id": "1", "storage_key": "a", "local_path": "/l", "remote_root_id": "r",
           "direction": "Both"}]})",
       "unknown variant `Both`, expected one of `both`, `upload_only`, `download_only` at line 2 "
       "column 30"},
      {R"({"last_login": {"k": {"user": "u"}}})", "missing field `method` at line 1 column 34"},
      {R"({"last_login": []})", "invalid type: sequence, expected a map at line 1 column 16"},
      {R"({"proxy": {"mode": null}})", "invalid type: null, expected a string at line 1 column 23"},
      {R"({"storages": [{"key": "k", "server": "s", "branding": {"title": 5}}]})",
       "invalid type: integer `5`, expected a string at line 1 column 65"},
  };
  for (const auto& c : cases) {
    auto settings = Settings::from_text(c.text, kPath);
    ASSERT_FALSE(settings) << c.text;
    EXPECT_EQ(settings.error().kind(), ErrorKind::message);
    EXPECT_EQ(settings.error().display(), "настройки /h/settings.json не разобрались: " + c.message)
        << c.text;
  }
}

// Gives each test its own temporary home and the folder paths of instance "s2", without creating
// the folders.
class SettingsFile : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies may dereference dirs_
  // without checking it.
  void SetUp() override {
    auto made = instance::InstanceDirs::create("s2");
    ASSERT_TRUE(made);
    dirs_.emplace(std::move(*made));
  }

  fs::path file() const { return dirs_->root / "settings.json"; }

  // Constructed with the fixture, before SetUp runs, so that create already works out its paths
  // under the temporary home.
  test::TempHome home_;
  // Optional because the value comes from create, which can fail and is not called until SetUp.
  std::optional<instance::InstanceDirs> dirs_;
};

TEST_F(SettingsFile, LoadsDefaultsWhenMissingAndKeepsABrokenFileAsItIs) {
  auto missing = Settings::load(*dirs_);
  ASSERT_TRUE(missing) << missing.error().display();
  // Defaults alone would not match: load also fills in the instance name, even when there is no
  // file to read.
  Settings expected;
  expected.instance = "s2";
  EXPECT_EQ(*missing, expected);
  EXPECT_FALSE(fs::exists(dirs_->root)) << "loading makes nothing";

  // An empty file is not treated like a missing one. Falling back to defaults here would let the
  // next save overwrite whatever the user might still repair, so load reports the error and leaves
  // the file alone.
  write_file(file(), "");
  auto empty = Settings::load(*dirs_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "настройки " + file().string() +
                                         " не разобрались: EOF while parsing a value at line 1 "
                                         "column 0");
  EXPECT_EQ(read_file(file()), "");

  write_file(file(), R"({"volume_name": "V"})");
  auto read = Settings::load(*dirs_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->volume_name, "V");
  EXPECT_EQ(read->instance, "s2");

  // Unreadable in another way than missing: an I/O error.
  fs::remove(file());
  // A folder in the place of the file exists but cannot be read as one, which separates this
  // failure from the missing file that yields defaults.
  fs::create_directories(file());
  auto unreadable = Settings::load(*dirs_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::io);
}

TEST_F(SettingsFile, SaveReplacesTheFileWholeOwnerOnly) {
  Settings s = populated();
  s.instance = "s2";
  // A temporary file left behind by an interrupted save, with a looser mode.
  fs::create_directories(dirs_->root);
  // The leftover must neither block the save nor pass on its mode: the final file has to be 0600
  // although this one is made 0644 below.
  write_file(dirs_->root / "settings.json.tmp", "partial");
  fs::permissions(dirs_->root / "settings.json.tmp", fs::perms(0644));

  auto saved = s.save(*dirs_);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_FALSE(fs::exists(dirs_->root / "settings.json.tmp"));
  EXPECT_EQ(mode_of(file()), 0600u);
  // The test itself made just the root folder, so these four show that save prepares the whole
  // tree before writing.
  for (const auto* folder : {"cache", "sync", "logs", "tmp"})
    EXPECT_EQ(mode_of(dirs_->root / folder), 0700u) << folder;
  // The file holds exactly the output of to_text, with nothing added at the end.
  EXPECT_EQ(read_file(file()), *s.to_text());
  auto loaded = Settings::load(*dirs_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s);

  // A smaller record leaves no tail of the larger one behind.
  ASSERT_TRUE(Settings::defaults().save(*dirs_));
  EXPECT_EQ(read_file(file()), kDefaultsText);

  // The temporary file cannot be made: an I/O error, and the old file stays as it was.
  fs::create_directory(dirs_->root / "settings.json.tmp");
  // The record being saved differs from the defaults now on disk, so a write that got through
  // would show in the last comparison.
  auto failed = s.save(*dirs_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::io);
  EXPECT_EQ(read_file(file()), kDefaultsText);
}

TEST_F(SettingsFile, APathThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(Settings::defaults().save(*dirs_));
  const std::string before = read_file(file());

  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. A file system path may hold them, but
  // JSON text cannot, so such a path has no faithful written form.
  const std::string bad = "/home/u/\xff\xfe";
  // Three copies of one valid record, each spoiled in a different path field, so that a check
  // missing for one of them cannot hide behind another.
  std::vector<Settings> records(3, populated());
  records[0].pairs[0].local_path = bad;
  records[1].mount_point = bad;
  records[2].file_provider_path = bad;
  for (const auto& s : records) {
    auto saved = s.save(*dirs_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(file()), before);
    EXPECT_FALSE(fs::exists(dirs_->root / "settings.json.tmp"));
  }
}

TEST(SettingsValues, DiskLabel) {
  // The short title consists of characters that cleaning removes, so the label has to move on to
  // the full title.
  const models::Branding unusable_short{"Компания Ромашка", "/:[]", std::nullopt, std::nullopt};
  const models::Branding with_short{"Компания Ромашка", "Ромашка", std::nullopt, std::nullopt};
  const models::Branding unusable{"///", "$$", std::nullopt, std::nullopt};
  struct Case {
    std::string volume_name;
    std::string instance;
    std::optional<models::Branding> branding;
    bool storages;
    std::string label;
  };
  // Order of choice: a volume name other than "Skerry" wins, even an empty one. Next comes the
  // branding's short title, then its title, provided something is left after cleaning. Without
  // either, instance "s2" gets "Skerry" and the server's host, while "default" and the empty
  // instance get plain "Skerry", as does a record without storages.
  const std::vector<Case> cases = {
      {"My Drive", "s2", with_short, true, "My Drive"},
      {"", "s2", with_short, true, ""},
      {"Skerry", "s2", std::nullopt, false, "Skerry"},
      {"Skerry", "s2", with_short, true, "Ромашка"},
      {"Skerry", "s2", unusable_short, true, "Компания Ромашка"},
      {"Skerry", "s2", std::nullopt, true, "Skerry files.example.com"},
      {"Skerry", "s2", unusable, true, "Skerry files.example.com"},
      {"Skerry", "default", std::nullopt, true, "Skerry"},
      {"Skerry", "", std::nullopt, true, "Skerry"},
      {"Skerry", "default", with_short, true, "Ромашка"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.volume_name = c.volume_name;
    s.instance = c.instance;
    if (c.storages) {
      s.storages.push_back(
          StorageConfig{"k1", "https://Files.Example.com:8443/x", {}, {}, {}, c.branding});
      // A second storage with another host shows that the first one decides. The label takes that
      // host in lower case and drops port and path, giving files.example.com.
      s.storages.push_back(StorageConfig{"k2", "https://second.example", {}, {}, {}, {}});
    }
    EXPECT_EQ(s.disk_label(), c.label) << c.volume_name << "/" << c.instance;
  }

  // An address that is no URL with a host is used whole, and cleaned.
  Settings s;
  s.instance = "s2";
  // Without a scheme this has no host to extract, so all of "files:8443" is taken, and cleaning
  // turns the colon into a space.
  s.storages.push_back(StorageConfig{"k", "files:8443", {}, {}, {}, {}});
  EXPECT_EQ(s.disk_label(), "Skerry files 8443");
}

TEST(SettingsValues, MountPointDefaultsToAFolderNamedAfterTheVolume) {
  test::TempHome home;
  struct Case {
    std::optional<fs::path> mount_point;
    std::string volume_name;
    std::string instance;
    fs::path expected;
  };
  // An instance other than "default" or the empty one is appended with a dash, so "Skerry" and
  // "s2" become Skerry-s2 and two instances do not land on the same folder. A chosen mount point
  // is returned as it stands, with no suffix.
  const std::vector<Case> cases = {
      {std::nullopt, "Skerry", "s2", home.path() / "Skerry-s2"},
      {std::nullopt, "Skerry", "default", home.path() / "Skerry"},
      {std::nullopt, "Диск", "", home.path() / "Диск"},
      {"/mnt/chosen", "Skerry", "s2", "/mnt/chosen"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.mount_point = c.mount_point;
    s.volume_name = c.volume_name;
    s.instance = c.instance;
    auto point = s.mount_point_or_default();
    ASSERT_TRUE(point) << point.error().display();
    EXPECT_EQ(*point, c.expected);
  }
}

TEST(SettingsValues, DeviceNameIsTheChosenOneElseTheHostName) {
  Settings s;
  // An empty name still counts as chosen. The host name steps in when the value is absent, which
  // is why the field is reset below.
  s.device_name = "";
  EXPECT_EQ(s.device_name_or_host(), "");
  s.device_name.reset();
  // The buffer starts zeroed and one byte less is offered to gethostname, so the text stays
  // terminated even if a long name is cut.
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  EXPECT_EQ(s.device_name_or_host(), host.data());
}

TEST(SettingsValues, InstallIdIsAVersion4UuidDrawnOnce) {
  Settings a;
  const std::string id = a.ensure_install_id();
  // In this layout the third group starts with the version digit 4, and the fourth with 8, 9, a or
  // b, because its top two bits are fixed at 10.
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}")))
      << id;
  // The drawn id is stored in the record, and a second call must return it instead of drawing
  // again; otherwise the installation would change identity between calls.
  EXPECT_EQ(a.install_id, id);
  EXPECT_EQ(a.ensure_install_id(), id);
  Settings b;
  // A fresh record draws its own id. A version 4 UUID has 122 random bits, so an accidental match
  // is not a practical concern.
  EXPECT_NE(b.ensure_install_id(), id);
}

}  // namespace
}  // namespace sk::settings
