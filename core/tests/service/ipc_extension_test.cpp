// The extension's channel: which requests it may make, where its files may lie, the listener in
// the shared container, and its uploads against another user's steps.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "service/ipc.h"
#include "service/support/other_user.h"
#include "service/support/raw_peer.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

constexpr std::string_view kExtOutside =
    "файлы расширения — только во временной папке общего контейнера";
constexpr std::string_view kExtInvalid = "путь файла расширения недопустим";
constexpr std::string_view kNoFile = "ввод-вывод: No such file or directory";
constexpr std::string_view kIo = "ввод-вывод: ";

class IpcExtensionTest : public ServiceTest {
 protected:
  const std::filesystem::path& container() const { return *dirs_.group_container; }
  std::filesystem::path staging() const { return container() / "tmp"; }

  // The refusal's text, or none when the request may run.
  std::optional<std::string> refusal(const ipc::Request& request) const {
    auto checked = service_->check_extension_request(request);
    if (checked) return std::nullopt;
    EXPECT_EQ(checked.error().kind(),
              checked.error().human().starts_with(kIo) ? ErrorKind::io : ErrorKind::message);
    return checked.error().human();
  }
};

TEST_F(IpcExtensionTest, OnlyItsElevenCommandsPass) {
  ASSERT_TRUE(start());
  for (const char* name : {"ping", "status", "changes", "node_info", "list_remote", "list_children",
                           "create_folder", "rename_node", "delete_node"})
    EXPECT_EQ(refusal(ipc::Request::make(name)), std::nullopt) << name;
  for (const char* name : {"pair_add", "quit", "logout", "PING", ""})
    EXPECT_EQ(refusal(ipc::Request::make(name)),
              fmt::format("команда {} расширению недоступна", name));
}

TEST_F(IpcExtensionTest, FilesOnlyInsideTheStagingFolder) {
  ASSERT_TRUE(start());
  const auto outside = home_.path() / "outside";
  std::filesystem::create_directories(staging() / "sub");
  std::filesystem::create_directories(container() / "tmp2");
  std::filesystem::create_directories(outside);
  write_file(staging() / "ready", "x");
  write_file(staging() / "sub" / "ready", "x");
  write_file(outside / "secret", "x");
  // A name in the container that leads into the staging folder, and links inside the staging
  // folder that lead out of it.
  std::filesystem::create_directory_symlink(staging(), container() / "via");
  std::filesystem::create_symlink(outside / "secret", staging() / "link-out");
  std::filesystem::create_directory_symlink(outside, staging() / "dir-out");
  std::filesystem::create_symlink(outside / "missing", staging() / "dangling");

  struct Case {
    std::string path;
    std::optional<std::string_view> refused;
  };
  const std::string tmp = staging().string();
  const std::string box = container().string();
  const std::vector<Case> cases = {
      {tmp + "/ready", std::nullopt},
      {tmp + "/sub/ready", std::nullopt},
      {box + "/via/ready", std::nullopt},
      {box + "/other", kExtOutside},
      {box + "/tmp2/new-file", kExtOutside},
      {tmp, kExtOutside},
      {tmp + "/missing-folder/new-file", kExtOutside},
      {tmp + "/link-out", kExtOutside},
      {tmp + "/dir-out/new-file", kExtOutside},
      {tmp + "/dangling", kExtOutside},
      {"relative/file", kExtInvalid},
      {"", kExtInvalid},
      {tmp + "/sub/../ready", kExtInvalid},
      {tmp + std::string("/ready\0x", 8), kExtInvalid},
  };
  const std::pair<const char*, const char*> file_params[] = {{"upload_file", "path"},
                                                             {"download_file", "dest"}};
  for (const auto& c : cases) {
    for (const auto& [cmd, key] : file_params) {
      const auto request = ipc::Request::make(cmd).param_string(key, c.path);
      EXPECT_EQ(refusal(request), c.refused) << cmd << " " << c.path;
    }
  }
  // A file still to be made may be downloaded to; there is nothing to upload.
  for (const auto& fresh : {tmp + "/new-file", tmp + "/sub/new-file", box + "/via/new-file"}) {
    EXPECT_EQ(refusal(ipc::Request::make("download_file").param_string("dest", fresh)),
              std::nullopt)
        << fresh;
    EXPECT_EQ(refusal(ipc::Request::make("upload_file").param_string("path", fresh)), kNoFile)
        << fresh;
  }

  // A second name for a file outside, made by the user the extension runs as: the name is inside,
  // the file is not. A download writes through "<dest>.part", so a part with a second name
  // refuses the download only.
  const files::Fd out = open_folder(outside);
  const files::Fd in = open_folder(staging());
  ASSERT_TRUE(as_other_user({staging(), outside, outside / "secret"}, [&] {
    return ::linkat(out.get(), "secret", in.get(), "hard", 0) == 0 &&
           ::linkat(out.get(), "secret", in.get(), "saved.part", 0) == 0;
  }));
  struct Linked {
    std::string path;
    std::optional<std::string_view> upload;
    std::optional<std::string_view> download;
  };
  const std::vector<Linked> linked = {
      {tmp + "/hard", kExtOutside, kExtOutside},
      {tmp + "/saved", kNoFile, kExtOutside},
      {box + "/via/hard", kExtOutside, kExtOutside},
  };
  for (const auto& c : linked) {
    EXPECT_EQ(refusal(ipc::Request::make("upload_file").param_string("path", c.path)), c.upload)
        << c.path;
    EXPECT_EQ(refusal(ipc::Request::make("download_file").param_string("dest", c.path)), c.download)
        << c.path;
  }

  // The file's parameter must be a text.
  EXPECT_EQ(refusal(ipc::Request::make("upload_file")), "нужен path");
  auto numeric = ipc::Request::make("download_file");
  numeric.params["dest"] = 5;
  EXPECT_EQ(refusal(numeric), "нужен dest");
}

