// sk-core as a person runs it: the service and each one-shot command as processes of their own,
// in a temporary home folder, against the fake server with its demo data over TLS.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/support/run_core.h"
#include "instance/instance.h"
#include "instance/settings.h"
#include "service/ipc.h"
#include "skfake/fake_server.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using sk::test::eventually;
using sk::test::kCore;
using sk::test::Ran;

// `sk-core serve` in the background, its outputs in files.
class ServeProcess {
 public:
  ServeProcess(const fs::path& logs, std::vector<std::string> args) : err_(logs / "serve.err") {
    args.insert(args.begin(), kCore);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto out = logs / "serve.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(kCore, argv.data());
      ::_exit(127);
    }
  }
  ~ServeProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  void signal(int number) const { ::kill(pid_, number); }
  // The exit status if it has ended by itself; none while it runs.
  std::optional<int> ended() {
    int raw = 0;
    if (!status_ && ::waitpid(pid_, &raw, WNOHANG) == pid_)
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }
  // The exit status once it has ended by itself; none while it runs past the limit.
  std::optional<int> wait_exit() {
    eventually([&] { return ended().has_value(); });
    return status_;
  }
  std::string log() const { return sk::test::read_file(err_); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NO_COLOR", "1", 1);
    sk::fake::Options options;
    options.seed_demo = true;
    server_ = sk::fake::FakeServer::start(options);
    ASSERT_NO_FATAL_FAILURE(make_instance());
  }

  // The instance "default" in the home folder $HOME names.
  void make_instance() {
    auto dirs = sk::instance::InstanceDirs::create("default");
    ASSERT_TRUE(dirs) << dirs.error().human();
    dirs_ = *dirs;
    // The service trusts the fake server's CA as an organisation certificate.
    auto settings = sk::settings::Settings::defaults();
    settings.ca_pem.push_back(sk::test::read_file(server_->ca_path()));
    settings.disk_mode = "webdav";  // the drive runs on 127.0.0.1 once signed in
    ASSERT_TRUE(dirs_.ensure());
    auto saved = settings.save(dirs_);
    ASSERT_TRUE(saved) << saved.error().human();
  }

  void TearDown() override {
    if (serve_ && !serve_->ended()) {
      serve_->signal(SIGINT);
      serve_->wait_exit();
    }
    serve_.reset();
    if (server_) server_->stop();
  }

  // One command as typed after "sk-core", with `input` on its standard input.
  Ran sk(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
         std::optional<fs::path> folder = std::nullopt) {
    return sk::test::run_core(std::move(args), std::move(input), std::move(folder), 30s);
  }

  // Starts the service and waits until it answers.
  void serve() {
    serve_ = std::make_unique<ServeProcess>(home_.path(),
                                            std::vector<std::string>{"serve", "--no-mount"});
    ASSERT_TRUE(eventually([&] { return sk({"status"}).code == 0; })) << serve_->log();
  }

  // A service signed in as the demo user.
  void serve_signed_in() {
    serve();
    const auto added = sk({"add-storage", server_->url()});
    ASSERT_EQ(added.code, 0) << added.err;
    const auto login = sk({"login", "--user", "anna"}, "anna-demo-1\r\n");
    ASSERT_EQ(login.code, 0) << login.err;
    EXPECT_EQ(login.out, "Вход выполнен: Анна Смирнова\n");
    EXPECT_EQ(login.err, "");  // no prompt when the input is no terminal
  }

  sk::test::TempHome home_{"sk-cli"};
  sk::instance::InstanceDirs dirs_;
  std::unique_ptr<sk::fake::FakeServer> server_;
  std::unique_ptr<ServeProcess> serve_;

 private:
};

