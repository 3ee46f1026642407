// Verified downloads against the fake server: resuming a part file, starting over when the part
// cannot be continued, the server's checksums, redirects, the length check and the speed limit.

#include "transfer/download.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "integration/fixture.h"
#include "models/version.h"
#include "support/virtual_clock.h"

namespace sk::download {
namespace {

using client::test::kAlice;
using client::test::VirtualClock;
using fake::Step;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes that differ at every position, so that a piece in the wrong place shows.
std::string content_of_size(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>(x & 0xFF);
  }
  return out;
}

class DownloadTest : public client::test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    sign_in();
    root_ = server_->root_of(server_->personal_storage(kAlice));
    std::string pattern = (fs::temp_directory_path() / "sk-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = dir_ / "отчёт.bin";
    part_ = dir_ / "отчёт.bin.part";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string put(std::string_view content) { return server_->put_file(root_, "report", content); }
  Result<Downloaded> fetch(const std::string& node,
                           std::optional<std::string> version = std::nullopt) {
    return run(fetch_to_file(*client_, node, std::move(version), target_));
  }
  std::vector<fake::LoggedRequest> content_requests() const {
    return server_->requests("GET files/*/content");
  }
  std::string checksum_text(std::string_view what) const {
    return "контрольная сумма не совпала: " + std::string(what) + " файла " + target_.string();
  }
  // The entity tag the server gives the node's current content.
  std::string etag_of(const std::string& node) {
    client::DownloadOptions options;
    options.range = client::ByteSpan{0, 0};
    auto answer = run(client_->download_content(node, options));
    EXPECT_TRUE(answer && answer->etag);
    server_->clear_requests();
    return answer && answer->etag ? *answer->etag : std::string();
  }
  // A part as an earlier call leaves it: its bytes, and the tag of the answer that began it.
  void leave_part(std::string_view bytes, const std::string& etag) {
    write_file(part_, bytes);
    ASSERT_EQ(::setxattr(part_.c_str(), kTag, etag.data(), etag.size(), 0), 0)
        << std::strerror(errno);
  }
  static std::optional<std::string> tag_of(const fs::path& path) {
    std::string value(1024, '\0');
    const auto n = ::getxattr(path.c_str(), kTag, value.data(), value.size());
    if (n < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(n));
    return value;
  }
  static constexpr char kTag[] = "user.sk.etag";

  std::string root_;
  fs::path dir_, target_, part_;
};

TEST_F(DownloadTest, ContentRequestRangesAndConditions) {
  const std::string content = "0123456789abcdef";
  const std::string node = put(content);

  client::DownloadOptions options;
  options.range = client::ByteSpan{2, 5};
  auto part = run(client_->download_content(node, options));
  ASSERT_TRUE(part) << part.error().human();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->content_length, 4u);
  EXPECT_EQ(part->content_range, "bytes 2-5/16");
  EXPECT_EQ(part->sha256, crypto::sha256_hex(content));
  EXPECT_EQ(part->crc32, crypto::crc32_hex(crypto::crc32(content)));
  EXPECT_TRUE(part->accept_ranges);
  EXPECT_FALSE(part->transformed);
  ASSERT_TRUE(part->etag);
  const std::string etag = *part->etag;
  auto bytes = run(std::move(*part).read_all(1u << 20));
  ASSERT_TRUE(bytes) << bytes.error().human();
  EXPECT_EQ(*bytes, "2345");

  // The entity tag the server gave makes the next request conditional: 304 and no body.
  options.range.reset();
  options.if_none_match = etag;
  auto same = run(client_->download_content(node, options));
  ASSERT_TRUE(same) << same.error().human();
  EXPECT_EQ(same->status, 304);
  auto stream = std::move(*same).bytes_stream();
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "");

  const auto logged = content_requests();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].header("Range"), "bytes=2-5");
  EXPECT_EQ(logged[1].header("If-None-Match"), etag);

  // A refused request is the server's error.
  auto missing = run(client_->download_content("no-such-node", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::server);
  EXPECT_EQ(missing.error().status(), 404);
}