TEST_F(IpcExtensionTest, ANameTooLongForThePartFileSaysSo) {
  // 250 bytes and ".part" still make a legal name; at 251 only the name itself is legal.
  ASSERT_TRUE(start());
  std::filesystem::create_directories(staging());
  const auto dest = [&](std::size_t length) {
    return ipc::Request::make("download_file")
        .param_string("dest", (staging() / std::string(length, 'a')).string());
  };
  EXPECT_EQ(refusal(dest(250)), std::nullopt);
  EXPECT_EQ(refusal(dest(251)), "ввод-вывод: File name too long");
}

TEST_F(IpcExtensionTest, WithoutAContainerFilesAreRefused) {
  auto dirs = dirs_;
  dirs.group_container.reset();
  dirs_ = dirs;
  ASSERT_TRUE(start());
  EXPECT_EQ(refusal(ipc::Request::make("upload_file").param_string("path", "/tmp/x")),
            "нет общего контейнера");
  EXPECT_EQ(refusal(ipc::Request::make("list_children")), std::nullopt);
}

TEST_F(IpcExtensionTest, ListenerAppearsOnceTheContainerExistsAndRefusesBeforeRunning) {
  const auto attempts = std::make_shared<std::atomic<int>>(0);
  auto env = environment();
  env.extension_attempted = [attempts] { ++*attempts; };
  ASSERT_TRUE(start(env));
  const auto socket = container() / "default.sock";
  // Several attempts pass without a container: nothing is made, nothing is said.
  ::testing::internal::CaptureStderr();
  auto serving =
      runtime_.start(ipc::serve_extension_channel(service_, std::chrono::milliseconds(50)));
  const bool attempted = eventually([&] { return *attempts >= 3; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("канал расширения"), std::string::npos);
  ASSERT_TRUE(attempted);
  EXPECT_FALSE(std::filesystem::exists(container()));

  // A file where the staging folder belongs: each attempt warns and leaves the socket alone.
  std::filesystem::create_directories(container());
  write_file(staging(), "not a folder");
  write_file(socket, "left by an earlier run");
  const std::string warning =
      fmt::format("канал расширения File Provider: папка {}: File exists; повтор через 10 с",
                  staging().string());
  ASSERT_TRUE(eventually([&] {
    ::testing::internal::CaptureStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ::testing::internal::GetCapturedStderr().find(warning) != std::string::npos;
  }));
  EXPECT_EQ(read_file(socket), "left by an earlier run");

  std::filesystem::remove(staging());
  ASSERT_TRUE(eventually([&] { return RawPeer(socket).connected(); }));
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  RawPeer peer(socket);
  ASSERT_TRUE(
      peer.send("{\"cmd\":\"pair_add\",\"path\":\"relative\"}\n"
                "{\"cmd\":\"upload_file\"}\n"
                "{\"cmd\":\"download_file\",\"dest\":\"/etc/passwd\"}\n"
                "{\"cmd\":\"list_children\"}\n"));
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"команда pair_add расширению недоступна"})");
  EXPECT_EQ(peer.line(), R"({"ok":false,"error":"нужен path"})");
  EXPECT_EQ(peer.line(), fmt::format(R"({{"ok":false,"error":"{}"}})", kExtOutside));
  // Allowed: it reaches the dispatcher, whatever the command makes of it there.
  const auto listed = peer.line();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("расширению"), std::string::npos) << *listed;

  stop();
  ASSERT_EQ(serving.wait_for(sk::test::kHangLimit), std::future_status::ready);
}

