#include "diagnostics/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace sk::support {
namespace {

namespace fs = std::filesystem;
using models::CheckResult;
using models::CheckStatus;

TEST(Scrub, EveryRuleOnOneTable) {
  const struct {
    std::string_view rule;
    std::string in;
    std::string out;
  } cases[] = {
      // Bearer and Basic hide the next word, across any separators.
      {"bearer", "Authorization: Bearer abc.def-1", "Authorization: Bearer <скрыто>"},
      {"bearer", "bearer\t\t(x) next", "bearer\t\t(<скрыто>) next"},
      {"basic", "BASIC dXNlcjpwYXNz end", "BASIC <скрыто> end"},
      {"bearer", "Bearer", "Bearer"},
      // Secret keys before "=" or ":", in any letter case; nothing after the separator: kept.
      {"key", "password=hunter2", "password=<скрыто>"},
      {"key", "PASSWORD:hunter2 user=ivan", "PASSWORD:<скрыто> user=ivan"},
      {"key", "token=", "token="},
      {"key", "Authorization:", "Authorization:"},
      {"key", "otp=123456;pin:0000", "otp=<скрыто>;pin:<скрыто>"},
      {"key", "'client_secret'=x", "'client_secret'=<скрыто>"},
      {"key", "cache_key=AAAA refresh_token:r id_token=i code_verifier=v",
       "cache_key=<скрыто> refresh_token:<скрыто> id_token=<скрыто> code_verifier=<скрыто>"},
      {"key", "secret=s passwd=p cookie=c totp=t code=c access_token=a",
       "secret=<скрыто> passwd=<скрыто> cookie=<скрыто> totp=<скрыто> code=<скрыто> "
       "access_token=<скрыто>"},
      {"json", R"({"access_token":"abc","x":1})", R"({"access_token":<скрыто>,"x":1})"},
      // A link whose first key is secret is cut after it; otherwise only secret values go.
      {"link", "https://h/cb?code=abc&state=xyz", "https://h/cb?code=<скрыто>"},
      {"query", "https://h/cb?state=xyz&token=abc&x&pin=",
       "https://h/cb?state=xyz&token=<скрыто>&x&pin=<скрыто>"},
      // An address's user name and password, whatever its host looks like; the rest of the
      // word as any other.
      {"userinfo", "server=https://anna:pa55@files/api", "server=https://<скрыто>@files/api"},
      {"userinfo", "(http://anna:secret@127.0.0.1:8443/)", "(http://<скрыто>@127.0.0.1:8443/)"},
      {"userinfo", "https://anna@files.example.ru/x", "https://<скрыто>@files.example.ru/x"},
      {"userinfo", "https://a:b@h/cb?state=1&token=t",
       "https://<скрыто>@h/cb?state=1&token=<скрыто>"},
      {"userinfo", "https://h/path@x https://@h/", "https://h/path@x https://@h/"},
      // Tokens: the server's prefixes anywhere, or a JWT of 21 bytes or more.
      {"eyJ", "jwt eyJhbGciOiJIUzI1NiJ9.e30 ok", "jwt <токен> ok"},
      {"eyJ", "eyJhbGciOiJIUzI1NiJ9", "eyJhbGciOiJIUzI1NiJ9"},
      {"prefix", "ref skat_Q1 and (skrt_abc).", "ref <токен> and (<токен>)."},
      // E-mail addresses, inside brackets too; no "@" at the start, a dot after it.
      {"mail", "от ivan.petrov@example.ru:", "от <почта>:"},
      {"mail", "<ivan@example.ru>", "<<почта>>"},
      {"mail", "@example.ru user@localhost a@.ru a@b.ru.",
       "@example.ru user@localhost a@.ru a@b.ru."},
      // 24 characters of letters of both cases and a digit.
      {"mixed", "id AbCdEfGhIjKlMnOpQrStUv12", "id <скрыто>"},
      {"mixed", "AbCdEfGhIjKlMnOpQrStUvWx AbCdEfGhIjKlMnOpQrStUv1",
       "AbCdEfGhIjKlMnOpQrStUvWx AbCdEfGhIjKlMnOpQrStUv1"},
      {"mixed", "abcdefghijklmnopqrstuvw1", "abcdefghijklmnopqrstuvw1"},
      // Terminal escapes go before anything else.
      {"ansi", "\x1b[31mERROR\x1b[0m done", "ERROR done"},
      {"ansi", "\x1b[1;32mBearer\x1b[0m secret", "Bearer <скрыто>"},
      {"ansi", "a\x1b(Bb\x1b", "a(Bb"},
      {"ansi", "left\x1b[12", "left"},
      // Unicode white space separates; other text stays as it is.
      {"space", "password=секрет\u3000ok", "password=<скрыто>\u3000ok"},
      {"plain", "Синхронизация 3 файлов: готово", "Синхронизация 3 файлов: готово"},
      {"plain", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.rule << ": " << c.in;
}

class LogTail : public ::testing::Test {
 protected:
  // A log file with its modification time `age` seconds in the past.
  void log(const std::string& name, const std::string& text, int age) {
    sk::test::write_file(dir_ / name, text);
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::seconds(age));
  }

  sk::test::TempDir dir_{"sk-logs"};
};

TEST_F(LogTail, NewestLinesOfEveryLogOldestFileFirst) {
  std::string older, newer;
  for (int i = 0; i < 300; ++i) older += fmt::format("old {}\n", i);
  for (int i = 0; i < 300; ++i) newer += fmt::format("new {}\r\n  \n", i);
  log("service.out.log", newer, 10);
  log("service.err.log", older, 20);
  log("notes.txt", "never\n", 30);
  log("service.log.1", "never\n", 30);

  const auto lines = log_tail(dir_.path(), 500);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "old 100");
  EXPECT_EQ(lines[199], "old 299");
  EXPECT_EQ(lines[200], "new 0");
  EXPECT_EQ(lines.back(), "new 299");
  EXPECT_EQ(log_tail(dir_.path(), 2), (std::vector<std::string>{"new 298", "new 299"}));
  EXPECT_TRUE(log_tail(dir_ / "missing", 500).empty());
}

TEST_F(LogTail, LinesAreScrubbedAndBigFilesReadFromTheirLast256KiB) {
  log("a.log", "\x1b[33mWARN\x1b[0m token=abc\n", 0);
  EXPECT_EQ(log_tail(dir_.path(), 500), (std::vector<std::string>{"WARN token=<скрыто>"}));

  // Exactly 256 KiB: read whole, first line included. One byte more: the first, partial line
  // goes.
  std::string exact = "first line\n";
  exact += std::string(262144 - exact.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), 262144u);
  log("a.log", exact, 0);
  auto lines = log_tail(dir_.path(), 500);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first line");