TEST_F(DownloadTest, FreshDownloadIsVerifiedAndPlaced) {
  const std::string first = content_of_size(700 * 1024);
  const std::string node = put(first);
  server_->put_version(node, "second version");
  const auto versions = run(client_->versions(node));
  ASSERT_TRUE(versions) << versions.error().human();
  std::optional<std::string> first_id;
  for (const auto& v : *versions)
    if (v.sha256 == crypto::sha256_hex(first)) first_id = v.version_id;
  ASSERT_TRUE(first_id);

  auto current = fetch(node);
  ASSERT_TRUE(current) << current.error().human();
  EXPECT_EQ(read_file(target_), "second version");
  EXPECT_EQ(current->bytes, 14u);

  auto older = fetch(node, first_id);
  ASSERT_TRUE(older) << older.error().human();
  EXPECT_EQ(read_file(target_), first);
  EXPECT_EQ(older->path, target_);
  EXPECT_EQ(older->bytes, first.size());
  EXPECT_EQ(older->resumed_from, 0u);
  EXPECT_EQ(verified_text(older->verified), "Sha256");
  EXPECT_TRUE(older->etag && older->etag->find(*first_id) != std::string::npos);
  EXPECT_FALSE(fs::exists(part_));

  const auto logged = content_requests();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].header("Range"), std::nullopt);
  EXPECT_EQ(logged[1].query, "version_id=" + *first_id);
  EXPECT_TRUE(logged[1].header("Authorization").value_or("").starts_with("Bearer "));
}

TEST_F(DownloadTest, ResumesFromPartFile) {
  const std::string content = content_of_size(900 * 1024);
  const std::string node = put(content);
  const std::size_t held = 300 * 1024 + 7;
  const std::string etag = etag_of(node);
  leave_part(content.substr(0, held), etag);

  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(read_file(target_), content);
  EXPECT_EQ(done->bytes, content.size());
  EXPECT_EQ(done->resumed_from, held);
  EXPECT_EQ(done->verified, Verified::sha256);
  EXPECT_FALSE(fs::exists(part_));
  const auto logged = content_requests();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].header("Range"), "bytes=" + std::to_string(held) + "-");
  EXPECT_EQ(logged[0].header("If-Range"), etag);
  EXPECT_EQ(logged[0].status, 206);
}