// The extension's uploads and downloads over its own socket, signed in to the fake server, with
// another user's steps in the gap between the check of the path and the command.
class ExtensionFileTest : public IpcExtensionTest {
 protected:
  void SetUp() override {
    IpcExtensionTest::SetUp();
    const auto storage = server_storage();
    store_sign_in(storage, kAlice, kAlicePassword);
    root_ = server_->root_of(server_->personal_storage(kAlice));
    auto settings = settings::Settings::defaults();
    settings.storages.push_back(storage);
    write_settings(settings);
    auto env = environment();
    env.extension_checked = [this] {
      if (meanwhile_) meanwhile_();
    };
    ASSERT_TRUE(start(env));
    std::filesystem::create_directories(container());
    serving_ =
        runtime_.start(ipc::serve_extension_channel(service_, std::chrono::milliseconds(50)));
    ASSERT_TRUE(eventually([&] { return RawPeer(socket()).connected(); }));
  }

  void TearDown() override {
    stop();
    if (serving_.valid()) {
      EXPECT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
    }
    IpcExtensionTest::TearDown();
  }

  std::filesystem::path socket() const { return container() / "default.sock"; }

  // One request over the extension's socket, with `steps` of another user (handed `over` the
  // paths given) run between its check and the command; whether they all worked, and the reply.
  std::pair<bool, nlohmann::json> request(const nlohmann::json& line,
                                          const std::vector<std::filesystem::path>& over,
                                          const std::function<bool()>& steps) {
    bool stepped = false;
    meanwhile_ = nullptr;
    if (steps) meanwhile_ = [&] { stepped = as_other_user(over, steps); };
    RawPeer peer(socket());
    EXPECT_TRUE(peer.send(line.dump() + "\n"));
    const auto reply = peer.line();
    meanwhile_ = nullptr;
    EXPECT_TRUE(reply);
    return {stepped, reply ? nlohmann::json::parse(*reply) : nlohmann::json()};
  }

  std::string root_;
  std::function<void()> meanwhile_;  // read by the service only while a request of the test runs
  std::future<void> serving_;
};
using ExtensionUploadTest = ExtensionFileTest;
using ExtensionDownloadTest = ExtensionFileTest;

