// The extension's path to the core against a scripted core: the request line, the failure of
// every step, socket paths of any length and the staging of content files.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <regex>

#include "base/utf8.h"
#include "scripted_core.h"
#include "sk_mac_bridge.h"
#include "support/hang_limit.h"

namespace skfp::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string message_of(const Failure& failure) {
  return failure_text(failure);
}

// Each test gets a home of its own through the fixture. A scripted core binds
// "<container>/<instance>.sock", the path where call() looks for the instance it is given, so a
// test never passes a socket path to the code under test.
class Bridge : public ::testing::Test {
 protected:
  fs::path socket(const std::string& instance = "default") const {
    return home.container() / (instance + ".sock");
  }
  // The error_code overload yields an end iterator when "tmp" does not exist, so an empty list
  // means either no folder or no file left in it. Both count as cleaned up.
  std::vector<fs::path> staged() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home.container() / "tmp", ec))
      files.push_back(entry.path());
    return files;
  }
  TestHome home;
};

TEST(SkSharedInstance, TakesTheNameAfterThePrefixWhenItIsOne) {
  // The prefix is 18 bytes long with its final dot. "ru.orlenta.skerry" lacks that dot and fails
  // the comparison, and "ru.orlenta.skerry..hidden" leaves ".hidden", refused for its leading dot.
  // A space is allowed, so "Work Stuff" passes unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ru.orlenta.skerry.default", "default"},
      {"ru.orlenta.skerry.s2", "s2"},
      {"ru.orlenta.skerry.", "default"},
      {"ru.orlenta.skerry.a/b", "default"},
      {"ru.orlenta.skerry..hidden", "default"},
      {"ru.orlenta.skerry.Work Stuff", "Work Stuff"},
      {"com.example.s2", "default"},
      {"ru.orlenta.skerry", "default"},
      {"", "default"}};
  for (const auto& [id, instance] : cases) EXPECT_EQ(SkShared::instance(id), instance) << id;
}

// Every way the exchange can end, with the text the caller gets.
TEST_F(Bridge, EachFailureHasItsText) {
  struct Case {
    const char* what;
    ScriptedCore::Handler handler;
    std::string expected;
  };
  // Builds a handler that sends fixed bytes whatever the request was. The bytes are captured by
  // value because the handler outlives this call, and an empty string sends nothing before the
  // connection closes.
  const auto answer = [](std::string bytes) {
    return [bytes](int fd, const std::optional<json>&) { ScriptedCore::send_all(fd, bytes); };
  };
  // The first line feed ends the reply, so the good object after the empty line is not looked at.
  // The byte 0xFF cannot occur in UTF-8, which makes that reply count as none. "ok" has to be the
  // JSON boolean: the text "true" gets the general error although a result came with it.
  const std::vector<Case> cases = {
      {"closed before any byte", answer(""), "служба закрыла соединение без ответа"},
      {"an empty line", answer("\n{\"ok\":true}\n"), "служба закрыла соединение без ответа"},
      {"not UTF-8", answer("{\"ok\":true,\"result\":\"\xff\"}\n"),
       "служба закрыла соединение без ответа"},
      {"an array", answer("[1]\n"), "ответ службы не разобрался"},
      {"ok false", answer("{\"ok\":false}\n"), "ошибка службы"},
      {"ok as text", answer("{\"ok\":\"true\",\"result\":1}\n"), "ошибка службы"},
      {"the core's text", answer("{\"ok\":false,\"error\":\"нужен node_id\"}\n"), "нужен node_id"},
  };
  // The core of one round is destroyed at the end of the loop body, which frees the socket path
  // for the next. It also leaves no core behind for the call after the loop.
  for (const auto& c : cases) {
    ScriptedCore core(socket(), c.handler);
    ASSERT_TRUE(core.listening());
    auto got = SkCoreBridge::call("ping", json::object(), "default");
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(message_of(got.error()), c.expected) << c.what;
    // These are all the extension's own failures, while the malformed replies further down arrive
    // as fp::Error. A caller that takes one alternative of the variant for granted would throw on
    // the other.
    EXPECT_TRUE(std::holds_alternative<SkError>(got.error())) << c.what;
  }

  // No core at all.
  auto alone = SkCoreBridge::call("ping", json::object(), "default");
  ASSERT_FALSE(alone);
  EXPECT_EQ(message_of(alone.error()), kNotRunning);

  // Replies that are no JSON object at the top are the reader's own errors.
  for (const std::string bad : {"{\"ok\":tru}\n", "5\n", "\"text\"\n"}) {
    ScriptedCore core(socket(), answer(bad));
    auto got = SkCoreBridge::call("ping", json::object(), "default");
    ASSERT_FALSE(got) << bad;
    ASSERT_TRUE(std::holds_alternative<fp::Error>(got.error())) << bad;
    // A bare 5 or "text" is legal JSON but lands here with the broken text, in the Cocoa domain.
    // The array [1] above gets past the reader and fails later on its shape, hence its different
    // failure.
    EXPECT_EQ(std::get<fp::Error>(got.error()).domain, fp::kCocoaErrorDomain);
  }
}

