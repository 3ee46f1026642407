/*
 * Starts real WebDAV servers on loopback and drives them with the curl binary, to check password
 * handling, the URL prefix, authentication and shutdown. TinyFs serves a one-file tree from
 * memory, so what comes back over HTTP can be compared with kContent. Tests get their servers from
 * DriveServerTest::start, which keeps them in started_ until the fixture's destructor stops them
 * on the same runtime. curl() turns one process run into a CurlAnswer of exit code, status and
 * output lines. Servers of one test share the fixture's secret store unless another is passed, so
 * a password saved by the first is found by the next.
 */
#include "webdav/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "platform/secrets.h"
#include "support/child_process.h"
#include "support/runtime.h"
#include "webdav/auth.h"
#include "webdav/dav/fs.h"

namespace sk::webdav {
namespace {

using dav::DavFile;
using dav::DavFileSystem;
using dav::FsError;
using dav::FsResult;

// Has to equal the account name the server uses in the store: stored() reads under it, and a
// password planted under another name would not be picked up.
constexpr std::string_view kAccount = "webdav-password";
// Compared with the whole error text, so a change of wording in the server fails
// VolumeNameMakesThePrefix.
constexpr std::string_view kVolumeError = "имя тома пустое или содержит /";
constexpr std::string_view kContent = "hello drive";

// One read-only file under the root.
class OneFile final : public DavFile {
 public:
  Task<FsResult<SkMeta>> metadata() override { co_return meta(); }
  Task<FsResult<Ok>> write_bytes(std::string) override { co_return unexpected(FsError::forbidden); }
  // Gives at most count bytes from pos_ and moves on by what it gave; an empty piece marks the
  // end. At position 8 a request for 10 bytes returns "ive" and leaves pos_ at 11, and the next
  // read returns nothing.
  Task<FsResult<std::string>> read_bytes(std::size_t count) override {
    // seek may leave pos_ past the end, and substr throws when its start lies beyond the size; the
    // clamp turns that case into an empty read.
    const std::size_t at = std::min<std::size_t>(pos_, kContent.size());
    const std::string piece(kContent.substr(at, count));
    pos_ += piece.size();
    co_return piece;
  }
  // Offsets count from the start, the end or the current position. With 11 bytes of content, end
  // and -5 lands on 6, while start and -1 is refused.
  Task<FsResult<std::uint64_t>> seek(dav::SeekFrom from, std::int64_t offset) override {
    const std::int64_t base = from == dav::SeekFrom::start ? 0
                              : from == dav::SeekFrom::end ? std::int64_t(kContent.size())
                                                           : std::int64_t(pos_);
    // Checked before the assignment, so a refused seek leaves the position as it was and no
    // negative value is cast to unsigned.
    if (base + offset < 0) co_return unexpected(FsError::general_failure);
    pos_ = static_cast<std::uint64_t>(base + offset);
    co_return pos_;
  }
  Task<FsResult<Ok>> flush() override { co_return Ok{}; }