TEST_F(DownloadTest, InterruptedDownloadKeepsWhatArrivedForTheNextCall) {
  const std::string content = content_of_size(900 * 1024);
  const std::string node = put(content);
  const std::size_t cut = 2 * 1024 * 1024 / 3;
  server_->script("GET files/*/content", {Step::cut(cut)});

  auto first = fetch(node);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::network);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(read_file(part_), content.substr(0, cut));
  // The part is private, and carries the tag of its answer itself: nothing else lies beside it.
  EXPECT_EQ(fs::status(part_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto etag = tag_of(part_);
  ASSERT_TRUE(etag);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  auto second = fetch(node);
  ASSERT_TRUE(second) << second.error().human();
  EXPECT_EQ(second->resumed_from, cut);
  EXPECT_EQ(second->etag, etag);
  EXPECT_EQ(content_requests().back().header("If-Range"), etag);
  EXPECT_EQ(read_file(target_), content);
  // The finished file gets the mode of any file made here, not the part's.
  const auto plain = dir_ / "plain";
  write_file(plain, "");
  EXPECT_EQ(fs::status(target_).permissions(), fs::status(plain).permissions());
}

// The tag kept with a part must be the one of the content the server sends now; otherwise the part
// starts over, whether or not the answer carries a digest that would catch the mix.
TEST_F(DownloadTest, ResumeOnlyOfTheSameContent) {
  const std::string old_content = content_of_size(200 * 1024);
  const std::string new_content = content_of_size(250 * 1024).substr(50 * 1024);
  const std::size_t held = 70 * 1024;
  // What answers the resumed request: the server itself, or a server that ignores If-Range and
  // sends the current file's tail with its tag and no digest (a CRC-32 of the whole file at most).
  enum Answer { kServer, kTail, kTailWithCrc };
  struct Case {
    std::string label;
    bool changed;  // a new version on the server since the part began
    bool tagged;   // the part kept a tag
    Answer answer;
    std::size_t requests;  // content requests of the call
    bool resumed;
    Verified verified;
  };
  const std::vector<Case> cases = {
      {"changed, If-Range honoured", true, true, kServer, 1, false, Verified::sha256},
      {"changed, If-Range ignored", true, true, kTail, 2, false, Verified::sha256},
      {"same, no digest", false, true, kTail, 1, true, Verified::not_verified},
      // The kept part counts in the CRC-32 as it does in the SHA-256.
      {"same, CRC-32 only", false, true, kTailWithCrc, 1, true, Verified::crc32},
      // Nothing vouches for a part without a tag (an older client's, or one on a file system
      // without extended attributes): no range is asked for.
      {"no tag", false, false, kServer, 1, false, Verified::sha256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string node = put(old_content);
    const std::string tag = etag_of(node);
    if (c.changed) server_->put_version(node, new_content);
    const std::string& now = c.changed ? new_content : old_content;
    const std::string now_tag = etag_of(node);
    fs::remove(target_);
    if (c.tagged)
      leave_part(old_content.substr(0, held), tag);
    else
      write_file(part_, old_content.substr(0, held));
    if (c.answer != kServer) {
      Step tail = Step::raw(206, now.substr(held), "application/octet-stream")
                      .with_header("Content-Range", "bytes " + std::to_string(held) + "-" +
                                                        std::to_string(now.size() - 1) + "/" +
                                                        std::to_string(now.size()))
                      .with_header("ETag", now_tag);
      if (c.answer == kTailWithCrc)
        tail.with_header("x-sk-crc32", crypto::crc32_hex(crypto::crc32(now)));
      server_->script("GET files/*/content", {tail});
    }

    auto done = fetch(node);
    ASSERT_TRUE(done) << done.error().human();
    EXPECT_TRUE(read_file(target_) == now);
    EXPECT_EQ(done->resumed_from, c.resumed ? held : 0u);
    EXPECT_EQ(done->verified, c.verified);
    const auto logged = content_requests();
    ASSERT_EQ(logged.size(), c.requests);
    const std::string range = "bytes=" + std::to_string(held) + "-";
    EXPECT_EQ(logged[0].header("Range"), c.tagged ? std::optional(range) : std::nullopt);
    EXPECT_EQ(logged[0].header("If-Range"), c.tagged ? std::optional(tag) : std::nullopt);
    if (c.requests == 2) {
      EXPECT_EQ(logged[1].header("Range"), std::nullopt);
    }
  }
}

// An answer without an entity tag leaves nothing to resume against: the next call starts over.
TEST_F(DownloadTest, PartOfAnAnswerWithoutTagIsNotResumed) {
  const std::string content = content_of_size(300 * 1024);
  const std::string node = put(content);
  Step untagged = Step::raw(200, content, "application/octet-stream");
  untagged.cut_after = 100 * 1024;
  server_->script("GET files/*/content", {untagged});
  ASSERT_FALSE(fetch(node));
  ASSERT_TRUE(fs::exists(part_));
  EXPECT_EQ(tag_of(part_), std::nullopt);

  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(done->resumed_from, 0u);
  EXPECT_TRUE(read_file(target_) == content);
  EXPECT_EQ(content_requests().back().header("Range"), std::nullopt);
}

// Two calls for one target at once never write into one part: the second fails at once and says
// why, and the target is one whole file.
TEST_F(DownloadTest, TwoCallsForOneTargetNeverShareAPart) {
  const std::string a = content_of_size(3 * 1024 * 1024);
  const std::string b = content_of_size(3 * 1024 * 1024 + 1).substr(1);
  const std::string node_a = put(a);
  const std::string node_b = server_->put_file(root_, "other", b);
  // Both answers wait a little, so that the calls overlap whatever the order they start in.
  server_->script("GET files/*/content", {Step::delayed(std::chrono::milliseconds(300)),
                                          Step::delayed(std::chrono::milliseconds(300))});
  std::optional<Result<Downloaded>> got_a, got_b;
  auto first = runtime_.start(
      client::test::Runtime::keep(fetch_to_file(*client_, node_a, std::nullopt, target_), got_a));
  auto second = runtime_.start(
      client::test::Runtime::keep(fetch_to_file(*client_, node_b, std::nullopt, target_), got_b));
  first.get();
  second.get();
  server_->clear_scripts();

  ASSERT_TRUE(*got_a || *got_b);
  const std::string busy = "ввод-вывод: файл " + target_.string() + " уже скачивается";
  for (const auto* got : {&*got_a, &*got_b})
    if (!*got) {
      EXPECT_EQ(got->error().display(), busy);
    }
  // Exactly one of them, and the one that succeeded when the other did not.
  const std::string placed = read_file(target_);
  EXPECT_TRUE(placed == (*got_a ? a : b) || (*got_b && placed == b));
  EXPECT_FALSE(fs::exists(part_));

  // Once the first is done, the target is free again.
  auto again = fetch(node_b);
  ASSERT_TRUE(again) << again.error().human();
  EXPECT_TRUE(read_file(target_) == b);
}

TEST_F(DownloadTest, NoLimitsMeansUnlimited) {
  const std::string content = content_of_size(300 * 1024);
  const std::string node = put(content);
  client_->set_limits(nullptr);
  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_TRUE(read_file(target_) == content);
}

TEST_F(DownloadTest, ServerIgnoringTheRangeRewritesThePart) {
  const std::string content = content_of_size(64 * 1024);
  const std::string node = put(content);
  leave_part(std::string(1000, 'j'), etag_of(node));
  server_->script("GET files/*/content", {Step::raw(200, content, "application/octet-stream")});

  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(read_file(target_), content);
  EXPECT_EQ(done->resumed_from, 0u);
  EXPECT_EQ(done->bytes, content.size());
  EXPECT_EQ(done->verified, Verified::not_verified);
}

// A part that cannot be continued is dropped and the whole file fetched again without a range.
TEST_F(DownloadTest, PartThatCannotContinueIsDroppedAndFetchedWhole) {
  const std::string content = content_of_size(200 * 1024);
  const std::string node = put(content);
  const std::string etag = etag_of(node);
  const std::size_t held = 1000;
  const std::string range = "bytes=" + std::to_string(held) + "-";
  const std::string tail_range =
      "bytes 1000-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size());
  // Answers of the same content (its tag) that still cannot continue the part.
  const auto answer = [&](std::string body) {
    return Step::raw(206, std::move(body), "application/octet-stream").with_header("ETag", etag);
  };
  struct Case {
    std::string label;
    std::string part;  // what the earlier attempt left
    std::optional<Step> first_answer;
    std::string first_range;  // the Range of the first request
  };
  const std::vector<Case> cases = {
      // The part is as long as the file: the server's own 416 with its error record.
      {"416 with an error record", std::string(content.size(), 'j'), std::nullopt,
       "bytes=" + std::to_string(content.size()) + "-"},
      {"416 without a body", std::string(held, 'j'), Step::raw(416, "", "text/plain"), range},
      {"206 from another offset", std::string(held, 'j'),
       answer(content.substr(0, held))
           .with_header("Content-Range", "bytes 0-999/" + std::to_string(content.size())),
       range},
      {"206 without Content-Range", std::string(held, 'j'), answer(content.substr(held)), range},
      {"206 of transformed content", std::string(held, 'j'),
       answer(content.substr(held))
           .with_header("Content-Range", tail_range)
           .with_header("x-sk-transformed", "preview"),
       range},
      // Whatever the server made of If-Range, another entity's bytes do not continue the part,
      // even when no digest would catch the mix.
      {"206 of another entity", std::string(held, 'j'),
       Step::raw(206, content.substr(held), "application/octet-stream")
           .with_header("Content-Range", tail_range)
           .with_header("ETag", "\"other\""),
       range},
      {"206 without an entity tag", std::string(held, 'j'),
       Step::raw(206, content.substr(held), "application/octet-stream")
           .with_header("Content-Range", tail_range),
       range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(target_);
    server_->clear_requests();
    leave_part(c.part, etag);
    if (c.first_answer) server_->script("GET files/*/content", {*c.first_answer});

    auto done = fetch(node);
    ASSERT_TRUE(done) << done.error().human();
    EXPECT_EQ(read_file(target_), content);
    EXPECT_EQ(done->resumed_from, 0u);
    EXPECT_EQ(done->bytes, content.size());
    EXPECT_EQ(done->verified, Verified::sha256);
    const auto logged = content_requests();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].header("Range"), c.first_range);
    EXPECT_EQ(logged[0].header("If-Range"), etag);
    EXPECT_EQ(logged[1].header("Range"), std::nullopt);
    EXPECT_EQ(logged[1].header("If-Range"), std::nullopt);
    EXPECT_EQ(logged[1].status, 200);
  }
}

TEST_F(DownloadTest, Sha256MismatchLeavesNothingInPlace) {
  const std::string content = content_of_size(100 * 1024);
  const std::string node = put(content);
  leave_part(content.substr(0, 5000), etag_of(node));
  server_->script("GET files/*/content", {Step::bad_checksum()});

  auto done = fetch(node);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::checksum);
  EXPECT_EQ(done.error().human(), checksum_text("SHA-256"));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(part_));
}