TEST_F(CommandLineTest, CommandsThatNeedNoServiceOrFailBeforeIt) {
  const auto missing = (home_ / "nothing.txt").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"version"}, 0, "Skerry 0.1.95 (контракт 1.0)\n", ""},
      {{"status"}, 2, "", "Ошибка: служба Skerry не запущена\n"},
      {{"ls"}, 2, "", "Ошибка: служба Skerry не запущена\n"},
      {{"login", "--user", "anna", "--device-code"},
       2,
       "",
       "--user и --device-code вместе не используются\n"},
      {{"put", missing, "Мой диск"}, 2, "", "Ошибка: " + missing + ": нет такого файла\n"},
      {{"uninstall", "--yes"},
       2,
       "",
       "Удаление этой командой есть только на Windows: на других системах программа удаляется "
       "средствами системы\n"},
      // No agent and no service: this system's tool finds no unit of the instance.
      {{"service", "status"}, 0, "Автозапуск: выключен; служба: не отвечает\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto ran = sk(c.args);
    EXPECT_EQ(ran.code, c.code);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, c.err);
  }
  const auto help = sk({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out, "");
  EXPECT_EQ(sk({"no-such-command"}).code, 2);
}

TEST_F(CommandLineTest, ServiceSignInBrowseAndTransfer) {
  ASSERT_NO_FATAL_FAILURE(serve());
  const auto second = sk({"serve", "--no-mount"});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Служба инстанса default уже запущена\n");
  EXPECT_TRUE(std::regex_search(
      serve_->log(),
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO sk_core: Служба Skerry 0\.1\.95 запущена, инстанс default)")))
      << serve_->log();
  EXPECT_EQ(sk::test::read_file(dirs_.root / "service.pid").find('\n'), std::string::npos);

  const auto added = sk({"add-storage", server_->url()});
  ASSERT_EQ(added.code, 0) << added.err;
  const auto key = sk::instance::storage_key(server_->url(), std::nullopt);
  EXPECT_EQ(added.out,
            "Хранилище добавлено: " + key + "\nВход: браузер true, код устройства true\n");
  const auto before = sk({"status"});
  EXPECT_EQ(before.out, "Skerry 0.1.95 , инстанс default\nХранилище " + key + ": " +
                            server_->url() + " — нет входа\nДиск: не смонтирован\n");

  const auto login = sk({"login", "--user", "anna"}, "anna-demo-1\r\n");
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.out, "Вход выполнен: Анна Смирнова\n");
  const auto wrong = sk({"login", "--user", "anna"}, "wrong\n");
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.err.rfind("Ошибка: ", 0), 0u) << wrong.err;
  EXPECT_NE(sk({"status"}).out.find(" — вход выполнен\n"), std::string::npos);
  EXPECT_NE(sk({"status", "--json"}).out.find("\n  \"storages\": [\n"), std::string::npos);

  // The drive runs, but this service was told not to mount it.
  const auto mount = sk({"mount"});
  EXPECT_EQ(mount.code, 2);
  EXPECT_EQ(mount.err, "Ошибка: монтирование выключено в этом процессе\n");
  EXPECT_EQ(sk({"unmount"}).out, "Диск отмонтирован\n");

  EXPECT_EQ(sk({"ls"}).out, "Мой диск/\nОтдел продаж/\nДоступные мне/\n");
  EXPECT_EQ(
      sk({"ls", "/Мой диск//"}).out,
      "Документы/\nФото/\nПлан.md\t" +
          std::to_string(std::string_view("# План на квартал\n\n- запуск\n- отчёт\n").size()) +
          " Б\n");
  const auto absent = sk({"ls", "Мой диск/Нет"});
  EXPECT_EQ(absent.code, 2);
  EXPECT_EQ(absent.err, "Ошибка: Мой диск/Нет: не найдено «Нет»\n");

  // get: into a folder under the file's own name, then a folder is refused.
  const sk::test::TempDir work("sk-cli-work");
  const auto got = sk({"get", "Мой диск/План.md", "."}, std::nullopt, work.path());
  ASSERT_EQ(got.code, 0) << got.err;
  const auto local = fs::absolute(work.path() / "." / "План.md");
  EXPECT_EQ(got.out,
            "Скачано: " + local.string() + " (" + std::to_string(fs::file_size(local)) + " Б)\n");
  EXPECT_EQ(sk::test::read_file(work / "План.md"), "# План на квартал\n\n- запуск\n- отчёт\n");
  const auto folder = sk({"get", "Мой диск/Документы"});
  EXPECT_EQ(folder.code, 2);
  EXPECT_EQ(folder.err, "Ошибка: Мой диск/Документы: это папка, скачать можно только файл\n");

  // put: into a folder, listed afterwards; a file is no folder.
  sk::test::write_file(work / "новый.txt", "новый файл\n");
  const auto put = sk({"put", "новый.txt", "Мой диск/Документы"}, std::nullopt, work.path());
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(put.out, "Загружено: новый.txt в Мой диск/Документы\n");
  EXPECT_NE(sk({"ls", "Мой диск/Документы"}).out.find("новый.txt\t20 Б\n"), std::string::npos);
  // A link is uploaded as the file it leads to, under the link's own name.
  fs::create_symlink(work / "новый.txt", work / "ссылка.txt");
  const auto linked = sk({"put", "ссылка.txt", "Мой диск/Документы"}, std::nullopt, work.path());
  ASSERT_EQ(linked.code, 0) << linked.err;
  EXPECT_NE(sk({"ls", "Мой диск/Документы"}).out.find("ссылка.txt\t20 Б\n"), std::string::npos);
  const auto into_file = sk({"put", (work / "новый.txt").string(), "Мой диск/План.md"});
  EXPECT_EQ(into_file.err, "Ошибка: Мой диск/План.md: это не папка\n");

  const auto remote = sk({"remote"});
  EXPECT_TRUE(std::regex_search(remote.out, std::regex("^\\S+ {1,} Мой диск\n"))) << remote.out;

  EXPECT_EQ(sk({"logout"}).out, "Выход выполнен\n");
  EXPECT_NE(sk({"status"}).out.find(" — нет входа\n"), std::string::npos);

  // The interrupt signal ends the service with status 0.
  serve_->signal(SIGINT);
  EXPECT_EQ(serve_->wait_exit(), 0);
  EXPECT_EQ(sk({"status"}).err, "Ошибка: служба Skerry не запущена\n");
}

