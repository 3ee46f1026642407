// "doctor" and "support_report" through the control socket against the fake server over TLS.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cache/content_cache.h"
#include "diagnostics/doctor.h"
#include "service/ipc.h"
#include "service/support/other_user.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// "id status message" of every check of a reply.
std::vector<std::string> lines(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& c : reply.at("checks"))
    out.push_back(c.at("id").get<std::string>() + " " + c.at("status").get<std::string>() + " " +
                  c.value("message", ""));
  return out;
}

std::vector<std::string> ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& c : reply.at("checks")) out.push_back(c.at("id").get<std::string>());
  return out;
}

class DiagnosticsCommands : public ServiceTest {
 protected:
  void start_signed_in() {
    storage_ = server_storage();
    store_sign_in(storage_, kAlice, kAlicePassword);
    rt_ = start_with_storage(storage_);
    ASSERT_TRUE(rt_);
    // The upkeep's first pass sends its own report; the tests count theirs after it.
    ASSERT_TRUE(eventually([&] { return server_->diagnostics().size() == 1; }));
  }

  fs::path logs() const { return dirs_.root / "logs"; }

  void TearDown() override {
    ServiceTest::TearDown();
    if (serving_.valid()) {
      ASSERT_EQ(serving_.wait_for(sk::test::kHangLimit), std::future_status::ready);
      EXPECT_TRUE(served_ && *served_);
    }
  }

  // The running service's control socket, as the interface reaches it.
  void serve() {
    serving_ = runtime_.start(client::test::Runtime::keep(ipc::serve(service_), served_));
    const auto socket = ipc::control_socket(dirs_.root);
    ASSERT_TRUE(eventually([&] { return run(ipc::ping(socket)); }));
  }
  Result<Json> over_socket(std::string cmd, Json params = Json::object()) {
    auto exchange = [](fs::path socket, ipc::Request request) -> Task<Result<Json>> {
      auto connection = co_await ipc::connect(std::move(socket));
      if (!connection) co_return unexpected(std::move(connection.error()));
      co_return co_await ipc::call(*connection, request);
    };
    return run(
        exchange(ipc::control_socket(dirs_.root), ipc::Request{std::move(cmd), std::move(params)}));
  }

  std::future<void> serving_;
  std::optional<Result<Ok>> served_;
  settings::StorageConfig storage_;
  std::shared_ptr<StorageRuntime> rt_;
};

TEST_F(DiagnosticsCommands, DoctorRunsEveryCheckInOrder) {
  start_signed_in();
  serve();
  auto reply = over_socket("doctor");
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(ids(*reply), (std::vector<std::string>{"network", "tls", "server_info", "clock",
                                                   "app_version", "token", "policy", "device",
                                                   "disk", "cache", "disk_encryption"}));
  const auto got = lines(*reply);
  EXPECT_EQ(got[0], fmt::format("network ok Сервер 127.0.0.1:{} отвечает", server_->port()));
  EXPECT_EQ(got[2], "server_info ok Skerry 1.19.0, контракт 1.0");
  EXPECT_EQ(got[3], "clock warn Сервер не прислал заголовок Date, часы не проверены");
  EXPECT_EQ(got[5], "token ok Вход действует: Алиса");
  // A sign-in stored before the start registered no device.
  EXPECT_EQ(got[7], "device warn Устройство ещё не зарегистрировано");
  EXPECT_EQ(got[9], "cache ok Кеш 0 МБ из 2048 МБ");
  EXPECT_EQ(got[10], "disk_encryption warn Не удалось узнать, зашифрован ли диск");
  // The clock only warns; the disk check depends on this machine.
  const std::string disk_status = reply->at("checks")[8].at("status");
  EXPECT_EQ(reply->at("overall"), disk_status == "fail" ? "fail" : "warn");
  EXPECT_EQ(server_->diagnostics().size(), 1u);
  ASSERT_TRUE(service_->last_self_check.get());
  EXPECT_EQ(service_->last_self_check.get()->checks.size(), 11u);
}