// SHA-256 wins over CRC-32; the CRC header is read leniently as to its form, strictly as to its
// value; a header with bytes outside visible ASCII counts as absent.
TEST_F(DownloadTest, ChecksumHeaders) {
  const std::string body = "содержимое для проверки";
  const std::string crc = crypto::crc32_hex(crypto::crc32(body));
  std::string upper = crc;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string sha_upper = crypto::sha256_hex(body);
  for (char& ch : sha_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string wrong_crc = crc == "00000001" ? "00000002" : "00000001";

  enum Outcome { kSha, kCrc, kNone, kNotHex, kMismatch };
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {{{"x-sk-crc32", crc}}, kCrc},
      {{{"x-sk-crc32", "0x" + crc}}, kCrc},
      {{{"x-sk-crc32", "0x0x0x" + upper}}, kCrc},
      {{{"x-sk-crc32", "0000" + crc}}, kCrc},
      {{{"x-sk-crc32", "+" + crc}}, kCrc},
      {{{"x-sk-crc32", "1" + crc}}, kNotHex},
      {{{"x-sk-crc32", ""}}, kNotHex},
      {{{"x-sk-crc32", "+"}}, kNotHex},
      {{{"x-sk-crc32", "-" + crc}}, kNotHex},
      {{{"x-sk-crc32", "0x"}}, kNotHex},
      {{{"x-sk-crc32", crc + "g"}}, kNotHex},
      {{{"x-sk-crc32", "\xc3\xa9" + crc}}, kNone},
      {{{"x-sk-crc32", wrong_crc}}, kMismatch},
      {{{"x-sk-sha256", sha_upper}, {"x-sk-crc32", wrong_crc}}, kSha},
      {{{"x-sk-sha256", sha_upper}, {"x-sk-crc32", "not hex"}}, kSha},
  };
  const std::string node = put(body);
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.headers) trace += name + ": [" + value + "] ";
    SCOPED_TRACE(trace);
    fs::remove(target_);
    fs::remove(part_);
    Step answer = Step::raw(200, body, "application/octet-stream");
    for (const auto& [name, value] : c.headers) answer.with_header(name, value);
    server_->script("GET files/*/content", {answer});

    auto done = fetch(node);
    switch (c.outcome) {
      case kSha:
      case kCrc:
      case kNone:
        ASSERT_TRUE(done) << done.error().human();
        EXPECT_EQ(verified_text(done->verified), c.outcome == kSha   ? "Sha256"
                                                 : c.outcome == kCrc ? "Crc32"
                                                                     : "NotVerified");
        EXPECT_EQ(read_file(target_), body);
        break;
      case kNotHex:
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().human(), "ответ сервера не соответствует контракту: CRC32 не hex: " +
                                            c.headers.back().second);
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_EQ(read_file(part_), body);  // kept for the next attempt
        break;
      case kMismatch:
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().human(), checksum_text("CRC32"));
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_FALSE(fs::exists(part_));
        break;
    }
  }
}

