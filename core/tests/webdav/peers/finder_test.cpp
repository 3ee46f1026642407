/*
 * Replays the traffic macOS Finder sends to a WebDAV drive and checks what reaches the server
 * behind it. A hand-written socket connection covers the chunked upload, where the exact framing
 * matters; curl covers the other cases. These are side files that must stay local, folder
 * addresses with and without the final slash, and an empty file followed at once by its content.
 * Besides comparing bytes, the tests count the uploads the server saw, since a needless one would
 * leave the final content looking right.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "webdav/auth.h"
#include "webdav/peers/tools.h"

namespace sk::webdav::test {
namespace {

// The request pattern given to seen() to count uploads arriving at the server.
constexpr std::string_view kUploads = "POST uploads";

// One HTTP/1.1 connection written by hand, as Finder's own stack frames its uploads.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection does not throw; it leaves connected_ false, and send() then returns
    // false.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The object owns its descriptor, and a copy would close it a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes) {
    while (connected_ && !bytes.empty()) {
      // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // connection closed by the peer into an error result; otherwise SIGPIPE would end the whole
      // test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return connected_;
  }

  struct Answer {
    // Stays 0 when no complete head with a status line arrived.
    int status = 0;
    std::string head;
  };

  // The next answer's head; its body (announced by Content-Length) is read and dropped.
  Answer receive() {
    Answer answer;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return answer;
    answer.head = buffer_.substr(0, end + 4);
    // One read may bring the head, the body and more. Only the head is removed here, and the rest
    // stays in buffer_ for the steps below and the next call.
    buffer_.erase(0, end + 4);
    std::smatch m;
    static const std::regex kStatus(R"(^HTTP/1\.1 (\d{3}))");
    static const std::regex kLength(R"(\r\n[Cc]ontent-[Ll]ength:\s*(\d+))");
    if (std::regex_search(answer.head, m, kStatus)) answer.status = std::stoi(m[1]);
    // An answer without Content-Length is taken to have no body, so this reader suits only answers
    // that state their length or have none.
    std::size_t length = 0;
    if (std::regex_search(answer.head, m, kLength)) length = std::stoul(m[1]);
    // If the connection ends within the body, the caller still gets the head and status already
    // parsed.
    while (buffer_.size() < length)
      if (!fill()) return answer;
    buffer_.erase(0, length);
    return answer;
  }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero means that the peer closed the connection and a negative value is an error; callers
    // treat both as the end.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  // Bytes received but not yet consumed; they carry over from one receive() to the next.
  std::string buffer_;
};

std::string pseudo_random_bytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class FinderTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    folder_ = server_->make_folder(root_, "Отчёты");
  }

  std::string folder_url() const { return storage_url() + encode_path("Отчёты") + "/"; }
  std::string local(const std::string& name, std::string_view bytes) const {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path.string();
  }

  // A Digest answer to the drive's challenge for `method` on `uri`, as Finder computes it.
  std::string digest_header(RawConnection& conn, const std::string& method,
                            const std::string& uri) const {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(dav_->addr.port) + "\r\n";
    // Sent without credentials to draw the 401 that carries the nonce. receive() also drops the
    // answer's body, which leaves the connection ready for the real request.
    conn.send("OPTIONS " + uri + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
    const auto challenge = conn.receive();
    std::smatch m;
    // Excluding "\r" keeps the match within a single header line.
    static const std::regex kNonce(R"(Digest [^\r]*nonce="([^"]+)\")");
    if (challenge.status != 401 || !std::regex_search(challenge.head, m, kNonce)) {
      // The ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded here and the empty result tells the caller to stop.
      ADD_FAILURE() << "no Digest challenge:\n" << challenge.head;
      return {};
    }
    // The nonce is fresh, so its use count is 1, written as eight hex digits.
    const std::string nonce = m[1], nc = "00000001", cnonce = "f1nd3r";
    const std::string ha1 = md5_hex(dav_->user + ":Skerry:" + dav_->password);
    // Method and URI are part of the hash, so the header fits only a request that uses exactly
    // these two.
    const std::string ha2 = md5_hex(method + ":" + uri);
    const std::string response =
        md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Authorization: Digest username=\"" + dav_->user + "\", realm=\"Skerry\", nonce=\"" +
           nonce + "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
           "\", response=\"" + response + "\"\r\n";
  }

  std::string folder_;
};

TEST_F(FinderTest, ChunkedUploadWithoutLengthStoresEveryByte) {
  // Odd sizes, one of a single byte and one larger than the drive's own pieces.
  const std::vector<std::size_t> sizes = {1, 4093, 65537, 7, 1048583, 333331, 2, 1500007};
  std::size_t total = 0;
  for (auto s : sizes) total += s;
  // The sizes add up to 2951561 bytes.
  const std::string content = pseudo_random_bytes(total, 7);

  // A path without scheme and host, as it stands in the request line. The same string goes into
  // the digest, and the two must agree.
  const std::string uri =
      "/Skerry/" + encode_path(kPersonalTitle) + "/" + encode_path("Отчёты") + "/scan.pdf";
  RawConnection conn(dav_->addr.port);
  const std::string auth = digest_header(conn, "PUT", uri);
  ASSERT_FALSE(auth.empty());
  // No length is announced, so the drive learns where the file ends only from the chunks. Names of
  // transfer codings ignore letter case, so "Chunked" must work like "chunked".
  ASSERT_TRUE(conn.send(
      "PUT " + uri + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(dav_->addr.port) + "\r\n" +
      auth + "Content-Type: application/pdf\r\nTransfer-Encoding: Chunked\r\n\r\n"));
  std::size_t offset = 0;
  for (const auto size : sizes) {
    char line[32];
    // Chunk sizes are written in hex: 4093 goes out as "ffd" and 65537 as "10001".
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    ASSERT_TRUE(conn.send(line));
    ASSERT_TRUE(conn.send(std::string_view(content).substr(offset, size)));
    // This line end closes the chunk and is not counted in its size; if it were stored, the
    // content would grow by two bytes per chunk.
    ASSERT_TRUE(conn.send("\r\n"));
    offset += size;
  }
  // A chunk of size zero and an empty line end the body. Without them the drive would keep waiting
  // for more.
  ASSERT_TRUE(conn.send("0\r\n\r\n"));
  const auto answer = conn.receive();
  ASSERT_EQ(answer.status, 201) << answer.head;

  const std::string id = at("Отчёты/scan.pdf");
  ASSERT_FALSE(id.empty());
  const std::string stored = server_->content(id);
  EXPECT_EQ(stored.size(), content.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(stored == content) << "the stored bytes differ";
  EXPECT_EQ(seen(kUploads), 1u);
}

TEST_F(FinderTest, AppleDoubleAndDsStoreStayOnThisMachine) {
  put("keep.txt", "keep");
  server_->put_file(folder_, "report.docx", "report");
  // The snapshot comes after the seeding, and the request log is cleared after both, so that
  // whatever differs or is logged later comes from the side files.
  const auto before = server_->tree(root_);
  server_->clear_requests();

  struct Side {
    std::string name;
    std::string bytes;
  };
  const std::vector<Side> sides = {
      {"._report.docx", "\x00\x05\x16\x07 AppleDouble " + pseudo_random_bytes(4000, 1)},
      {".DS_Store", "Bud1" + pseudo_random_bytes(6000, 2)},
  };
  for (const auto& side : sides) {
    const CurlAnswer put =
        curl(Auth::basic, {"-T", local(side.name, side.bytes)}, folder_url() + side.name);
    EXPECT_TRUE(put.status == 201 || put.status == 204) << side.name << "\n" << put.said();
  }
  for (const auto& side : sides) {
    // With no options curl sends a GET, so the side files must be readable through the drive
    // although the server never gets them.
    const CurlAnswer got = curl(Auth::basic, {}, folder_url() + side.name);
    EXPECT_EQ(got.status, 200) << side.name << "\n" << got.said();
    EXPECT_TRUE(got.body == side.bytes) << side.name << ": other bytes came back";
  }
  // The listing has to merge the server's own file with the two kept locally.
  const CurlAnswer listing = curl(Auth::basic, {"-X", "PROPFIND", "-H", "Depth: 1"}, folder_url());
  ASSERT_EQ(listing.status, 207) << listing.said();
  for (const std::string name : {"report.docx", "._report.docx", ".DS_Store"})
    EXPECT_NE(listing.body.find("/" + name + "</D:href>"), std::string::npos) << name << "\n"
                                                                              << listing.body;

  EXPECT_EQ(server_->tree(root_), before);
  EXPECT_EQ(seen(kUploads), 0u);
  // Reads are allowed, since listing the folder may need them; any other method would mean that a
  // side file caused a change on the server.
  for (const auto& r : server_->requests())
    EXPECT_EQ(r.method, "GET") << r.method << " " << r.target << " reached the server";
}

TEST_F(FinderTest, DigestPassesForAFolderWithAndWithoutTheTrailingSlash) {
  server_->put_file(folder_, "plan.txt", "plan");
  std::string without = folder_url();
  // Removes just the final slash. Digest covers the URI as sent, so the drive has to accept each
  // spelling as it came.
  without.pop_back();
  for (const std::string& url : {folder_url(), without}) {
    const CurlAnswer listing = curl(Auth::digest, {"-X", "PROPFIND", "-H", "Depth: 1"}, url);
    EXPECT_EQ(listing.status, 207) << url << "\n" << listing.said();
    EXPECT_NE(listing.body.find("/plan.txt</D:href>"), std::string::npos) << listing.body;
  }
}

TEST_F(FinderTest, EmptyFileThenItsContentUploadsOnceWithTheContent) {
  const std::string content = "the saved document\n";
  const std::string url = folder_url() + "Draft.rtf";
  const CurlAnswer empty = curl(Auth::basic, {"-T", local("empty", "")}, url);
  ASSERT_EQ(empty.status, 201) << empty.said();
  const CurlAnswer full = curl(Auth::basic, {"-T", local("full", content)}, url);
  ASSERT_TRUE(full.status == 201 || full.status == 204) << full.said();

  // The empty file's own upload was due five seconds after it came; wait for its turn to end.
  const auto& inner = fs_->inner();
  // Expired entries, or none at all, mean that no empty upload is pending. The lock is needed
  // because the drive may change the map while this polls.
  const bool settled = eventually([&] {
    std::lock_guard lock(inner->empty_uploads_mu);
    return std::ranges::all_of(inner->empty_uploads,
                               [](const auto& item) { return item.second.expired(); });
  });
  ASSERT_TRUE(settled);

  // Counted only after the wait, or a late upload of the empty version would be missed. One upload
  // means that the empty version was never sent separately.
  EXPECT_EQ(seen(kUploads), 1u);
  const std::string id = at("Отчёты/Draft.rtf");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server_->content(id), content);
  const CurlAnswer back = curl(Auth::basic, {}, url);
  EXPECT_EQ(back.body, content) << back.said();
}

}  // namespace
}  // namespace sk::webdav::test