// Names a colleague chose reach the terminal as escapes, never raw: a newline would split an entry
// in two, an escape sequence would drive the terminal (clear it, retitle it, hide what follows).
TEST_F(CommandLineTest, ControlCharactersInNamesAreShownEscaped) {
  ASSERT_NO_FATAL_FAILURE(serve_signed_in());
  const auto root = server_->root_of(server_->personal_storage("anna"));
  const auto folder = server_->make_folder(root, "Странные");
  server_->put_file(folder, "две\nстроки.txt", "12345");
  server_->put_file(folder, "\x1b[2J\x1b]0;взлом\x07.txt", "1");
  server_->make_folder(folder, "таб\tи\\слеш\x7f\u009b\x1b");

  const auto listed = sk({"ls", "Мой диск/Странные"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  std::vector<std::string> lines;
  std::istringstream reading(listed.out);
  for (std::string line; std::getline(reading, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"\\e[2J\\e]0;взлом\\a.txt\t1 Б", "две\\nстроки.txt\t5 Б",
                                      "таб\\tи\\\\слеш\\x7f\\u009b\\e/"}));
  // A file named by its path: its one line, the same way.
  const auto one = sk({"ls", "Мой диск/Странные/две\nстроки.txt"});
  EXPECT_EQ(one.out, "две\\nстроки.txt\t5 Б\n");
  // An error that quotes the name shows it the same way.
  const auto missing = sk({"ls", "Мой диск/Странные/нет\x1b[8m"});
  EXPECT_EQ(missing.err, "Ошибка: Мой диск/Странные/нет\\e[8m: не найдено «нет\\e[8m»\n");
}

TEST_F(CommandLineTest, AServiceThatCannotAnswerStillHoldsItsInstance) {
  ASSERT_NO_FATAL_FAILURE(serve());
  // Stopped, it never answers a ping; a second start must still find it there.
  serve_->signal(SIGSTOP);
  const auto second = sk({"serve", "--no-mount"});
  serve_->signal(SIGCONT);
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "Служба инстанса default уже запущена\n");
  EXPECT_EQ(sk({"status"}).code, 0);
}