TEST_F(Bridge, ACoreThatCutsTheConnectionIsAnErrorNotTheEndOfTheProcess) {
  // A request far larger than the socket holds, to a core that never reads it: the write meets
  // the closed end. Unguarded, the signal of that write would end this test program.
  ScriptedCore core(
      socket(), [](int, const std::optional<json>&) {}, false);
  // 8 << 20 is 8,388,608 characters, so the write cannot finish while the core leaves the request
  // unread.
  json big = {{"name", std::string(8 << 20, 'x')}};
  auto got = SkCoreBridge::call("create_folder", big, "default");
  ASSERT_FALSE(got);
  // 32 is EPIPE: the write returns an error and the process lives on.
  EXPECT_EQ(message_of(got.error()), "запрос службе не отправлен (32)");
}

TEST_F(Bridge, AReadThatFailsGivesItsErrno) {
  // The core closes with the request unread in its queue: the extension's read is reset.
  ScriptedCore core(
      socket(),
      [](int fd, const std::optional<json>&) {
        // Waits without a time limit until request bytes have arrived, but does not read them. If
        // the core closed earlier, the extension could fail in its write with EPIPE and not reach
        // the read that this test is about.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
      },
      false);
  auto got = SkCoreBridge::call("ping", json::object(), "default");
  ASSERT_FALSE(got);
  // 104 is ECONNRESET in Linux numbering. Closing a Unix stream socket with unread data gives the
  // peer this error in place of a plain end of stream.
  EXPECT_EQ(message_of(got.error()), "ответ службы не прочитан (104)");
}

TEST_F(Bridge, RepliesAnswerTheirResult) {
  struct Case {
    std::string reply;
    std::optional<json> result;
  };
  // A reply without "result" and one whose result is null stay distinct: the first gives nullopt,
  // the second an optional that holds a JSON null. Bytes after the line feed are dropped and do
  // not spoil the reply.
  const std::vector<Case> cases = {
      {"{\"ok\":true}\n", std::nullopt},
      {"{\"ok\":true,\"result\":null}\n", json(nullptr)},
      {"{\"ok\":true,\"result\":[1,2]}\ntrailing bytes", json::array({1, 2})},
      // Without a line feed the whole text up to the close is the reply.
      {"{\"ok\":true,\"result\":\"всё\"}", json("всё")},
  };
  for (const auto& c : cases) {
    ScriptedCore core(
        socket(), [&](int fd, const std::optional<json>&) { ScriptedCore::send_all(fd, c.reply); });
    // The parameters bring a "cmd" of their own on purpose. The recorded request must hold
    // "status", so the command argument wins over a parameter of the same name, while "n" passes
    // through.
    auto got = SkCoreBridge::call("status", {{"cmd", "other"}, {"n", 1}}, "default");
    ASSERT_TRUE(got) << c.reply << ": " << message_of(got.error());
    EXPECT_EQ(*got, c.result) << c.reply;
    const auto requests = core.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], json({{"cmd", "status"}, {"n", 1}}));
  }
}

TEST_F(Bridge, AFailureKeepsTheCoresCode) {
  ScriptedCore core(socket(), [](int fd, const std::optional<json>&) {
    ScriptedCore::reply(
        fd, {{"ok", false}, {"error", "Файл или папка не найдены"}, {"code", "not_found"}});
  });
  auto got = SkCoreBridge::call("node_info", json::object(), "default");
  ASSERT_FALSE(got);
  // The comparison covers text and code together, so a failure that kept the message but lost
  // "not_found" would not pass.
  EXPECT_EQ(std::get<SkError>(got.error()),
            (SkError{"Файл или папка не найдены", std::string("not_found")}));
}

TEST_F(Bridge, ALongReplyArrivesWhole) {
  // In compact form the items take about 669 KB, far more than one read is likely to return. The
  // Cyrillic names use two bytes a letter, so a read may end inside a character, and the text can
  // be judged as UTF-8 only once the pieces are joined.
  json items = json::array();
  for (int i = 0; i < 20000; ++i)
    items.push_back({{"id", "n" + std::to_string(i)}, {"name", "файл"}});
  ScriptedCore core(socket(), [&](int fd, const std::optional<json>&) {
    ScriptedCore::reply(fd, {{"ok", true}, {"result", items}});
  });
  auto got = SkCoreBridge::call("list_children", json::object(), "default");
  ASSERT_TRUE(got) << message_of(got.error());
  EXPECT_EQ(**got, items);
}