TEST_F(DownloadTest, TransformedContentIsPlacedUnverified) {
  const std::string node = put("оригинал");
  server_->set_transformed(node, "преобразованный текст", "pdf-preview");
  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(done->verified, Verified::not_verified);
  EXPECT_EQ(done->transformed, "pdf-preview");
  EXPECT_EQ(read_file(target_), "преобразованный текст");
}

TEST_F(DownloadTest, LengthMismatchDropsThePart) {
  const std::string body = "короткое тело";
  const std::string node = put(body);
  // A length announced beside a chunked body: the body ends early without a transfer error, as
  // when a faulty proxy passes the origin's length on.
  server_->script("GET files/*/content", {Step::raw(200, body, "application/octet-stream")
                                              .with_header("Content-Length", "100")
                                              .in_chunks()});
  auto done = fetch(node);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::network);
  EXPECT_EQ(done.error().human(), "сеть: получено " + std::to_string(body.size()) +
                                      " байт из 100: соединение прервалось");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(part_));

  // Without an announced length there is nothing to compare.
  server_->script("GET files/*/content",
                  {Step::raw(200, body, "application/octet-stream").in_chunks()});
  done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(read_file(target_), body);
}

TEST_F(DownloadTest, SameOriginRedirectIsFollowedOnceWithoutToken) {
  ASSERT_TRUE(run(client_->set_device_id("dev-1")));
  const std::string content = content_of_size(50 * 1024);
  const std::string node = put(content);
  const std::string etag = etag_of(node);
  leave_part(content.substr(0, 123), etag);
  server_->set_download_redirect(fake::DownloadRedirect::same_origin);

  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  EXPECT_EQ(read_file(target_), content);
  EXPECT_EQ(done->resumed_from, 123u);
  EXPECT_EQ(done->verified, Verified::sha256);
  const auto asked = content_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].status, 302);
  EXPECT_EQ(asked[0].header("x-sk-device"), "dev-1");
  const auto followed = server_->requests("GET /blobs/*");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(followed[0].header("x-sk-device"), std::nullopt);
  EXPECT_EQ(followed[0].header("Range"), "bytes=123-");
  EXPECT_EQ(followed[0].header("If-Range"), etag);

  // A second redirect is an answer the followed request does not accept.
  fs::remove(target_);
  server_->script("GET /blobs/*", {Step::raw(302, "").with_header("Location", "/blobs/again")});
  done = fetch(node);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().human(),
            "ответ сервера не соответствует контракту: HTTP 302, тело не по контракту: ");
  EXPECT_EQ(server_->requests("GET /blobs/*").size(), 2u);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(DownloadTest, RefusedRedirectsWriteNothing) {
  const std::string node = put("данные");
  server_->set_download_redirect(fake::DownloadRedirect::other_origin);
  auto done = fetch(node);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ErrorKind::contract);
  EXPECT_EQ(done.error().text(),
            "сервер переадресовал скачивание на другой адрес (files.example.invalid), переход "
            "запрещён");
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_TRUE(server_->requests("GET /blobs/*").empty());
  server_->set_download_redirect(fake::DownloadRedirect::none);

  struct Case {
    Step answer;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Step::raw(302, ""), "переадресация без Location"},
      {Step::raw(307, "").with_header("Location", "/blobs/\xd0\x96"), "переадресация без Location"},
      {Step::raw(303, "").with_header("Location", "https://[::1/x"), "переадресация: "},
      {Step::raw(302, "").with_header("Location", "http://" + server_->url().substr(8) + "/x"),
       "сервер переадресовал скачивание на другой адрес (127.0.0.1), переход запрещён"},
  };
  for (const auto& c : cases) {
    server_->script("GET files/*/content", {c.answer});
    done = fetch(node);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), ErrorKind::contract);
    EXPECT_TRUE(done.error().text().starts_with(c.text)) << done.error().text();
    EXPECT_FALSE(fs::exists(part_));
  }
}