  // Static, so that listings and path lookups report the same metadata as an open file. The fixed
  // time and etag keep it equal from one request to the next.
  static SkMeta meta() {
    SkMeta m;
    m.len = kContent.size();
    m.modified = Timestamp{1'700'000'000, 0};
    m.etag = "e1";
    return m;
  }

 private:
  std::uint64_t pos_ = 0;
};

class TinyFs final : public DavFileSystem {
 public:
  // Paths arrive without the volume prefix: a GET of /Skerry/hello.txt must end here as
  // "/hello.txt". The path is checked before the flags, so a write to an unknown name answers
  // not_found, not forbidden.
  Task<FsResult<std::unique_ptr<DavFile>>> open(std::string path, dav::OpenOptions o) override {
    if (path != "/hello.txt") co_return unexpected(FsError::not_found);
    if (o.write || o.append || o.truncate || o.create || o.create_new)
      co_return unexpected(FsError::forbidden);
    co_return std::make_unique<OneFile>();
  }
  // The root may come as "/" or as an empty string; metadata() accepts both forms too.
  Task<FsResult<std::vector<SkEntry>>> read_dir(std::string path) override {
    if (path != "/" && !path.empty()) co_return unexpected(FsError::not_found);
    co_return std::vector<SkEntry>{{"hello.txt", OneFile::meta()}};
  }
  Task<FsResult<SkMeta>> metadata(std::string path) override {
    if (path == "/" || path.empty()) {
      SkMeta root;
      root.is_dir = true;
      co_return root;
    }
    if (path == "/hello.txt") co_return OneFile::meta();
    co_return unexpected(FsError::not_found);
  }
  Task<FsResult<Ok>> create_dir(std::string) override { co_return unexpected(FsError::forbidden); }
  Task<FsResult<Ok>> remove(std::string) override { co_return unexpected(FsError::forbidden); }
  Task<FsResult<Ok>> rename(std::string, std::string) override {
    co_return unexpected(FsError::forbidden);
  }
  Task<FsResult<Ok>> copy(std::string, std::string) override {
    co_return unexpected(FsError::forbidden);
  }
  Task<FsResult<dav::Quota>> quota() override { co_return dav::Quota{kContent.size(), {}}; }
};

// A store whose reads or writes fail.
class BrokenStore final : public secrets::SecretStore {
 public:
  // While false, get() reports that nothing is stored, which leads the server to make a password
  // and fail in set(). When true, the start fails earlier, at the read. One object thus covers
  // both failures.
  bool reads_fail = false;
  Task<Result<std::optional<std::string>>> get(std::string) override {
    if (reads_fail) co_return unexpected(Error::message("хранилище недоступно"));
    co_return std::nullopt;
  }
  Task<Result<Ok>> set(std::string, std::string) override {
    co_return unexpected(Error::message("запись не удалась"));
  }
  Task<Result<Ok>> remove(std::string) override { co_return Ok{}; }
};

// The initial values stand for "no result yet": -1 is no exit code of a finished curl, and status
// stays 0 when no HTTP answer came.
struct CurlAnswer {
  int exit = -1;
  int status = 0;
  std::vector<std::string> lines;  // headers, then the body