// Homes run deep on domain-joined machines: a socket path longer than a socket address holds is
// still reached. Only a name that fills an address on its own is refused, with its path.
TEST_F(Bridge, SocketPathsOfAnyLengthConnect) {
  // A Unix socket address holds 108 bytes of path on Linux, so the depths 150 and 250 cannot fit
  // in one directly, while 0 covers the plain case.
  for (const std::size_t depth : {0u, 150u, 250u}) {
    // call() is given no folder, so it reaches this container only because the newest TestHome is
    // the one in force. The check after the loop expects a path in the fixture's home, which is
    // current again once this one has ended.
    const TestHome deep(depth);
    const auto path = deep.container() / "default.sock";
    ScriptedCore core(path, [](int fd, const std::optional<json>&) {
      ScriptedCore::reply(fd, {{"ok", true}, {"result", "pong"}});
    });
    ASSERT_TRUE(core.listening()) << path;
    auto got = SkCoreBridge::call("ping", json::object(), "default");
    ASSERT_TRUE(got) << path << ": " << message_of(got.error());
    EXPECT_EQ(**got, "pong");
  }
  // 120 characters and ".sock" make 125 bytes, over the limit of an address even without any
  // folder before them.
  const std::string instance(120, 'i');
  auto got = SkCoreBridge::call("ping", json::object(), instance);
  ASSERT_FALSE(got);
  EXPECT_EQ(message_of(got.error()), "путь сокета слишком длинный: " + socket(instance).string());
}

TEST_F(Bridge, WithoutAContainerNothingIsSent) {
  ::setenv("HOME", "/dev/null", 1);
  // HOME now names a device, under which no folder can exist, so the call ends at the container
  // lookup, before any socket is tried. The message closes with the value of kGroup.
  auto got = SkCoreBridge::call("ping", json::object(), "default");
  ASSERT_FALSE(got);
  EXPECT_EQ(message_of(got.error()), "нет общего контейнера группы M4QZT7XW2P.ru.orlenta.skerry");
}

// --- staging

const std::regex kStaged("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}-(.*)");

TEST_F(Bridge, ADownloadReplacesTheDestinationOnlyAfterAnOkReply) {
  const fs::path dest = home.path() / "report.pdf";
  write_file(dest, "old");
  // The refused round has to come first: it must find "old" still in place, and after a successful
  // round the destination would already hold "new".
  for (const bool ok : {false, true}) {
    ScriptedCore core(socket(), [&](int fd, const std::optional<json>& request) {
      const fs::path staging = (*request)["dest"].get<std::string>();
      // The file is written in the refused round as well, so there is a leftover that the call has
      // to remove itself.
      write_file(staging, "new");
      ScriptedCore::reply(fd, ok ? json{{"ok", true}, {"result", {{"bytes", 3}}}}
                                 : json{{"ok", false}, {"error", "нет"}});
    });
    auto got = SkCoreBridge::call("download_file", {{"dest", dest.native()}, {"node_id", "n1"}},
                                  "default");
    EXPECT_EQ(bool(got), ok);
    EXPECT_EQ(read_file(dest), ok ? "new" : "old");
    EXPECT_TRUE(staged().empty());
    const fs::path sent = core.requests().at(0)["dest"].get<std::string>();
    // The core is given a path inside the container and not the caller's destination. Moving the
    // finished file there is the extension's part.
    EXPECT_EQ(sent.parent_path(), home.container() / "tmp");
    std::smatch m;
    // The match results point into the string they were made from, so the name needs a variable
    // that lives as long as m.
    const std::string name = sent.filename();
    ASSERT_TRUE(std::regex_match(name, m, kStaged)) << name;
    EXPECT_EQ(m[1], "report.pdf");
  }
}

TEST_F(Bridge, AnUploadSendsAPrivateCopyAndRemovesIt) {
  const fs::path source = home.path() / "отчёт.txt";
  write_file(source, "содержимое");
  struct stat original {};
  // Keeps the source's inode number, to be compared with that of the file the core receives.
  ASSERT_EQ(::stat(source.c_str(), &original), 0);
  for (const bool ok : {true, false}) {
    struct stat seen {};
    std::string content;
    ScriptedCore core(socket(), [&](int fd, const std::optional<json>& request) {
      const fs::path staging = (*request)["path"].get<std::string>();
      ::lstat(staging.c_str(), &seen);
      // The staging file must be examined before the reply goes out, because the extension removes
      // it by the time call() returns.
      content = read_file(staging);
      ScriptedCore::reply(fd, ok ? json{{"ok", true}, {"result", {{"id", "n9"}}}}
                                 : json{{"ok", false}, {"error", "нет"}});
    });
    auto got = SkCoreBridge::call("upload_file", {{"path", source.native()}, {"parent_id", "r"}},
                                  "default");
    EXPECT_EQ(bool(got), ok);
    EXPECT_EQ(content, "содержимое");
    // The handler used lstat, which does not follow links, so a symbolic link to the source would
    // fail here. Mode 0600 in the next check limits the copy to its owner.
    EXPECT_TRUE(S_ISREG(seen.st_mode));
    EXPECT_EQ(seen.st_mode & 0777, 0600u);
    EXPECT_EQ(seen.st_nlink, 1u);  // a copy, never a second name of the source
    EXPECT_NE(seen.st_ino, original.st_ino);
    EXPECT_EQ(read_file(source), "содержимое");
    EXPECT_TRUE(staged().empty());
  }
}