TEST_F(DownloadTest, RelativeLocationIsReadAgainstTheApiRoot) {
  const std::string node = put("данные");
  server_->script("GET files/*/content",
                  {Step::raw(302, "").with_header("Location", "blobs/elsewhere")});
  auto done = fetch(node);
  ASSERT_FALSE(done);
  const auto all = server_->requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().path, "/api/client/v1/blobs/elsewhere");
  EXPECT_EQ(all.back().header("Authorization"), std::nullopt);
}

TEST_F(DownloadTest, SpeedLimitHolds) {
  const std::string content = content_of_size(1024 * 1024);
  const std::string node = put(content);
  auto clock = std::make_shared<VirtualClock>();
  auto limits = std::make_shared<ratelimit::RateLimits>(clock);
  limits->down.set(ratelimit::kbs_to_bytes(256));
  client_->set_limits(limits);

  const auto start = clock->now();
  auto done = fetch(node);
  ASSERT_TRUE(done) << done.error().human();
  const std::chrono::duration<double> took = clock->now() - start;
  // 1 MiB at 256 KiB/s.
  EXPECT_NEAR(took.count(), 4.0, 0.4);
  EXPECT_EQ(read_file(target_), content);
}

// The part reaches stable storage before the rename, the folder's entry after it.
TEST_F(DownloadTest, PlacingSyncsFileThenFolder) {
  write_file(part_, "new");
  write_file(target_, "old");
  struct Seen {
    std::string path;
    bool part_there;
    std::string target_content;
  };
  std::vector<Seen> seen;
  const files::SyncCall record = [&](int fd) {
    std::string link(4096, '\0');
    const auto n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.data(), link.size());
    link.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    seen.push_back({link, fs::exists(part_), read_file(target_)});
    return ::fsync(fd);
  };
  ASSERT_TRUE(files::place(part_, target_, record));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(fs::path(seen[0].path), fs::canonical(dir_) / part_.filename());
  EXPECT_TRUE(seen[0].part_there);
  EXPECT_EQ(seen[0].target_content, "old");
  EXPECT_EQ(fs::path(seen[1].path), fs::canonical(dir_));
  EXPECT_FALSE(seen[1].part_there);
  EXPECT_EQ(seen[1].target_content, "new");

  // A failed sync stops before the rename.
  write_file(part_, "newer");
  const files::SyncCall failing = [](int) {
    errno = EIO;
    return -1;
  };
  const auto failed = files::place(part_, target_, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::io);
  EXPECT_EQ(read_file(target_), "new");
  EXPECT_TRUE(fs::exists(part_));
}