TEST_F(DiagnosticsCommands, CursorResetShowsOnceAndOverLimitCacheIsReallyEvicted) {
  start_signed_in();
  // Three MiB cached against a one MiB limit.
  const auto& cache = service_->cache;
  for (const char* id : {"e1", "e2", "e3"}) {
    write_file(cache->path_of(id), "x");
    ASSERT_TRUE(run(cache->register_entry({id, std::string("n-") + id, "v", "e", 1 << 20})));
  }
  cache->set_limit(1 << 20);
  service_->cursor_reset = true;

  auto first = call("doctor");
  ASSERT_TRUE(first) << first.error().human();
  auto got = lines(*first);
  EXPECT_NE(
      std::find(got.begin(), got.end(), "cache fixed Кеш 3 МБ превысил предел 1 МБ и вытеснен"),
      got.end());
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "cursor fixed Курсор ленты изменений устарел, выполнена сверка обходом"),
            got.end());
  const Json& cache_check = first->at("checks")[9];
  EXPECT_EQ(cache_check.at("fixed_by"), "evict");
  EXPECT_LE(run(cache->usage()), std::uint64_t{1} << 20);
  EXPECT_EQ(run(cache->count()), 1u);
  int files = 0;
  for (const char* id : {"e1", "e2", "e3"}) files += fs::exists(cache->path_of(id)) ? 1 : 0;
  EXPECT_EQ(files, 1);

  auto second = call("doctor");
  ASSERT_TRUE(second);
  got = lines(*second);
  EXPECT_NE(std::find(got.begin(), got.end(), "cache ok Кеш 1 МБ из 1 МБ"), got.end());
  for (const auto& id : ids(*second)) EXPECT_NE(id, "cursor");
}

// A pipe that another user left in a pair's folder where the write probe used to be made holds
// no self-check: more of them than the blocking threads all answer, and so does status.
TEST_F(DiagnosticsCommands, APipeInAPairFolderHoldsNeitherTheCheckNorStatus) {
  start_signed_in();
  const fs::path shared = home_ / "Общая";
  fs::create_directories(shared);
  const auto folder = open_folder(shared);
  ASSERT_TRUE(as_other_user(
      {shared}, [&] { return ::mkfifoat(folder.get(), ".skerry-write-test", 0666) == 0; }));
  const fs::path pipe = shared / ".skerry-write-test";
  // The folder is the user's again, and theirs alone, as a pair's folder must be.
  ASSERT_EQ(::chown(shared.c_str(), ::getuid(), ::getgid()), 0);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto added =
      call("pair_add", {{"local_path", shared.string()},
                        {"remote_root_id", server_->root_of(server_->personal_storage(kAlice))}});
  ASSERT_TRUE(added) << added.error().human();

  std::vector<std::optional<Result<Json>>> replies(6);
  std::vector<std::future<void>> running;
  for (auto& reply : replies)
    running.push_back(runtime_.start(client::test::Runtime::keep(
        service_->handle(ipc::Request{"doctor", Json::object()}), reply)));
  bool answered = true;
  for (auto& done : running)
    answered = answered && done.wait_for(sk::test::kHangLimit) == std::future_status::ready;
  if (!answered) {
    // Readers let the blocked writers go, so that the service can stop.
    for (auto& done : running) {
      const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
      done.wait_for(sk::test::kHangLimit);
      ::close(reader);
    }
    FAIL() << "the self-check waits on the pipe";
  }
  for (const auto& reply : replies) {
    ASSERT_TRUE(*reply) << (*reply).error().human();
    const auto got = lines(**reply);
    EXPECT_NE(std::find(got.begin(), got.end(),
                        fmt::format("sync:{} ok Папка {} синхронизируется",
                                    (*added)["id"].get<std::string>(), shared.string())),
              got.end());
  }
  auto status = call("status");
  ASSERT_TRUE(status) << status.error().human();
  EXPECT_EQ((*status)["pairs"].size(), 1u);
}