// The upload reads the file the check opened: a name changed to lead elsewhere after the check
// sends nothing of what it leads to.
TEST_F(ExtensionUploadTest, WhatTheCheckSawIsWhatIsSent) {
  const auto outside = home_.path() / "outside";
  std::filesystem::create_directories(outside);
  const std::string secret = "чужое содержимое";
  write_file(outside / "doc", secret);
  const files::Fd out = open_folder(outside);
  const std::string outside_name = outside.string();

  struct Case {
    std::string name;  // of the folder in the staging folder that holds "doc"
    // Another user's steps between the check and the upload; none leaves the file alone.
    std::function<bool(int staging, int folder)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr},
      // The name made a second name of the file outside.
      {"hard-link",
       [&](int, int folder) {
         return ::linkat(out.get(), "doc", folder, "next", 0) == 0 &&
                ::renameat(folder, "next", folder, "doc") == 0;
       }},
      // The folder on the way moved aside and a link outside put in its place.
      {"folder-swap",
       [&](int staging_fd, int) {
         return ::renameat(staging_fd, "folder-swap", staging_fd, "moved-aside") == 0 &&
                ::symlinkat(outside_name.c_str(), staging_fd, "folder-swap") == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = staging() / c.name;
    std::filesystem::create_directories(folder);
    write_file(folder / "doc", "подготовлено");
    const files::Fd staging_fd = open_folder(staging());
    const files::Fd folder_fd = open_folder(folder);
    const std::string path = (folder / "doc").string();
    std::function<bool()> steps;
    if (c.meanwhile) steps = [&] { return c.meanwhile(staging_fd.get(), folder_fd.get()); };
    const auto [stepped, answer] =
        request({{"cmd", "upload_file"}, {"path", path}, {"parent_id", root_}, {"name", c.name}},
                {staging(), folder, outside, outside / "doc"}, steps);
    if (!c.meanwhile) {
      EXPECT_EQ(answer["ok"], true) << answer;
      continue;
    }
    EXPECT_TRUE(stepped);
    // The path no longer names the file that was read: the upload stops before the completion.
    EXPECT_EQ(
        answer,
        nlohmann::json(
            {{"ok", false},
             {"error", fmt::format("ввод-вывод: файл {} изменился во время отправки", path)}}));
  }

  // Nothing of the file outside reached the server, neither in a block nor stored.
  for (const auto& request : server_->requests())
    EXPECT_EQ(request.body.find(secret), std::string::npos) << request.target;
  std::vector<std::string> stored;
  for (const auto& item : server_->tree(root_)) {
    EXPECT_NE(item.content, secret) << item.path;
    if (item.path == "untouched") {
      EXPECT_EQ(item.content, "подготовлено");
    }
    stored.push_back(item.path);
  }
  EXPECT_NE(std::find(stored.begin(), stored.end(), "untouched"), stored.end());
}

// The download writes in the folder the check opened, into a part made afresh there: neither a
// folder swapped for a link after the check nor a part that is a second name of a file outside
// lets it write anything outside the staging folder.
TEST_F(ExtensionDownloadTest, WritesOnlyWhereTheCheckLooked) {
  const std::string content = "с сервера";
  const std::string id = server_->put_file(root_, "doc", content);
  const auto outside = home_.path() / "outside";
  std::filesystem::create_directories(outside);
  const std::string kept = "чужой файл";
  write_file(outside / "doc", kept);
  const files::Fd out = open_folder(outside);
  const std::string outside_name = outside.string();

  struct Case {
    std::string name;  // of the folder in the staging folder the download goes to
    // Another user's steps between the check and the download; none leaves all alone.
    std::function<bool(int staging, int folder)> meanwhile;
    std::string lands_in;  // the folder in the staging folder that holds the download after
  };
  const std::vector<Case> cases = {
      {"untouched", nullptr, "untouched"},
      // The part's name made a second name of the file outside.
      {"hard-linked-part",
       [&](int, int folder) { return ::linkat(out.get(), "doc", folder, "doc.part", 0) == 0; },
       "hard-linked-part"},
      // The folder moved aside and a link outside put in its place.
      {"folder-swap",
       [&](int staging_fd, int) {
         return ::renameat(staging_fd, "folder-swap", staging_fd, "moved-aside") == 0 &&
                ::symlinkat(outside_name.c_str(), staging_fd, "folder-swap") == 0;
       },
       "moved-aside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = staging() / c.name;
    std::filesystem::create_directories(folder);
    const files::Fd staging_fd = open_folder(staging());
    const files::Fd folder_fd = open_folder(folder);
    const std::string dest = (folder / "doc").string();
    std::function<bool()> steps;
    if (c.meanwhile) steps = [&] { return c.meanwhile(staging_fd.get(), folder_fd.get()); };
    const auto [stepped, answer] =
        request({{"cmd", "download_file"}, {"node_id", id}, {"dest", dest}},
                {staging(), folder, outside, outside / "doc"}, steps);
    EXPECT_EQ(stepped, c.meanwhile != nullptr);
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(read_file(staging() / c.lands_in / "doc"), content);
    EXPECT_FALSE(std::filesystem::exists(staging() / c.lands_in / "doc.part"));

    // The file outside kept its content and its one name, and nothing came beside it.
    EXPECT_EQ(read_file(outside / "doc"), kept);
    EXPECT_EQ(std::filesystem::hard_link_count(outside / "doc"), 1u);
    std::vector<std::string> there;
    for (const auto& entry : std::filesystem::directory_iterator(outside))
      there.push_back(entry.path().filename().string());
    EXPECT_EQ(there, std::vector<std::string>{"doc"});
  }
}

}  // namespace
}  // namespace sk::service::test