TEST_F(CommandLineTest, FolderPairFromAddToRemove) {
  ASSERT_NO_FATAL_FAILURE(serve_signed_in());
  std::smatch root;
  const auto remote = sk({"remote"}).out;
  ASSERT_TRUE(std::regex_search(remote, root, std::regex("^(\\S+) +Мой диск\n"))) << remote;

  // A relative folder reaches the service made absolute.
  const sk::test::TempDir work("sk-cli-pair");
  fs::create_directory(work / "Диск");
  const auto added = sk({"pair", "add", "Диск", root[1]}, std::nullopt, work.path());
  ASSERT_EQ(added.code, 0) << added.err;
  std::smatch pair;
  ASSERT_TRUE(std::regex_match(added.out, pair, std::regex("Пара ([0-9a-f]{8}) добавлена: (.*)\n")))
      << added.out;
  const std::string id = pair[1];
  EXPECT_EQ(fs::path(pair[2].str()), fs::canonical(work / "Диск"));

  const auto listed = sk({"pair", "list"});
  EXPECT_EQ(listed.out.rfind(id + " " + pair[2].str(), 0), 0u) << listed.out;
  EXPECT_NE(listed.out.find(" [both]\n"), std::string::npos) << listed.out;

  const auto synced = sk({"pair", "sync", id, "--wait"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  EXPECT_EQ(synced.out.front(), '{');
  EXPECT_TRUE(eventually([&] { return fs::exists(work / "Диск" / "План.md"); }));
  EXPECT_EQ(sk({"pair", "sync", id}).out, "Синхронизация запущена\n");
  EXPECT_EQ(sk({"pair", "pause", id}).out, "Пара на паузе\n");
  EXPECT_NE(sk({"status"}).out.find(" (пауза) файлов "), std::string::npos);
  EXPECT_EQ(sk({"pair", "resume", id}).out, "Пара продолжает работу\n");
  EXPECT_EQ(sk({"pair", "remove", id}).out, "Пара удалена, локальные файлы остались\n");
  EXPECT_EQ(sk({"pair", "list"}).out, "");
  EXPECT_TRUE(fs::exists(work / "Диск" / "План.md"));

  // A bad id is refused by the service before it names any file.
  const auto climbing = sk({"pair", "remove", "../cache/index"});
  EXPECT_EQ(climbing.code, 2);
}

// A pair on a disk that goes away: the cycle its own watcher runs at once finds the empty mount
// point and waits, downloading nothing onto the disk below it, and the status says why. Back, the
// disk is the pair's folder again: a colleague's delete made meanwhile reaches it, and its
// unchanged files stay as they are, without conflict copies.
TEST_F(CommandLineTest, APairOnADiskThatGoesAwayWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(serve_signed_in());
  std::smatch root;
  const auto remote = sk({"remote"}).out;
  ASSERT_TRUE(std::regex_search(remote, root, std::regex("^(\\S+) +Мой диск\n"))) << remote;
  const sk::test::TempDir work("sk-cli-disk");
  const fs::path disk = work / "disk";
  const fs::path mounted = fs::canonical(work.path()) / "mnt";
  fs::create_directories(disk);
  fs::create_directories(mounted);
  if (::mount(disk.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};

  const auto added = sk({"pair", "add", mounted.string(), root[1]});
  ASSERT_EQ(added.code, 0) << added.err;
  std::smatch pair;
  ASSERT_TRUE(std::regex_match(added.out, pair, std::regex("Пара ([0-9a-f]{8}) добавлена: .*\n")));
  const std::string id = pair[1];
  ASSERT_EQ(sk({"pair", "sync", id, "--wait"}).code, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(disk / "План.md"); }));
  const auto synced = sk::test::read_file(disk / "План.md");

  ASSERT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
  const std::string why = "Папка " + mounted.string() +
                          " пуста или не подключена: в ней нет ни метки пары, ни одного из её "
                          "файлов. Синхронизация ждёт, ничего не удаляется и не скачивается";
  EXPECT_TRUE(eventually([&] {
    return sk({"status", "--json"}).out.find(why) != std::string::npos;
  })) << sk({"status", "--json"}).out;
  EXPECT_TRUE(fs::is_empty(mounted));

  // Meanwhile a colleague deletes a file of the pair.
  const auto storage = server_->personal_storage("anna");
  const auto gone = server_->node_at(storage, "Документы");
  ASSERT_FALSE(gone.empty());
  server_->trash_node(gone);
  ASSERT_EQ(::mount(disk.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
  const auto back = sk({"pair", "sync", id, "--wait"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_FALSE(fs::exists(disk / "Документы"));
  EXPECT_EQ(sk::test::read_file(disk / "План.md"), synced);
  for (const auto& entry : fs::directory_iterator(disk))
    EXPECT_EQ(entry.path().filename().string().find(".conflict-"), std::string::npos)
        << entry.path();
  EXPECT_EQ(sk({"status", "--json"}).out.find(why), std::string::npos);
}

// A disk mounted inside a pair's folder that goes away (umount -l) leaves its empty mount point:
// one ordinary save elsewhere in the pair wakes a cycle, and that cycle deletes nothing of the
// disk's files on the server; the status names the folder that is not mounted.
TEST_F(CommandLineTest, ADiskInsideAPairThatGoesAwayIsNotDeletedOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(serve_signed_in());
  std::smatch root;
  const auto remote = sk({"remote"}).out;
  ASSERT_TRUE(std::regex_search(remote, root, std::regex("^(\\S+) +Мой диск\n"))) << remote;
  const sk::test::TempDir work("sk-cli-inner");
  const fs::path folder = fs::canonical(work.path()) / "pair";
  const fs::path photos = folder / "Фото";
  fs::create_directories(photos);
  if (::mount("tmpfs", photos.c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "mounting is not allowed here";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{photos};
  sk::test::write_file(photos / "море.jpg", "sea");
  fs::create_directories(photos / "поход");
  sk::test::write_file(photos / "поход" / "гора.jpg", "mountain");

  const auto added = sk({"pair", "add", folder.string(), root[1]});
  ASSERT_EQ(added.code, 0) << added.err;
  std::smatch pair;
  ASSERT_TRUE(std::regex_match(added.out, pair, std::regex("Пара ([0-9a-f]{8}) добавлена: .*\n")));
  const std::string id = pair[1];
  ASSERT_EQ(sk({"pair", "sync", id, "--wait"}).code, 0);
  const auto storage = server_->personal_storage("anna");
  ASSERT_TRUE(
      eventually([&] { return !server_->node_at(storage, "Фото/поход/гора.jpg").empty(); }));
  const std::string sea = server_->node_at(storage, "Фото/море.jpg");
  ASSERT_FALSE(sea.empty());

  ASSERT_EQ(::umount2(photos.c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(fs::is_empty(photos));
  sk::test::write_file(folder / "заметка.txt", "saved while the disk is away");
  const std::string why =
      "Фото: диск или сетевая папка здесь не подключены: её содержимое не "
      "сверяется, ничего в ней не удаляется и не скачивается";
  EXPECT_TRUE(eventually([&] {
    return sk({"status", "--json"}).out.find(why) != std::string::npos;
  })) << sk({"status", "--json"}).out;
  EXPECT_TRUE(eventually([&] { return !server_->node_at(storage, "заметка.txt").empty(); }));
  EXPECT_EQ(server_->node_at(storage, "Фото/море.jpg"), sea);
  EXPECT_EQ(server_->content(sea), "sea");
  EXPECT_FALSE(server_->node_at(storage, "Фото/поход/гора.jpg").empty());
  EXPECT_TRUE(fs::is_empty(photos));
}

TEST_F(CommandLineTest, TheTerminationSignalEndsTheServiceLikeTheInterrupt) {
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    ASSERT_NO_FATAL_FAILURE(serve());
    serve_->signal(number);
    EXPECT_EQ(serve_->wait_exit(), 0);
    EXPECT_EQ(sk({"status"}).err, "Ошибка: служба Skerry не запущена\n");
  }
}

TEST_F(CommandLineTest, QuitEndsTheServiceWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(serve());
  // The command line has no quit: the interface sends it over the control socket.
  sk::client::test::Runtime runtime;
  auto connection = runtime.run(sk::service::ipc::connect(dirs_.root / "control.sock"));
  ASSERT_TRUE(connection) << connection.error().human();
  const auto request = sk::service::ipc::Request::make("quit");
  const auto quit = runtime.run(sk::service::ipc::call(*connection, request));
  ASSERT_TRUE(quit) << quit.error().human();
  EXPECT_EQ(serve_->wait_exit(), 0);
}

// Homes run deep on domain-joined machines ("/home/corp.example.ru/firstname.lastname" and more):
// both of the service's sockets then lie past what a socket address holds, and still serve.
TEST_F(CommandLineTest, AHomeFolderDeeperThanASocketAddressHolds) {
  const fs::path home = sk::test::deep_folder(home_.path(), 150);
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(make_instance());
  // The system makes the container at once; the service serves the extension socket in it.
  ASSERT_TRUE(dirs_.group_container);
  fs::create_directories(*dirs_.group_container);

  ASSERT_NO_FATAL_FAILURE(serve());
  const auto control = dirs_.root / "control.sock";
  EXPECT_GT(control.native().size(), 108u);
  EXPECT_TRUE(fs::is_socket(control));
  EXPECT_EQ(fs::status(control).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto status = sk({"service", "status"});
  EXPECT_EQ(status.out, "Автозапуск: выключен; служба: отвечает\n") << status.err;

  const auto extension = *dirs_.group_container / "default.sock";
  sk::client::test::Runtime runtime;
  const auto ping = sk::service::ipc::Request::make("ping");
  ASSERT_TRUE(eventually([&] {
    auto connection = runtime.run(sk::service::ipc::connect(extension));
    return connection && runtime.run(sk::service::ipc::call(*connection, ping)).has_value();
  })) << serve_->log();

  serve_->signal(SIGINT);
  EXPECT_EQ(serve_->wait_exit(), 0) << serve_->log();
}

TEST_F(CommandLineTest, PasswordTypedAtATerminalIsNotEchoed) {
  ASSERT_NO_FATAL_FAILURE(serve());
  ASSERT_EQ(sk({"add-storage", server_->url()}).code, 0);

  int terminal = -1;
  int typing_end = -1;
  ASSERT_EQ(::openpty(&terminal, &typing_end, nullptr, nullptr, nullptr), 0);
  const auto out = home_ / "login.out";
  const auto err = home_ / "login.err";
  std::vector<std::string> args{kCore, "login", "--user", "anna"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::dup2(typing_end, 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::close(terminal);
    ::execv(kCore, argv.data());
    ::_exit(127);
  }
  ::close(typing_end);
  // The terminal's settings, as the program on its other end has set them.
  const auto echo_on = [&] {
    termios settings{};
    return ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(eventually([&] { return !echo_on(); }));
  const std::string typed = "anna-demo-1\n";
  ASSERT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << sk::test::read_file(err);
  EXPECT_EQ(sk::test::read_file(err), "Пароль: \n");
  EXPECT_EQ(sk::test::read_file(out), "Вход выполнен: Анна Смирнова\n");

  // Nothing came back on the terminal, and its echo is on again.
  std::string shown;
  pollfd ready{terminal, POLLIN, 0};
  char buffer[256];
  while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0) {
    const auto got = ::read(terminal, buffer, sizeof buffer);
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(shown.find("anna-demo-1"), std::string::npos) << shown;
  EXPECT_TRUE(echo_on());
  ::close(terminal);
}

}  // namespace