TEST_F(DiagnosticsCommands, SendUploadsTheScrubbedReportOrFailsWithTheUpload) {
  start_signed_in();
  write_file(logs() / "service.err.log",
             "\x1b[33mWARN\x1b[0m вход: password=hunter2 от ivan@example.ru\n\n");
  auto reply = call("doctor", {{"send", true}});
  ASSERT_TRUE(reply) << reply.error().human();
  const auto sent = server_->diagnostics();
  ASSERT_EQ(sent.size(), 2u);
  const Json& report = sent[1].at("report");
  EXPECT_EQ(report.at("app_version"), "0.1.95");
  EXPECT_EQ(report.at("platform"), "linux");
  EXPECT_EQ(report.at("checks").size(), reply->at("checks").size());
  EXPECT_EQ(report.at("log_tail"), Json::array({"WARN вход: password=<скрыто> от <почта>"}));

  // A "send" that is not true sends nothing.
  ASSERT_TRUE(call("doctor", {{"send", "yes"}}));
  EXPECT_EQ(server_->diagnostics().size(), 2u);

  server_->script("POST diagnostics",
                  {fake::Step::error(503, "unavailable", "Приём отчётов закрыт")});
  auto refused = call("doctor", {{"send", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().human(), "Приём отчётов закрыт");
}

TEST_F(DiagnosticsCommands, SignedOutSendsNothingAndNoStorageFailsDoctor) {
  start();
  auto none = call("doctor");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().human(), "хранилищ нет: добавьте адрес сервера");

  storage_ = server_storage();
  rt_ = start_with_storage(storage_);
  ASSERT_TRUE(rt_);
  auto reply = call("doctor", {{"send", true}});
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(lines(*reply)[5], "token warn Вход не выполнен");
  EXPECT_TRUE(server_->diagnostics().empty());
  EXPECT_TRUE(server_->requests("POST diagnostics").empty());
}

TEST_F(DiagnosticsCommands, SupportReportWritesOnlyANewFile) {
  start_signed_in();
  write_file(logs() / "service.out.log", "старт\nBearer abc.def\n");
  const fs::path path = home_ / "Downloads" / "new" / "report.txt";
  auto reply = call("support_report", {{"path", path.string()}});
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(*reply, (Json{{"checks", 11}, {"log_lines", 2}, {"path", path.string()}}));

  const std::string text = read_file(path);
  const std::string head = fmt::format(
      "Отчёт Skerry для поддержки\n\nВерсия: 0.1.95\nПлатформа: linux\nСистема: {}\n"
      "Серверы: {}\nВремя: ",
      platform::os_version(), storage_.server);
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\n\nСамопроверка\n- network [ok] Сервер 127.0.0.1:"), std::string::npos);
  EXPECT_NE(text.find("\n- disk_encryption [warn] Не удалось узнать, зашифрован ли диск\n"),
            std::string::npos);
  const std::string tail = "\nЖурнал службы, последние 2 строк\nстарт\nBearer <скрыто>\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // The file is never replaced.
  auto again = call("support_report", {{"path", path.string()}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().human(),
            fmt::format("ввод-вывод: файл {} уже существует: отчёт пишется только в новый файл",
                        path.string()));
  EXPECT_EQ(read_file(path), text);

  auto wrong = call("support_report", {{"path", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().human(), "нет path");
  EXPECT_FALSE(call("support_report", {{"path", ""}}));
}

TEST_F(DiagnosticsCommands, SupportReportWithoutStorageHoldsTheFailedSelfCheck) {
  start();
  const fs::path path = home_ / "report.txt";
  auto reply = call("support_report", {{"path", path.string()}});
  ASSERT_TRUE(reply) << reply.error().human();
  EXPECT_EQ(reply->at("checks"), 1);
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\nСерверы: \n"), std::string::npos);
  EXPECT_NE(text.find("\nСамопроверка\n- doctor [fail] хранилищ нет: добавьте адрес сервера\n"),
            std::string::npos);
}

// An address saved with a password by an older version: the report names the server without it,
// whatever its host looks like.
TEST_F(DiagnosticsCommands, SupportReportHidesTheCredentialsOfAnAddress) {
  start();
  change_settings([](settings::Settings& settings) {
    settings::StorageConfig storage;
    storage.key = "files";
    storage.server = "https://anna:pa55@files";
    settings.storages.push_back(storage);
  });
  const fs::path path = home_ / "report.txt";
  ASSERT_TRUE(call("support_report", {{"path", path.string()}}));
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\nСерверы: https://<скрыто>@files\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55"), std::string::npos);
}

}  // namespace
}  // namespace sk::service::test