// A first look taken apart from the download: the target it finds decides whether anything is
// fetched at all, a part it finds is held (a call for the same target meanwhile is refused) and
// then continued, and the caller's step after placing sees the placed file through its descriptor;
// that step's failure fails the call but leaves the file in place, with the mode the caller gave.
TEST_F(DownloadTest, FirstLookAndPlacingOfTheCaller) {
  const std::string content = content_of_size(300 * 1024);
  const std::string node = put(content);

  struct NoTarget {
    const char* name;
    Result<std::optional<fs::path>> found;
  };
  const std::vector<NoTarget> none = {
      {"none found", std::optional<fs::path>()},
      {"finding failed", unexpected(Error::message("занято"))},
  };
  for (const auto& c : none) {
    auto looked = first_look([&] { return c.found; });
    EXPECT_EQ(bool(looked), bool(c.found)) << c.name;
    if (looked) {
      EXPECT_FALSE(*looked) << c.name;
    } else {
      EXPECT_EQ(looked.error().display(), c.found.error().display()) << c.name;
    }
    EXPECT_TRUE(fs::is_empty(dir_)) << c.name;
  }

  // An earlier attempt left a part: the look holds it until the download takes it over.
  server_->script("GET files/*/content", {Step::cut(100 * 1024)});
  ASSERT_FALSE(fetch(node));
  ASSERT_TRUE(fs::exists(part_));
  const auto to_target = [&]() -> Result<std::optional<fs::path>> {
    return std::optional(target_);
  };
  auto held = first_look(to_target);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->target(), target_);
  auto refused = fetch(node);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "ввод-вывод: файл " + target_.string() + " уже скачивается");
  Placing continued;
  continued.mode = 0640;
  auto resumed = run(fetch_looked(*client_, node, std::nullopt, std::move(**held), continued));
  ASSERT_TRUE(resumed) << resumed.error().human();
  EXPECT_EQ(resumed->resumed_from, 100u * 1024);
  EXPECT_TRUE(read_file(target_) == content);
  EXPECT_EQ(fs::status(target_).permissions(), fs::perms(0640));

  for (const bool fail : {false, true}) {
    fs::remove(target_);
    auto looked = first_look(to_target);
    ASSERT_TRUE(looked && *looked);
    Placing placing;
    std::optional<std::uint64_t> seen_size;
    bool target_there = false;
    placing.placed = [&](int fd) -> Result<Ok> {
      struct stat st {};
      if (::fstat(fd, &st) == 0) seen_size = static_cast<std::uint64_t>(st.st_size);
      struct stat named {};
      target_there =
          ::stat(target_.c_str(), &named) == 0 && named.st_ino == st.st_ino && !fs::exists(part_);
      if (fail) return unexpected(Error::message("запись не удалась"));
      return Ok{};
    };
    auto got = run(fetch_looked(*client_, node, std::nullopt, std::move(**looked), placing));
    EXPECT_EQ(seen_size, content.size()) << fail;
    EXPECT_TRUE(target_there) << fail;
    if (fail) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), Error::message("запись не удалась").display());
    } else {
      ASSERT_TRUE(got) << got.error().human();
      EXPECT_EQ(got->path, target_);
      EXPECT_EQ(got->bytes, content.size());
    }
    EXPECT_TRUE(read_file(target_) == content) << fail;
    EXPECT_FALSE(fs::exists(part_)) << fail;
  }
}