  log("a.log", "0" + exact, 0);
  lines = log_tail(dir_.path(), 500);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(262144 - 12, 'x'));
}

TEST(Render, FixedLayout) {
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"Версия", "0.1.95"}, {"Серверы", "https://a.example, b.example"}};
  const std::vector<CheckResult> checks{
      {"network", CheckStatus::ok, "Сервер a:443 отвечает", std::nullopt},
      {"token", CheckStatus::fail, "Нужен повторный вход: ivan@example.ru", std::nullopt},
      {"cache", CheckStatus::fixed, std::nullopt, "evict"},
  };
  EXPECT_EQ(render(pairs, checks, {"строка 1", "строка 2"}),
            "Отчёт Skerry для поддержки\n"
            "\n"
            "Версия: 0.1.95\n"
            "Серверы: https://a.example, b.example\n"
            "\n"
            "Самопроверка\n"
            "- network [ok] Сервер a:443 отвечает\n"
            "- token [fail] Нужен повторный вход: <почта>\n"
            "- cache [fixed] \n"
            "\n"
            "Журнал службы, последние 2 строк\n"
            "строка 1\n"
            "строка 2\n");
  EXPECT_EQ(render({}, {}, {}),
            "Отчёт Skerry для поддержки\n\n\nСамопроверка\n\nЖурнал службы, последние 0 строк\n");
}

TEST(WriteNew, OnlyANewFileOfTheUsersOwn) {
  sk::test::TempDir dir("sk-report");
  const auto old_mask = ::umask(0);

  // Missing folders are made for the user alone; the file is the user's alone.
  const fs::path report = dir / "a" / "b" / "report.txt";
  ASSERT_TRUE(write_new(report, "текст"));
  EXPECT_EQ(sk::test::read_file(report), "текст");
  struct stat info {};
  ASSERT_EQ(::stat(report.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  for (const fs::path& folder : {dir / "a", dir / "a" / "b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  ::umask(old_mask);

  // Never over an existing file, nor through a link.
  auto again = write_new(report, "другой");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().human(),
            fmt::format("ввод-вывод: файл {} уже существует: отчёт пишется только в новый файл",
                        report.string()));
  EXPECT_EQ(sk::test::read_file(report), "текст");
  fs::create_symlink(dir / "elsewhere.txt", dir / "link.txt");
  EXPECT_FALSE(write_new(dir / "link.txt", "x"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
  EXPECT_FALSE(write_new(dir / "a" / "b" / "", "x"));

  // A folder of another user is not written into.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    auto refused = write_new(dir / "theirs" / "report.txt", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().human(),
              fmt::format("ввод-вывод: папка {} принадлежит другому пользователю: отчёт туда "
                          "не пишется",
                          (dir / "theirs").string()));
    EXPECT_FALSE(fs::exists(dir / "theirs" / "report.txt"));
  }
}

}  // namespace
}  // namespace sk::support