  // Looks through the whole output, so a run with two exchanges, as Digest makes, counts the
  // headers of both answers. The colon must follow the name directly, and the size test keeps that
  // index in range: "www-authenticate" has 16 characters, so l[16] must be ':'. Case is ignored
  // because HTTP/2 header names are lower case.
  int count_headers(std::string_view name) const {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() > name.size() && l[name.size()] == ':' &&
             ascii::eq_ignore_case(std::string_view(l).substr(0, name.size()), name);
    }));
  }
  // For failure messages.
  std::string text() const {
    std::string out = fmt::format("exit {}, status {}:", exit, status);
    for (const auto& l : lines) out += "\n  " + l;
    return out;
  }
  bool has_line_with(std::string_view text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// Runs curl to its end and splits what it prints. "-D -" sends the headers to standard output
// ahead of the body, "-w" appends the status marker, and "--max-time" ends a request that a stuck
// server never answers.
CurlAnswer curl(std::vector<std::string> args) {
  std::vector<std::string> full = {
      "/usr/bin/curl", "-sS", "--max-time", "20", "-D", "-", "-w", "#status#%{http_code}\n"};
  full.insert(full.end(), args.begin(), args.end());
  client::test::ChildProcess child(full);
  CurlAnswer answer;
  // curl writes the status last, also when it could not connect ("000"); blank lines before it
  // are part of the answer.
  for (int guard = 0; guard < 10000; ++guard) {
    // At most 10000 lines are taken, so output without the marker cannot keep the loop going;
    // status then stays 0.
    std::string line = child.line();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The body need not end in a newline, so the marker can share its last line. "hello
    // drive#status#200" has the marker at 11: the 8 characters of "#status#" are skipped to read
    // 200, and "hello drive" is kept as a line.
    if (const auto at = line.find("#status#"); at != std::string::npos) {
      answer.status = std::stoi(line.substr(at + 8));
      answer.lines.push_back(line.substr(0, at));
      break;
    }
    answer.lines.push_back(std::move(line));
  }
  answer.exit = child.wait();
  return answer;
}

class DriveServerTest : public ::testing::Test {
 protected:
  // Runs before any member is destroyed, so runtime can still carry out the stops. Servers a test
  // has stopped itself are stopped again here, which relies on a repeated stop returning.
  ~DriveServerTest() override {
    for (auto& server : started_) runtime.run(stop(server));
  }

  // Port 0 lets the system choose a free port, so several servers can run at once. A null store
  // means the fixture's own. A failed start adds nothing to started_.
  Result<WebdavServer*> start(std::string volume = "Skerry", std::uint16_t port = 0,
                              std::shared_ptr<secrets::SecretStore> store = {}) {
    auto started = runtime.run(WebdavServer::start_on(
        store ? store : secrets, fs, std::move(volume), port, runtime.io.get_executor()));
    if (!started) return unexpected(std::move(started.error()));
    started_.push_back(std::move(*started));
    return &started_.back();
  }
  // Wraps the stop in a task with a value that runtime.run can return to an assertion. The server
  // is held by reference and must outlive the run.
  static Task<bool> stop(WebdavServer& server) {
    co_await server.task.stop();
    co_return true;
  }
  // A failed read is recorded as a test failure and then looks like an empty store, so the
  // caller's comparison fails as well.
  std::optional<std::string> stored() {
    auto got = runtime.run(secrets->get(std::string(kAccount)));
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  client::test::Runtime runtime;
  std::shared_ptr<secrets::SecretStore> secrets = secrets::MemorySecretStore::create();
  std::shared_ptr<DavFileSystem> fs = std::make_shared<TinyFs>();

 private:
  // A deque keeps its elements in place when one is added at the back, so pointers returned by
  // earlier start() calls stay valid; a vector could move them. Declared last, it is destroyed
  // before the runtime, the store and the file system.
  std::deque<WebdavServer> started_;
};

TEST_F(DriveServerTest, PasswordIsCreatedOnceAndKept) {
  ::testing::internal::CaptureStderr();
  auto first = start();
  // Fetched before the first assertion, so a failed start does not leave the test with the capture
  // still open.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().display();
  const std::string password = (*first)->password;
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9_-]{32}"))) << password;
  EXPECT_EQ(stored(), password);
  EXPECT_EQ((*first)->user, "skerry");
  EXPECT_NE(log.find("WebDAV-сервер запущен url=" + (*first)->url), std::string::npos) << log;
  // The log may name the address but must not disclose the password.
  EXPECT_EQ(log.find(password), std::string::npos) << log;

  // The first server is still running; the second must take the password from the shared store
  // instead of making a new one.
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->password, password);
  EXPECT_EQ(stored(), password);
}

// The length decides, not the alphabet: 31 characters are replaced, 32 are kept, and so is text
// that is no base64. An empty entry counts as too short, not as a password.
TEST_F(DriveServerTest, StoredPasswordKeptFrom32Bytes) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const Case cases[] = {
      {std::string(31, 'a'), false},
      {std::string(32, 'b'), true},
      {"not base64 at all: ~!@#$%^&*()+=;'<>?,.é", true},  // 40 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(runtime.run(secrets->set(std::string(kAccount), c.stored)));
    auto server = start();
    ASSERT_TRUE(server) << server.error().display();
    if (c.kept) {
      EXPECT_EQ((*server)->password, c.stored);
    } else {
      EXPECT_NE((*server)->password, c.stored);
      EXPECT_EQ((*server)->password.size(), 32u);
    }
    // Holds in both cases: a replacement has to be written back, or the next start would make yet
    // another password.
    EXPECT_EQ(stored(), (*server)->password) << c.stored;
  }
}

// Slashes at either end are dropped, however many, and one is put back on each side: "//Диск//"
// becomes "Диск" and then "/Диск/". A slash left inside, or nothing left at all, is refused.
TEST_F(DriveServerTest, VolumeNameMakesThePrefix) {
  struct Case {
    std::string volume;
    std::optional<std::string> path;  // none: refused
  };
  const Case cases[] = {
      {"Skerry", "/Skerry/"}, {"/Skerry/", "/Skerry/"}, {"//Диск//", "/Диск/"},
      {"a/b", std::nullopt},  {"", std::nullopt},       {"/", std::nullopt},
      {"//", std::nullopt},
  };
  for (const auto& c : cases) {
    auto server = start(c.volume);
    if (!c.path) {
      ASSERT_FALSE(server) << c.volume;
      EXPECT_EQ(server.error().display(), kVolumeError);
      continue;
    }
    ASSERT_TRUE(server) << c.volume;
    // The URL carries the name as it is, unescaped.
    EXPECT_EQ((*server)->url, fmt::format("http://127.0.0.1:{}{}", (*server)->addr.port, *c.path));
  }
}