TEST_F(Bridge, AnUploadWhoseSourceCannotBeReadSendsNothing) {
  ScriptedCore core(socket(), [](int fd, const std::optional<json>&) {
    ScriptedCore::reply(fd, {{"ok", true}});
  });
  auto got =
      SkCoreBridge::call("upload_file", {{"path", (home.path() / "missing").native()}}, "default");
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<fp::Error>(got.error()));
  // The platform's ENOENT comes through as the code of an fp::Error. The copy is made before the
  // connection is opened, so the core sees no connection at all, not merely no request.
  EXPECT_EQ(std::get<fp::Error>(got.error()).code, ENOENT);
  EXPECT_EQ(core.connections(), 0);
  EXPECT_TRUE(staged().empty());
}

TEST_F(Bridge, TwoCallsWithOneNameStageApart) {
  // The core answers neither until both have arrived, so the two calls overlap.
  std::mutex mu;
  std::condition_variable both;
  int arrived = 0;
  ScriptedCore core(socket(), [&](int fd, const std::optional<json>&) {
    std::unique_lock lock(mu);
    ++arrived;
    both.notify_all();
    // The wait releases the mutex, which lets the second handler in to raise the count to 2. The
    // time limit ends the wait if the second call never comes, so the test fails instead of
    // hanging.
    both.wait_for(lock, app::test::kHangLimit, [&] { return arrived == 2; });
    ScriptedCore::reply(fd, {{"ok", true}});
  });
  // Two folders, one file name: the last path component is equal in both calls, so only the UUID
  // can keep the staging files apart.
  const fs::path a = home.path() / "a";
  const fs::path b = home.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  // The async policy forces a thread for each call. Under the default policy a call could be put
  // off until get(), and the two would not overlap.
  auto first = std::async(std::launch::async, [&] {
    return SkCoreBridge::call("download_file", {{"dest", (a / "same.txt").native()}}, "default");
  });
  auto second = std::async(std::launch::async, [&] {
    return SkCoreBridge::call("download_file", {{"dest", (b / "same.txt").native()}}, "default");
  });
  (void)first.get();
  (void)second.get();
  // The outcome of the calls is ignored, since this core writes no staging file. What counts is
  // the pair of paths it was sent.
  const auto requests = core.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["dest"], requests[1]["dest"]);
}

TEST(StagingName, FitsTheCoresPartFileAndKeepsTheExtension) {
  // A UUID's text has 36 characters, so with the hyphen the prefix takes 37 bytes. Another 5 go to
  // ".part", which leaves 255 - 37 - 5 = 213 bytes for the caller's name.
  const std::string uuid(36, 'U');
  // 117 two-byte letters and ".docx": 239 bytes, a legal name whose staging name would not be.
  std::string russian;
  for (int i = 0; i < 117; ++i) russian += "ж";
  struct Case {
    std::string name;
    std::string expected_tail;
  };
  // The long Russian name must lose letters from its stem and keep ".docx". In the last case the
  // part after the dot has 230 bytes, more than the 213 available, so it cannot be kept whole and
  // only its end is expected.
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {russian + ".docx", ".docx"},
      {std::string(240, 'a'), std::string(10, 'a')},
      {"a." + std::string(230, 'e'), std::string(10, 'e')},
  };
  for (const auto& c : cases) {
    const std::string staged = SkCoreBridge::staging_name(uuid, c.name);
    EXPECT_LE(staged.size() + 5, 255u) << c.name;
    // The limit counts bytes, but the cut must fall between characters: half of a two-byte letter
    // would make the name invalid UTF-8.
    EXPECT_TRUE(sk::utf8::valid(staged)) << c.name;
    EXPECT_EQ(staged.substr(0, 37), uuid + "-");
    EXPECT_TRUE(staged.ends_with(c.expected_tail)) << staged;
    // A name of up to 213 bytes must come through untouched, so shortening is confined to names
    // that need it.
    if (c.name.size() + 37 + 5 <= 255) {
      EXPECT_EQ(staged, uuid + "-" + c.name);
    }
  }
}

}  // namespace
}  // namespace skfp::test