// An answer with no digest of its own is checked against the digest the caller knows: a page
// answered in the file's place is refused and nothing is placed; an answer's own digest still
// decides when it brings one.
TEST_F(DownloadTest, KnownDigestChecksAnAnswerWithoutOne) {
  const std::string content = content_of_size(70 * 1024);
  const std::string node = put(content);
  const std::string page = "<html><body>Вход в сеть</body></html>";
  struct Case {
    const char* what;
    std::optional<Step> answer;  // none: the server's own answer, with its digest
    std::string known;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"plain answer, right digest", Step::raw(200, content, "application/octet-stream"),
       crypto::sha256_hex(content), true},
      {"a page instead of the file", Step::raw(200, page), crypto::sha256_hex(content), false},
      {"own digest wins", std::nullopt, crypto::sha256_hex("something else"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target_);
    if (c.answer) server_->script("GET files/*/content", {*c.answer});
    auto looked =
        first_look([&]() -> Result<std::optional<fs::path>> { return std::optional(target_); });
    ASSERT_TRUE(looked && *looked);
    Placing placing;
    placing.known_sha256 = c.known;
    auto got = run(fetch_looked(*client_, node, std::nullopt, std::move(**looked), placing));
    server_->clear_scripts();
    EXPECT_EQ(bool(got), c.placed);
    if (got) {
      EXPECT_EQ(got->verified, Verified::sha256);
      EXPECT_TRUE(read_file(target_) == content);
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::checksum);
      EXPECT_FALSE(fs::exists(target_));
    }
    EXPECT_FALSE(fs::exists(part_));
  }
}

TEST(PartPath, BesideTheTargetUnderItsName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/отчёт.pdf", "/data/отчёт.pdf.part"},
      {"report", "report.part"},
      {"/data/dir/", "/data/dir.part"},
      {"/data/..", "/data/.part"},
      {"/", "/.part"},
      {"/data/a\xff.txt", "/data/a\xef\xbf\xbd.txt.part"},
  };
  for (const auto& [target, part] : cases) EXPECT_EQ(part_path(target).native(), part) << target;
}

// A name with no room for ".part" gets a part name that fits, apart from every other such name
// that begins the same way, and still reads as a part.
TEST(PartPath, NamesNearTheLimitGetShortPartNamesOfTheirOwn) {
  std::string stem;
  for (int i = 0; i < 124; ++i) stem += "д";
  std::set<std::string> parts;
  for (const char* tail : {"x.txt", "y.txt", "xy"}) {
    const std::string name = stem + tail;
    const auto part = part_path("/data/" + name);
    SCOPED_TRACE(name);
    EXPECT_EQ(part.parent_path(), "/data");
    const std::string file = part.filename().native();
    EXPECT_LE(file.size(), 255u);
    EXPECT_TRUE(utf8::valid(file)) << file;
    EXPECT_TRUE(is_part_name(file)) << file;
    EXPECT_TRUE(file.starts_with(stem.substr(0, 100))) << file;
    EXPECT_EQ(part, part_path("/data/" + name));
    parts.insert(file);
  }
  EXPECT_EQ(parts.size(), 3u);
}

}  // namespace
}  // namespace sk::download