TEST_F(DriveServerTest, AVolumeNameThatNeedsEscapingIsServed) {
  // The client escapes what a URL cannot carry as it is; the drive compares the decoded path.
  struct Case {
    std::string volume;
    std::string escaped;  // the prefix as a client sends it
  };
  // Hex digits of either case must match, and so must an escape that was not needed: %53 is "S".
  // Sent raw, "#" would start a fragment and "%" an escape, hence %23 and %25.
  const Case cases[] = {
      {"Мой диск", "/%D0%9C%D0%BE%D0%B9%20%D0%B4%D0%B8%D1%81%D0%BA"},
      {"Мой диск", "/%d0%9c%d0%be%d0%b9%20%d0%b4%d0%b8%d1%81%d0%ba"},
      {"50% off", "/50%25%20off"},
      {"a#b", "/a%23b"},
      {"Skerry", "/%53kerry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    auto started = start(c.volume);
    ASSERT_TRUE(started) << started.error().display();
    const WebdavServer& server = **started;
    const std::string user = server.user + ":" + server.password;
    const std::string origin = fmt::format("http://127.0.0.1:{}", server.addr.port);
    // curl sends the request once without credentials, then again with an answer to the challenge;
    // status is that of the last exchange. 207 is the WebDAV multi-status reply, and "Depth: 1"
    // asks for the root and its direct children.
    const auto listing = curl(
        {"--digest", "-u", user, "-X", "PROPFIND", "-H", "Depth: 1", origin + c.escaped + "/"});
    EXPECT_EQ(listing.status, 207) << listing.text();
    EXPECT_TRUE(listing.has_line_with("hello.txt")) << listing.text();
    const auto file = curl({"--basic", "-u", user, origin + c.escaped + "/hello.txt"});
    EXPECT_EQ(file.status, 200) << file.text();
    EXPECT_TRUE(file.has_line_with(kContent)) << file.text();
    // Outside the prefix, decoded or not: no challenge.
    const auto outside = curl({origin + "/Other%20" + c.escaped.substr(1) + "/hello.txt"});
    EXPECT_EQ(outside.status, 404) << outside.text();
    EXPECT_EQ(outside.count_headers("www-authenticate"), 0);
  }
}

TEST_F(DriveServerTest, SecretStoreFailureEndsTheStart) {
  auto broken = std::make_shared<BrokenStore>();
  auto write_fails = start("Skerry", 0, broken);
  ASSERT_FALSE(write_fails);
  EXPECT_EQ(write_fails.error().display(), "запись не удалась");
  // The server holds the same object by pointer, so the flag takes effect on the next start.
  broken->reads_fail = true;
  auto read_fails = start("Skerry", 0, broken);
  ASSERT_FALSE(read_fails);
  EXPECT_EQ(read_fails.error().display(), "хранилище недоступно");
}

TEST_F(DriveServerTest, ListensOnLoopbackOnlyOnTheChosenPort) {
  auto server = start();
  ASSERT_TRUE(server);
  const auto port = (*server)->addr.port;
  EXPECT_NE(port, 0);
  EXPECT_EQ((*server)->addr.ip, "127.0.0.1");
  EXPECT_EQ((*server)->url, fmt::format("http://127.0.0.1:{}/Skerry/", port));

  // This answer proves that the port is served, without which the refusals below would mean
  // nothing.
  EXPECT_EQ(curl({fmt::format("http://127.0.0.1:{}/Other", port)}).status, 404);
  // Another loopback address and IPv6 reach nothing.
  EXPECT_EQ(curl({fmt::format("http://127.0.0.2:{}/Other", port)}).exit, 7);
  EXPECT_EQ(curl({fmt::format("http://[::1]:{}/Other", port)}).exit, 7);

  // The same port again cannot be bound.
  auto again = start("Skerry", port);
  EXPECT_FALSE(again);
}

TEST_F(DriveServerTest, AuthenticatesBeforeTheWebdavLayer) {
  auto started = start();
  ASSERT_TRUE(started);
  const WebdavServer& server = **started;
  const std::string user = server.user + ":" + server.password;
  const std::string file = server.url + "hello.txt";

  // No challenge outside the prefix: a client must not be asked for the drive's password there.
  const auto outside = curl({fmt::format("http://127.0.0.1:{}/Other/hello.txt", server.addr.port)});
  EXPECT_EQ(outside.status, 404) << outside.text();
  EXPECT_EQ(outside.count_headers("www-authenticate"), 0);

  const auto anonymous = curl({file});
  EXPECT_EQ(anonymous.status, 401) << anonymous.text();
  // Two challenges let the client choose between Digest and Basic, which are both used below.
  EXPECT_EQ(anonymous.count_headers("www-authenticate"), 2);
  EXPECT_FALSE(anonymous.has_line_with(kContent));

  // The Digest response covers the request target with its query, so "?x=1" has to enter the
  // server's hash, though the file is found without it.
  const auto digest = curl({"--digest", "-u", user, file + "?x=1"});
  EXPECT_EQ(digest.status, 200) << digest.text();
  EXPECT_TRUE(digest.has_line_with(kContent));

  // HTTP/2 carries the target in a header field of its own. Each request on a connection of its
  // own: the challenge, then a credential made here from its nonce.
  const auto h2_challenge = curl({"--http2-prior-knowledge", file + "?y"});
  EXPECT_EQ(h2_challenge.status, 401) << h2_challenge.text();
  std::smatch nonce;
  const std::string challenge_line =
      h2_challenge.lines.size() > 1 ? h2_challenge.lines[1] : std::string();
  ASSERT_TRUE(std::regex_search(challenge_line, nonce, std::regex("nonce=\"([^\"]+)\"")))
      << h2_challenge.text();
  const std::string path = "/Skerry/hello.txt?y";
  // Digest by hand: the first hash covers user, realm and password, the second the method and
  // target. The response joins them with nonce, counter, client nonce and qop, and those values
  // must equal the ones in the header sent below, or the answer is 401.
  const std::string ha1 = md5_hex("skerry:Skerry:" + server.password);
  const std::string response = md5_hex(
      fmt::format("{}:{}:00000001:c1:auth:{}", ha1, nonce[1].str(), md5_hex("GET:" + path)));
  const auto h2 = curl({"--http2-prior-knowledge", "-H",
                        fmt::format("Authorization: Digest username=\"skerry\", realm=\"Skerry\", "
                                    "nonce=\"{}\", uri=\"{}\", qop=auth, nc=00000001, "
                                    "cnonce=\"c1\", response=\"{}\"",
                                    nonce[1].str(), path, response),
                        file + "?y"});
  EXPECT_EQ(h2.status, 200) << h2.text();
  EXPECT_TRUE(h2.has_line_with(kContent));

  const auto basic = curl({"--basic", "-u", user, file});
  EXPECT_EQ(basic.status, 200) << basic.text();
  EXPECT_TRUE(basic.has_line_with(kContent));

  const auto listing =
      curl({"--digest", "-u", user, "-X", "PROPFIND", "-H", "Depth: 1", server.url});
  EXPECT_EQ(listing.status, 207) << listing.text();
  EXPECT_TRUE(listing.has_line_with("hello.txt"));

  // The right length with the wrong value, so the refusal comes from the comparison itself.
  const auto wrong = curl({"--digest", "-u", "skerry:" + std::string(32, 'x'), file});
  EXPECT_EQ(wrong.status, 401) << wrong.text();
  EXPECT_FALSE(wrong.has_line_with(kContent));
}

TEST_F(DriveServerTest, StopEndsServing) {
  auto started = start();
  ASSERT_TRUE(started);
  WebdavServer& server = **started;
  EXPECT_FALSE(server.task.finished());
  // 401 is enough to show that the server answers before the stop.
  EXPECT_EQ(curl({server.url}).status, 401);

  EXPECT_TRUE(runtime.run(stop(server)));
  EXPECT_TRUE(server.task.finished());
  // A refused connection, not an error status: the listening socket must be closed by the time
  // stop() returns.
  EXPECT_EQ(curl({server.url}).exit, 7);
  EXPECT_TRUE(runtime.run(stop(server)));  // a second stop returns at once
}

}  // namespace
}  // namespace sk::webdav
