/*
 * Sends whole WebDAV requests through a DavHandler that sits on an in-memory file system and
 * checks both the answer and what the handler did to that file system. A test describes a request
 * as a Req; the fixture turns it into an http::Request, runs the handler to completion and
 * flattens the response, streamed or not, into an Answer of plain values. The fixture keeps the
 * file system in reach, so tests also read its stored data and its records of calls, opens, reads
 * and writes. Steps inside one test share that state, so many expectations depend on the requests
 * before them.
 */
#include "webdav/dav/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "support/runtime.h"
#include "webdav/dav/xml.h"
#include "webdav/dav_mem_fs.h"

namespace sk::webdav::dav {
namespace {

using memfs::MemFs;
using testing::HasSubstr;
using testing::Not;

// A request body in the pieces given, optionally breaking off after them.
class Pieces final : public http::BodyStream {
 public:
  // An empty string among the pieces would look like the end of the body, because next() marks the
  // end with one.
  Pieces(std::vector<std::string> pieces, bool broken)
      : pieces_(std::move(pieces)), broken_(broken) {}
  // Hands out a copy of one piece per call. After the last, it gives the error or an empty string,
  // and gives the same again if called once more. With {"new ", "cont"} and broken set, the third
  // call is the first to fail.
  Task<Result<std::string>> next() override {
    if (at_ < pieces_.size()) co_return pieces_[at_++];
    if (broken_) co_return unexpected(Error::network("connection reset"));
    co_return std::string();
  }

 private:
  std::vector<std::string> pieces_;
  // Index of the next piece to hand out; it stops at pieces_.size(), which is what keeps the end
  // state stable.
  std::size_t at_ = 0;
  bool broken_;
};

// Tests fill this by position, as in {"PUT", path, {}, {"x"}, true, true}, so the order of the
// members is part of how it is used. The defaults let a test stop after the last member it cares
// about.
struct Req {
  std::string method;
  std::string target;
  std::vector<http::Header> headers = {};
  std::vector<std::string> body = {};
  bool chunked = false;  // no Content-Length
  // The body ends in a network error after its last piece instead of ending normally.
  bool broken = false;
};

// A response with its stream already drained, so that a test can compare strings and numbers. The
// body is whatever the response held directly, followed by the pieces of the stream if there was
// one.
struct Answer {
  std::uint16_t status = 0;
  std::vector<http::Header> headers;
  std::string body;
  std::optional<std::uint64_t> content_length;
  bool streamed = false;
  // Set when a pull from the stream returned an error; body then holds the pieces that came before
  // it.
  bool stream_failed = false;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (ascii::eq_ignore_case(k, name)) return v;
    return "<none>";
  }
};

// The same instant as kMay1Text below, once as a value for the file system and once as the HTTP
// date expected on the wire. Change both together.
const Timestamp kMay1 = *Timestamp::from_civil(2024, 5, 1, 10, 0, 0);
constexpr std::string_view kMay1Text = "Wed, 01 May 2024 10:00:00 GMT";

// GoogleTest builds a new fixture for each test, so files, recorded calls and injected errors do
// not carry over from one test to the next.
class DavHandlerTest : public testing::Test {
 protected:
  // Every test starts from the root, /docs and the 11-byte /docs/a.txt with tag e1. Expected
  // lengths, ranges, tags and node counts further down are worked out from these.
  DavHandlerTest() {
    fs->add_dir("/docs");
    fs->add_file("/docs/a.txt", "hello world", kMay1, "e1");
  }

  // Takes the request by value so that the coroutine owns it while suspended. The handler is held
  // by reference and has to outlive the run; send() ensures this by waiting for the result.
  static Task<Answer> exchange(const DavHandler& dav, http::Request request) {
    auto handling = dav.handle(std::move(request));
    http::Response r = co_await std::move(handling);
    // The flags streamed and stream_failed are left at false here. The stream is not moved out of
    // the response, since the loop below still pulls from it.
    Answer a{r.status, std::move(r.headers), std::move(r.body), r.content_length};
    if (r.stream) {
      a.streamed = true;
      for (;;) {
        auto pulling = r.stream->next();
        auto piece = co_await std::move(pulling);
        // An error ends the draining but keeps the earlier pieces, which lets a test see how much
        // arrived before the failure.
        if (!piece) {
          a.stream_failed = true;
          break;
        }
        // An empty piece is the normal end of a stream, the same convention that Pieces follows
        // for request bodies.
        if (piece->empty()) break;
        a.body += *piece;
      }
    }
    co_return a;
  }

  // Builds the request and blocks until the answer is complete, stream included. File system
  // effects can therefore be checked as soon as it returns.
  Answer send(Req req) {
    http::Request r;
    r.method = std::move(req.method);
    r.target = std::move(req.target);
    r.headers = std::move(req.headers);
    // Summed before the pieces are moved into the body below. Pieces of 4 and 4 bytes announce a
    // length of 8, and no pieces announce 0. A chunked request leaves the length unset, which is
    // not the same as 0.
    std::uint64_t size = 0;
    for (const auto& p : req.body) size += p.size();
    if (!req.chunked) r.content_length = size;
    r.body = std::make_unique<Pieces>(std::move(req.body), req.broken);
    return rt.run(exchange(dav, std::move(r)));
  }

  client::test::Runtime rt;
  // Declared before dav because members are initialised in order and dav is built from it. Sharing
  // the pointer is what lets a test inspect, or set up failures in, the very file system the
  // handler uses.
  std::shared_ptr<MemFs> fs = std::make_shared<MemFs>();
  DavHandler dav{fs, "/Skerry"};
};

// The Allow header is one string, so each method is looked for as a substring. A method the
// handler does not know, such as PATCH, gets 501 and not 405.
TEST_F(DavHandlerTest, OptionsAnnouncesClassesOneAndTwo) {
  const auto a = send({"OPTIONS", "/Skerry/"});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("DAV"), "1, 2");
  EXPECT_EQ(a.header("MS-Author-Via"), "DAV");
  for (auto method : {"PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "PUT"})
    EXPECT_THAT(a.header("Allow"), HasSubstr(method));
  EXPECT_EQ(send({"PATCH", "/Skerry/docs"}).status, 501);
}

// Targets are cut at the query, percent-decoded and normalised before lookup.
// "/Skerry/./docs//x/../a.txt" loses ".", the empty segment and the pair "x/..", which leaves
// /docs/a.txt. Broken escapes and an encoded NUL are 400. The prefix has to match as a whole
// segment, so /SkerryX is 404.
TEST_F(DavHandlerTest, RequestPathsAreDecodedAndStrippedOfThePrefix) {
  fs->add_file("/docs/Отчёт 1.txt", "x");
  const struct {
    std::string_view target;
    std::uint16_t status;
  } cases[] = {
      {"/Skerry/docs/a.txt", 200},
      {"/Skerry/docs/%61.txt?x=1", 200},
      {"/Skerry/docs/%D0%9E%D1%82%D1%87%D1%91%D1%82%201.txt", 200},
      {"/Skerry/./docs//x/../a.txt", 200},
      {"/Skerry/docs/../../../docs/a.txt", 200},  // ".." stops at the drive's root
      {"/Skerry/docs/%zz.txt", 400},
      {"/Skerry/docs/a.txt%", 400},
      {"/Skerry/docs/a%00.txt", 400},
      {"/SkerryX/docs/a.txt", 404},
      {"/Other/docs/a.txt", 404},
      {"/Skerry/docs/b.txt", 404},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send({"GET", std::string(c.target)}).status, c.status) << c.target;
}

TEST_F(DavHandlerTest, PropfindDepthZeroOfAFile) {
  const auto a = send({"PROPFIND", "/Skerry/docs/a.txt", {{"Depth", "0"}}});
  ASSERT_EQ(a.status, 207);
  EXPECT_EQ(a.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("<D:multistatus xmlns:D=\"DAV:\">"));
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Skerry/docs/a.txt</D:href>"));
  EXPECT_THAT(a.body, HasSubstr("<D:resourcetype/>"));
  EXPECT_THAT(a.body, HasSubstr("<D:getcontentlength>11</D:getcontentlength>"));
  // The quotes belong to the tag's value, so they appear in the XML as entities.
  EXPECT_THAT(a.body, HasSubstr("<D:getetag>&quot;e1&quot;</D:getetag>"));
  EXPECT_THAT(a.body, HasSubstr("<D:getlastmodified>" + std::string(kMay1Text)));
  EXPECT_THAT(a.body, HasSubstr("<D:getcontenttype>text/plain</D:getcontenttype>"));
  EXPECT_THAT(a.body, HasSubstr("<D:displayname>a.txt</D:displayname>"));
  EXPECT_THAT(a.body, HasSubstr("<D:lockdiscovery/>"));
  EXPECT_THAT(a.body, HasSubstr("<D:exclusive/>"));
  EXPECT_THAT(a.body, Not(HasSubstr("quota")));  // not part of allprop
  EXPECT_THAT(a.body, Not(HasSubstr("404")));
  EXPECT_EQ(std::count(a.body.begin(), a.body.end(), '\n'), 1);  // one response, after the head
  EXPECT_EQ(fs->calls, std::vector<std::string>{});              // no listing for Depth 0
}

TEST_F(DavHandlerTest, PropfindDepthOneListsChildrenWithEncodedHrefs) {
  fs->add_dir("/docs/Папка [2]");
  // An empty file with a default timestamp and no stored tag; this is the one whose computed tag
  // is expected to be 0-0 below.
  fs->add_file("/docs/a;b&c.txt", "", {}, std::nullopt);
  const auto a = send({"PROPFIND", "/Skerry/docs", {{"Depth", "1"}}});
  ASSERT_EQ(a.status, 207);
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Skerry/docs/</D:href>"));
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Skerry/docs/a.txt</D:href>"));
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Skerry/docs/%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0%20%5B2%5D/"
                                "</D:href>"));
  // Two escapings meet here. The semicolon is percent-encoded for the URL, while the ampersand
  // stays as it is in the URL and is then escaped for XML. The display name is not a URL, so it
  // gets the XML escaping alone.
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Skerry/docs/a%3Bb&amp;c.txt</D:href>"));
  EXPECT_THAT(a.body, HasSubstr("<D:displayname>Папка [2]</D:displayname>"));
  EXPECT_THAT(a.body, HasSubstr("<D:displayname>a;b&amp;c.txt</D:displayname>"));
  // A file without a stored tag gets the computed one.
  EXPECT_THAT(a.body, HasSubstr("<D:getetag>&quot;0-0&quot;</D:getetag>"));
  EXPECT_THAT(a.body, HasSubstr("<D:resourcetype><D:collection/></D:resourcetype>"));
  // One listing serves the whole answer. This has to be checked before the next PROPFIND, which
  // would add its own calls to the record.
  EXPECT_EQ(fs->calls, std::vector<std::string>{"read_dir /docs"});

  const auto root = send({"PROPFIND", "/Skerry", {{"Depth", "1"}}});
  EXPECT_THAT(root.body, HasSubstr("<D:href>/Skerry/</D:href>"));
  EXPECT_THAT(root.body, HasSubstr("<D:href>/Skerry/docs/</D:href>"));
  // The root has no name of its own in the file system, so the last part of the prefix is shown
  // instead.
  EXPECT_THAT(root.body, HasSubstr("<D:displayname>Skerry</D:displayname>"));

  // Depth 1 on a file is the file alone.
  const auto file = send({"PROPFIND", "/Skerry/docs/a.txt", {{"Depth", "1"}}});
  EXPECT_EQ(file.status, 207);
  EXPECT_THAT(file.body, Not(HasSubstr("/Skerry/docs/</D:href>")));
}

TEST_F(DavHandlerTest, PropfindDepthAndBodyRefusals) {
  const auto infinite = send({"PROPFIND", "/Skerry/docs", {{"Depth", "infinity"}}});
  EXPECT_EQ(infinite.status, 403);
  EXPECT_THAT(infinite.body, HasSubstr("<D:propfind-finite-depth/>"));
  EXPECT_EQ(send({"PROPFIND", "/Skerry/docs"}).status, 403);  // no Depth means infinity
  EXPECT_EQ(send({"PROPFIND", "/Skerry/docs", {{"Depth", "2"}}}).status, 400);
  EXPECT_EQ(send({"PROPFIND", "/Skerry/nothing", {{"Depth", "0"}}}).status, 404);
  // An element that is never closed is refused as malformed. The next case is well formed but its
  // root has no namespace, and it is refused as well.
  EXPECT_EQ(send({"PROPFIND", "/Skerry/docs", {{"Depth", "0"}}, {"<D:propfind xmlns:D=\"DAV:\">"}})
                .status,
            400);
  EXPECT_EQ(send({"PROPFIND", "/Skerry/docs", {{"Depth", "0"}}, {"<propfind/>"}}).status, 400);
  // Well-formed XML padded with spaces, so its size is the sole reason to refuse it. The cut at
  // 600000 further down needs kMaxXmlBody to be large enough, as substr throws when the start lies
  // past the end.
  const std::string big =
      "<D:propfind xmlns:D=\"DAV:\"><D:allprop/>" + std::string(kMaxXmlBody, ' ') + "</D:propfind>";
  EXPECT_EQ(send({"PROPFIND", "/Skerry/docs", {{"Depth", "0"}}, {big}}).status, 413);
  // The same without a length: refused once the pieces pass the limit.
  EXPECT_EQ(send({"PROPFIND",
                  "/Skerry/docs",
                  {{"Depth", "0"}},
                  {big.substr(0, 600000), big.substr(600000)},
                  true})
                .status,
            413);
}

// Mixes properties that a folder has, one that it lacks, one from a foreign namespace and one from
// no namespace, using the default namespace instead of a prefix.
TEST_F(DavHandlerTest, PropfindOfNamedPropertiesSplitsFoundFromMissing) {
  const std::string body =
      "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\" xmlns:z=\"urn:z\"><prop><getetag/>"
      "<quota-used-bytes/><quota-available-bytes/><z:color/><getcontentlength/><plain "
      "xmlns=\"\"/></prop></propfind>";
  const auto a = send({"PROPFIND", "/Skerry/docs", {{"Depth", "0"}}, {body}});
  ASSERT_EQ(a.status, 207);
  const auto missing = a.body.find("HTTP/1.1 404 Not Found");
  const auto found = a.body.find("HTTP/1.1 200 OK");
  ASSERT_NE(missing, std::string::npos);
  ASSERT_NE(found, std::string::npos);
  // Within each group the status follows its properties. Text before "200 OK" therefore holds the
  // found ones, and text after it the missing ones. This relies on the found group being written
  // first.
  const std::string ok_part = a.body.substr(0, found), missing_part = a.body.substr(found);
  EXPECT_THAT(ok_part, HasSubstr("<D:getetag>&quot;0-0&quot;</D:getetag>"));
  EXPECT_THAT(ok_part, HasSubstr("<D:quota-used-bytes>100</D:quota-used-bytes>"));
  EXPECT_THAT(ok_part, HasSubstr("<D:quota-available-bytes>900</D:quota-available-bytes>"));
  // A foreign namespace is declared again on the element itself under the prefix X; the client's
  // own prefix z is not kept.
  EXPECT_THAT(missing_part, HasSubstr("<X:color xmlns:X=\"urn:z\"/>"));
  EXPECT_THAT(missing_part, HasSubstr("<D:getcontentlength/>"));  // a folder has no length
  EXPECT_THAT(missing_part, HasSubstr("<plain xmlns=\"\"/>"));
  // Both quota properties are answered from a single quota call.
  EXPECT_EQ(fs->calls, std::vector<std::string>{"quota"});

  // Without a total, nothing is available to report.
  fs->quota_value = Quota{5, std::nullopt};
  const auto unlimited = send({"PROPFIND", "/Skerry/docs", {{"Depth", "0"}}, {body}});
  EXPECT_THAT(unlimited.body, HasSubstr("<D:quota-used-bytes>5</D:quota-used-bytes>"));
  EXPECT_THAT(unlimited.body, HasSubstr("<D:quota-available-bytes/>"));
  // The closing bracket directly after the name matches an element with a value, but not the
  // self-closing one expected just above.
  EXPECT_THAT(unlimited.body, Not(HasSubstr("<D:quota-available-bytes>")));
}

// Binds DAV: to the prefix a, so the handler has to recognise elements by namespace and not by the
// letter D.
TEST_F(DavHandlerTest, PropfindPropnameNamesWithoutValues) {
  const auto a = send({"PROPFIND",
                       "/Skerry/docs/a.txt",
                       {{"Depth", "0"}},
                       {"<a:propfind xmlns:a=\"DAV:\"><a:propname/></a:propfind>"}});
  ASSERT_EQ(a.status, 207);
  EXPECT_THAT(a.body, HasSubstr("<D:getetag/>"));
  EXPECT_THAT(a.body, HasSubstr("<D:getcontentlength/>"));
  EXPECT_THAT(a.body, HasSubstr("<D:quota-used-bytes/>"));
  EXPECT_THAT(a.body, Not(HasSubstr("e1")));
  // The quota properties are named in the answer, yet no quota was asked for, because names need
  // no values.
  EXPECT_EQ(fs->calls, std::vector<std::string>{});
}

TEST_F(DavHandlerTest, ProppatchRefusesEveryProperty) {
  const std::string body =
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop><Z:Author>x</Z:Author>"
      "</D:prop></D:set><D:remove><D:prop><D:getetag/></D:prop></D:remove></D:propertyupdate>";
  const auto a = send({"PROPPATCH", "/Skerry/docs/a.txt", {}, {body}});
  ASSERT_EQ(a.status, 207);
  EXPECT_THAT(a.body, HasSubstr("<D:href>/Skerry/docs/a.txt</D:href>"));
  // Matching one unbroken string shows that the property to set and the property to remove stand
  // together under a single 403.
  EXPECT_THAT(a.body, HasSubstr("<X:Author xmlns:X=\"urn:z\"/><D:getetag/></D:prop>"
                                "<D:status>HTTP/1.1 403 Forbidden</D:status>"));
  EXPECT_EQ(send({"PROPPATCH", "/Skerry/none", {}, {body}}).status, 404);
  EXPECT_EQ(send({"PROPPATCH", "/Skerry/docs", {}, {"<x/>"}}).status, 400);
}

TEST_F(DavHandlerTest, MkcolStatuses) {
  EXPECT_EQ(send({"MKCOL", "/Skerry/docs/new"}).status, 201);
  EXPECT_TRUE(fs->has("/docs/new") && fs->nodes.at("/docs/new").dir);
  // The collection made by the first request is what makes this one a 405; an existing file gives
  // the same. A missing parent is 409.
  EXPECT_EQ(send({"MKCOL", "/Skerry/docs/new"}).status, 405);
  EXPECT_EQ(send({"MKCOL", "/Skerry/docs/a.txt"}).status, 405);
  EXPECT_EQ(send({"MKCOL", "/Skerry/missing/new"}).status, 409);
  EXPECT_EQ(send({"MKCOL", "/Skerry/docs/b", {}, {"<x/>"}}).status, 415);
  // Without a length the handler has to read the body to learn that there is one. The last case of
  // this test is the opposite: no length and nothing in the body, which is accepted.
  EXPECT_EQ(send({"MKCOL", "/Skerry/docs/c", {}, {"<x/>"}, true}).status, 415);
  EXPECT_FALSE(fs->has("/docs/b") || fs->has("/docs/c"));
  EXPECT_EQ(send({"MKCOL", "/Skerry/docs/d", {}, {}, true}).status, 201);
}

TEST_F(DavHandlerTest, GetStreamsTheFileInPiecesOfFourMebibytes) {
  // Two full pieces of 4 MiB and a rest of 123 bytes, so both the full and the partial read are
  // exercised.
  std::string data(8 * 1024 * 1024 + 123, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4 MiB. Byte 0 is 0 and byte 4194304
  // is 156, so a piece that is repeated or out of place changes the data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  fs->add_file("/docs/big.bin", data, kMay1, "tag");
  const auto a = send({"GET", "/Skerry/docs/big.bin"});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.streamed);
  EXPECT_FALSE(a.stream_failed);
  EXPECT_EQ(a.content_length, data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(a.body == data);
  EXPECT_EQ(fs->read_sizes, (std::vector<std::size_t>{4 << 20, 4 << 20, 123}));
  EXPECT_EQ(a.header("ETag"), "\"tag\"");
  EXPECT_EQ(a.header("Last-Modified"), kMay1Text);
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("Accept-Ranges"), "bytes");

  // HEAD reports the same length and tag as GET but has no stream behind it.
  const auto head = send({"HEAD", "/Skerry/docs/big.bin"});
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.streamed);
  EXPECT_EQ(head.content_length, data.size());
  EXPECT_EQ(head.header("ETag"), "\"tag\"");

  EXPECT_EQ(send({"GET", "/Skerry/docs"}).status, 405);
  EXPECT_EQ(send({"HEAD", "/Skerry/docs/"}).status, 405);
}

TEST_F(DavHandlerTest, GetOfAFileThatEndsEarlyFailsTheStream) {
  // The file announces 11 bytes and delivers 8. Status and length have already been given by then,
  // so a failing stream is how the client learns that the content is incomplete.
  fs->short_by = 3;
  const auto a = send({"GET", "/Skerry/docs/a.txt"});
  EXPECT_EQ(a.content_length, 11u);
  EXPECT_EQ(a.body, "hello wo");
  EXPECT_TRUE(a.stream_failed);
}

// Ends past the file are clamped: 4-100 becomes 4-10, which is 7 bytes. A suffix counts from the
// end, so -3 starts at 11 - 3 = 8, and -50 starts at 0. A range that selects no byte is 416.
// Several ranges, a reversed one, another unit or a malformed one are ignored and the whole file
// is sent with 200.
TEST_F(DavHandlerTest, GetRanges) {
  // "hello world", 11 bytes.
  const struct {
    std::string_view range;
    std::uint16_t status;
    std::string_view body;
    std::string_view content_range;
  } cases[] = {
      {"bytes=0-4", 206, "hello", "bytes 0-4/11"},
      {"bytes=6-", 206, "world", "bytes 6-10/11"},
      {"bytes=-3", 206, "rld", "bytes 8-10/11"},
      {"bytes=-50", 206, "hello world", "bytes 0-10/11"},
      {"bytes=4-100", 206, "o world", "bytes 4-10/11"},
      {"Bytes=1-1", 206, "e", "bytes 1-1/11"},
      {"bytes=11-", 416, "", "bytes */11"},
      {"bytes=-0", 416, "", "bytes */11"},
      {"bytes=0-1,4-5", 200, "hello world", "<none>"},
      {"bytes=5-2", 200, "hello world", "<none>"},
      {"lines=1-2", 200, "hello world", "<none>"},
      {"bytes=x-2", 200, "hello world", "<none>"},
  };
  for (const auto& c : cases) {
    const auto a = send({"GET", "/Skerry/docs/a.txt", {{"Range", std::string(c.range)}}});
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.header("Content-Range"), c.content_range) << c.range;
    // The expected body doubles as the expected length; for a 416 the length is left unchecked.
    if (c.status != 416) {
      EXPECT_EQ(a.content_length, c.body.size()) << c.range;
    }
  }
  // A range of an empty file cannot be met.
  fs->add_file("/docs/empty", "");
  EXPECT_EQ(send({"GET", "/Skerry/docs/empty", {{"Range", "bytes=0-"}}}).status, 416);
  // If-Range: a changed file is sent whole.
  EXPECT_EQ(
      send({"GET", "/Skerry/docs/a.txt", {{"Range", "bytes=0-4"}, {"If-Range", "\"e1\""}}}).status,
      206);
  // The range is dropped here because the tag does not match, so the answer is a plain 200.
  // If-Range also accepts a date, as the next case shows.
  EXPECT_EQ(
      send({"GET", "/Skerry/docs/a.txt", {{"Range", "bytes=0-4"}, {"If-Range", "\"old\""}}}).status,
      200);
  EXPECT_EQ(send({"GET",
                  "/Skerry/docs/a.txt",
                  {{"Range", "bytes=0-4"}, {"If-Range", std::string(kMay1Text)}}})
                .status,
            206);
}

// A date equal to the file's own counts as not modified, and a date that cannot be parsed is
// ignored.
TEST_F(DavHandlerTest, GetConditions) {
  const std::string later = "Thu, 02 May 2024 10:00:00 GMT";
  const std::string earlier = "Tue, 30 Apr 2024 10:00:00 GMT";
  const struct {
    http::Header header;
    std::uint16_t status;
  } cases[] = {
      {{"If-None-Match", "\"e1\""}, 304},
      {{"If-None-Match", "\"x\", W/\"e1\""}, 304},  // weak comparison
      {{"If-None-Match", "*"}, 304},
      {{"If-None-Match", "\"x\""}, 200},
      {{"If-Match", "\"e1\""}, 200},
      {{"If-Match", "W/\"e1\""}, 412},  // strong comparison
      {{"If-Match", "\"x\""}, 412},
      {{"If-Modified-Since", std::string(kMay1Text)}, 304},
      {{"If-Modified-Since", later}, 304},
      {{"If-Modified-Since", earlier}, 200},
      {{"If-Modified-Since", "yesterday"}, 200},
      {{"If-Unmodified-Since", earlier}, 412},
      {{"If-Unmodified-Since", later}, 200},
  };
  for (const auto& c : cases) {
    // Both methods must agree on the status, but only a GET answered with 200 opens the file. Five
    // of the cases expect 200, hence the five opens counted at the end; a new case with 200
    // changes that number.
    for (const char* method : {"GET", "HEAD"}) {
      const auto a = send({method, "/Skerry/docs/a.txt", {c.header}});
      EXPECT_EQ(a.status, c.status) << method << " " << c.header.first << ": " << c.header.second;
      if (c.status == 304) {
        EXPECT_EQ(a.header("ETag"), "\"e1\"");
        EXPECT_FALSE(a.streamed);
      }
    }
  }
  // A download is not even opened for an answer without a body.
  EXPECT_EQ(std::count(fs->calls.begin(), fs->calls.end(), "open /docs/a.txt"), 5);
}

TEST_F(DavHandlerTest, PutCreatesAndReplaces) {
  const auto created = send({"PUT", "/Skerry/docs/new.txt", {}, {"abc"}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(fs->data("/docs/new.txt"), "abc");
  // An assertion, because the checks below index the first element.
  ASSERT_EQ(fs->opens.size(), 1u);
  EXPECT_TRUE(fs->opens[0].write && fs->opens[0].create && fs->opens[0].truncate);
  // A plain PUT may replace an existing file, so it does not insist on creating one. PutConditions
  // shows the request that does.
  EXPECT_FALSE(fs->opens[0].create_new);
  // The announced length is passed on when the file is opened, before any of the body has been
  // written.
  EXPECT_EQ(fs->opens[0].size, 3u);

  EXPECT_EQ(send({"PUT", "/Skerry/docs/new.txt", {}, {"de"}}).status, 204);
  EXPECT_EQ(fs->data("/docs/new.txt"), "de");
  // A PUT without a body still has to leave an empty file behind.
  EXPECT_EQ(send({"PUT", "/Skerry/docs/empty.txt"}).status, 201);
  EXPECT_EQ(fs->data("/docs/empty.txt"), "");

  EXPECT_EQ(send({"PUT", "/Skerry/docs", {}, {"x"}}).status, 405);
  EXPECT_EQ(send({"PUT", "/Skerry/missing/x.txt", {}, {"x"}}).status, 409);
}

TEST_F(DavHandlerTest, PutOfAChunkedBodyOfUnknownLengthIsStoredWhole) {
  std::vector<std::string> pieces;
  std::string whole;
  // Lengths run from 8000 to 8399, about 3.28 million bytes in total, so piece boundaries do not
  // fall on round offsets. The changing letter exposes pieces that are lost or swapped.
  for (int i = 0; i < 400; ++i) {
    pieces.push_back(std::string(8000 + i, static_cast<char>('a' + i % 26)));
    whole += pieces.back();
  }
  const auto a = send({"PUT",
                       "/Skerry/docs/finder.bin",
                       {{"Transfer-Encoding", "Chunked"},
                        {"X-Expected-Entity-Length", std::to_string(whole.size())}},
                       pieces,
                       true});
  EXPECT_EQ(a.status, 201);
  ASSERT_TRUE(fs->has("/docs/finder.bin"));
  EXPECT_TRUE(fs->data("/docs/finder.bin") == whole);
  // The request has no Content-Length, so the size given at opening comes from
  // X-Expected-Entity-Length.
  EXPECT_EQ(fs->opens.back().size, whole.size());
  // Streamed, never held whole: every write stays near a mebibyte.
  EXPECT_GT(fs->write_sizes.size(), 1u);
  // The margin of 9000 leaves room for one more piece, at most 8399 bytes, on top of a mebibyte
  // already gathered.
  for (auto size : fs->write_sizes) EXPECT_LT(size, (1u << 20) + 9000);
  EXPECT_EQ(std::count(fs->calls.begin(), fs->calls.end(), "flush /docs/finder.bin"), 1);
}

TEST_F(DavHandlerTest, PutThatFailsStoresNothing) {
  // The body breaks off: the old content stays and nothing is flushed.
  EXPECT_EQ(send({"PUT", "/Skerry/docs/a.txt", {}, {"new ", "cont"}, true, true}).status, 400);
  // A body shorter than its announced length.
  http::Request short_body;
  // Built by hand because send() announces the true sum of the pieces; here 100 bytes are promised
  // and 9 arrive.
  short_body.method = "PUT";
  short_body.target = "/Skerry/docs/a.txt";
  short_body.content_length = 100;
  short_body.body = std::make_unique<Pieces>(std::vector<std::string>{"only this"}, false);
  EXPECT_EQ(rt.run(exchange(dav, std::move(short_body))).status, 400);
  // Covers both failed uploads. The old content survives because written data replaces the file at
  // the flush, and neither request got that far.
  EXPECT_EQ(fs->data("/docs/a.txt"), "hello world");
  EXPECT_EQ(std::count_if(fs->calls.begin(), fs->calls.end(),
                          [](const std::string& c) { return c.starts_with("flush"); }),
            0);

  // A failed flush fails the request.
  fs->flush_error = FsError::insufficient_storage;
  EXPECT_EQ(send({"PUT", "/Skerry/docs/b.txt", {}, {"x"}}).status, 507);
  EXPECT_FALSE(fs->has("/docs/b.txt"));
}

TEST_F(DavHandlerTest, PutConditions) {
  EXPECT_EQ(send({"PUT", "/Skerry/docs/a.txt", {{"If-None-Match", "*"}}, {"x"}}).status, 412);
  EXPECT_EQ(send({"PUT", "/Skerry/docs/a.txt", {{"If-Match", "\"old\""}}, {"x"}}).status, 412);
  // "*" asks for any existing version, so it fails where there is no file. On an existing file,
  // If-None-Match with "*" is the one that fails.
  EXPECT_EQ(send({"PUT", "/Skerry/docs/n.txt", {{"If-Match", "*"}}, {"x"}}).status, 412);
  EXPECT_EQ(fs->data("/docs/a.txt"), "hello world");
  EXPECT_EQ(send({"PUT", "/Skerry/docs/a.txt", {{"If-Match", "\"e1\""}}, {"x"}}).status, 204);
  EXPECT_EQ(send({"PUT", "/Skerry/docs/n.txt", {{"If-None-Match", "*"}}, {"x"}}).status, 201);
  // If-None-Match: * is also carried into the open call, so the demand for a new file reaches the
  // file system and does not rest on the handler's earlier check alone.
  EXPECT_TRUE(fs->opens.back().create_new);
}

// Lock tokens all count as held, but an entity tag in the If header must be the file's: a client
// that names the version it saw never overwrites a newer one.
TEST_F(DavHandlerTest, PutHonoursTheEntityTagsOfTheIfHeader) {
  // Conditions inside one pair of parentheses must all hold, and any one list that holds is
  // enough. In (<opaquelocktoken:any> ["stale"]) the token passes but the tag does not, so the
  // answer is 412. DAV:no-lock does not hold, and Not turns that round. A weak tag is accepted
  // here, unlike in If-Match.
  const struct {
    std::string if_header;
    std::uint16_t status;
  } cases[] = {
      {"([\"e1\"])", 204},
      {"([\"stale\"])", 412},
      {"(Not [\"stale\"])", 204},
      {"(<opaquelocktoken:any>)", 204},
      {"(<opaquelocktoken:any> [\"stale\"])", 412},
      {"(<opaquelocktoken:any> [W/\"e1\"])", 204},
      {"(<DAV:no-lock>)", 412},
      {"(Not <DAV:no-lock>)", 204},
      {"([\"stale\"]) (<opaquelocktoken:any>)", 204},  // one list that holds is enough
      {"<http://127.0.0.1/Skerry/docs/a.txt> ([\"stale\"])", 412},
      {"</Skerry/docs/other.txt> ([\"stale\"])", 204},  // another resource's to judge
      {"([\"e1\"]", 412},                               // does not parse
      {"", 412},
  };
  for (const auto& c : cases) {
    // Put back before each case, because a case that answers 204 has replaced the content.
    fs->add_file("/docs/a.txt", "hello world", {}, "e1");
    EXPECT_EQ(send({"PUT", "/Skerry/docs/a.txt", {{"If", c.if_header}}, {"new"}}).status, c.status)
        << c.if_header;
    EXPECT_EQ(fs->data("/docs/a.txt"), c.status == 204 ? "new" : "hello world") << c.if_header;
  }
  EXPECT_EQ(send({"DELETE", "/Skerry/docs/a.txt", {{"If", "([\"stale\"])"}}}).status, 412);
  EXPECT_TRUE(fs->has("/docs/a.txt"));
}

TEST_F(DavHandlerTest, Delete) {
  fs->add_file("/docs/sub/x", "");
  EXPECT_EQ(send({"DELETE", "/Skerry/docs/a.txt"}).status, 204);
  EXPECT_FALSE(fs->has("/docs/a.txt"));
  EXPECT_EQ(send({"DELETE", "/Skerry/docs/a.txt"}).status, 404);
  // The failed condition has to leave the folder in place; the request after it removes /docs with
  // everything below.
  EXPECT_EQ(send({"DELETE", "/Skerry/docs/sub", {{"If-Match", "\"nope\""}}}).status, 412);
  EXPECT_EQ(send({"DELETE", "/Skerry/docs/"}).status, 204);
  EXPECT_FALSE(fs->has("/docs/sub/x"));
}

TEST_F(DavHandlerTest, DestinationForms) {
  const struct {
    std::string destination;
    std::uint16_t status;
    std::string_view landed;  // where the copy is, when made
  } cases[] = {
      {"http://127.0.0.1:8080/Skerry/docs/b1.txt", 201, "/docs/b1.txt"},
      {"HTTP://127.0.0.1:8080/Skerry/docs/%D0%B1.txt", 201, "/docs/б.txt"},
      {"/Skerry/docs/b3.txt", 201, "/docs/b3.txt"},
      {"/Skerry/docs/./x/../b4.txt?q", 201, "/docs/b4.txt"},
      {"http://127.0.0.1:9090/Skerry/docs/b5.txt", 502, ""},
      {"http://example.com:8080/Skerry/docs/b6.txt", 502, ""},
      {"http://127.0.0.1:8080/Other/b7.txt", 403, ""},
      {"/Skerry/docs/%G1.txt", 400, ""},
      {"ftp://127.0.0.1:8080/Skerry/docs/b8.txt", 400, ""},
      {"", 400, ""},
  };
  for (const auto& c : cases) {
    // The host and port of an absolute Destination are compared with this header. Another port or
    // another host means another server, which is 502.
    std::vector<http::Header> headers{{"Host", "127.0.0.1:8080"}};
    // The empty entry in the table stands for a request without any Destination header.
    if (!c.destination.empty()) headers.emplace_back("Destination", c.destination);
    EXPECT_EQ(send({"COPY", "/Skerry/docs/a.txt", headers}).status, c.status) << c.destination;
    if (!c.landed.empty()) {
      EXPECT_TRUE(fs->has(std::string(c.landed))) << c.destination;
    }
  }
  // Counting the nodes also catches a refused copy that left something behind under an unexpected
  // name.
  EXPECT_EQ(fs->nodes.size(), 7u);  // root, docs, a.txt and the four copies
}

TEST_F(DavHandlerTest, CopyAndMoveOverwriteAndConflicts) {
  fs->add_file("/docs/b.txt", "old b");
  // Takes the extra headers by value so that it can add the Destination to its own copy. Both
  // paths are given without the prefix.
  auto move = [&](std::string from, std::string to, std::vector<http::Header> extra = {}) {
    extra.emplace_back("Destination", "/Skerry" + to);
    return send({"MOVE", "/Skerry" + from, extra}).status;
  };
  EXPECT_EQ(move("/docs/a.txt", "/docs/b.txt", {{"Overwrite", "F"}}), 412);
  EXPECT_EQ(fs->data("/docs/b.txt"), "old b");
  EXPECT_EQ(move("/docs/a.txt", "/docs/b.txt", {{"Overwrite", "X"}}), 400);
  // From here on each move starts where the last one ended: a.txt becomes b.txt, then c.txt. The
  // later refusals need c.txt to be still there.
  EXPECT_EQ(move("/docs/a.txt", "/docs/b.txt"), 204);
  EXPECT_EQ(fs->data("/docs/b.txt"), "hello world");
  EXPECT_FALSE(fs->has("/docs/a.txt"));
  EXPECT_EQ(move("/docs/b.txt", "/docs/c.txt", {{"Overwrite", "F"}}), 201);
  EXPECT_EQ(move("/docs/c.txt", "/nowhere/c.txt"), 409);
  // The target lies below the source itself, which is refused with 403 even though the source is a
  // file.
  EXPECT_EQ(move("/docs/c.txt", "/docs/c.txt/d"), 403);
  EXPECT_EQ(move("/docs/gone.txt", "/docs/x.txt"), 404);

  // Onto itself, also spelled in another Unicode form of the same name: refused before the
  // destination is removed, so nothing is lost.
  fs->add_file("/docs/caf\xC3\xA9", "coffee");  // NFC
  EXPECT_EQ(move("/docs/caf\xC3\xA9", "/docs/caf\xC3\xA9"), 403);
  // The two spellings differ in their bytes, C3 A9 against 65 CC 81, so comparing the path strings
  // would not notice that they name the same file.
  EXPECT_EQ(move("/docs/caf\xC3\xA9", "/docs/cafe\xCC\x81"), 403);  // NFD
  EXPECT_EQ(fs->data("/docs/caf\xC3\xA9"), "coffee");
  // A folder into itself.
  EXPECT_EQ(move("/docs", "/docs/inner"), 403);
  // A folder moves as a whole or not at all, so a Depth of 0 is refused.
  EXPECT_EQ(send({"MOVE", "/Skerry/docs", {{"Destination", "/Skerry/d2"}, {"Depth", "0"}}}).status,
            400);
}

TEST_F(DavHandlerTest, MoveOfAFolderIsOneRename) {
  fs->add_file("/docs/sub/deep.txt", "d");
  // Emptied so that the comparison below covers exactly what the MOVE did.
  fs->calls.clear();
  EXPECT_EQ(send({"MOVE", "/Skerry/docs/", {{"Destination", "/Skerry/moved/"}}}).status, 201);
  // The members are not moved one by one, and the trailing slashes of both paths are gone by the
  // time the file system is called.
  EXPECT_EQ(fs->calls, std::vector<std::string>{"rename /docs /moved"});
  EXPECT_EQ(fs->data("/moved/sub/deep.txt"), "d");
}

TEST_F(DavHandlerTest, CopyOfAFolderFollowsDepth) {
  fs->add_dir("/docs/sub");
  fs->add_file("/docs/sub/deep.txt", "d");
  fs->add_dir("/dest");
  fs->add_file("/dest/old.txt", "stale");
  EXPECT_EQ(send({"COPY", "/Skerry/docs", {{"Destination", "/Skerry/full"}}}).status, 201);
  EXPECT_EQ(fs->data("/full/a.txt"), "hello world");
  EXPECT_EQ(fs->data("/full/sub/deep.txt"), "d");
  EXPECT_TRUE(fs->has("/docs/sub/deep.txt"));

  EXPECT_EQ(
      send({"COPY", "/Skerry/docs", {{"Destination", "/Skerry/shallow"}, {"Depth", "0"}}}).status,
      201);
  EXPECT_TRUE(fs->has("/shallow"));
  // Depth 0 copies the folder itself without its members. Depth 1 is not accepted for COPY.
  EXPECT_FALSE(fs->has("/shallow/a.txt") || fs->has("/shallow/sub"));
  EXPECT_EQ(send({"COPY", "/Skerry/docs", {{"Destination", "/Skerry/x"}, {"Depth", "1"}}}).status,
            400);

  // Replacing a folder removes what was there first.
  EXPECT_EQ(send({"COPY", "/Skerry/docs", {{"Destination", "/Skerry/dest"}}}).status, 204);
  EXPECT_FALSE(fs->has("/dest/old.txt"));
  EXPECT_TRUE(fs->has("/dest/sub/deep.txt"));

  // Members that fail are named in a multistatus.
  fs->copy_error = FsError::insufficient_storage;
  const auto partial = send({"COPY", "/Skerry/docs", {{"Destination", "/Skerry/partial"}}});
  // Both files are listed, so the copy goes on after the first failure. The paths named are those
  // at the destination, not at the source.
  EXPECT_EQ(partial.status, 207);
  EXPECT_THAT(partial.body, HasSubstr("<D:href>/Skerry/partial/a.txt</D:href><D:status>HTTP/1.1 "
                                      "507 Insufficient Storage</D:status>"));
  EXPECT_THAT(partial.body, HasSubstr("<D:href>/Skerry/partial/sub/deep.txt</D:href>"));
}

TEST_F(DavHandlerTest, LockGrantsEveryRequestWithAFreshToken) {
  const std::string body =
      "<?xml version=\"1.0\"?><lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope>"
      "<locktype><write/></locktype><owner><href>mailto:u@example.com</href></owner></lockinfo>";
  const auto first = send({"LOCK", "/Skerry/docs/a.txt", {{"Timeout", "Second-600"}}, {body}});
  // Sent while the first lock has not been released, and granted all the same with a token of its
  // own.
  const auto second = send({"LOCK", "/Skerry/docs/a.txt", {}, {body}});
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  const std::string token = first.header("Lock-Token");
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:") && token.ends_with(">")) << token;
  // The fixed frame is 18 characters, which leaves 36 for the part that differs between locks.
  EXPECT_EQ(token.size(), std::string("<opaquelocktoken:>").size() + 36);
  EXPECT_NE(token, second.header("Lock-Token"));
  EXPECT_THAT(first.body,
              HasSubstr("<D:locktoken><D:href>" + token.substr(1, token.size() - 2) + "</D:href>"));
  // The owner is given back in the answer, rewritten with the D prefix although the request used a
  // default namespace.
  EXPECT_THAT(first.body, HasSubstr("<D:owner><D:href>mailto:u@example.com</D:href></D:owner>"));
  EXPECT_THAT(first.body, HasSubstr("<D:timeout>Second-600</D:timeout>"));
  EXPECT_THAT(first.body, HasSubstr("<D:lockroot><D:href>/Skerry/docs/a.txt</D:href>"));
  EXPECT_EQ(fs->data("/docs/a.txt"), "hello world");

  // Unmapped: an empty file is made there.
  const auto made = send({"LOCK", "/Skerry/docs/new.txt", {}, {body}});
  // 201 tells the client that the lock created the file; locking an existing one gave 200. A
  // missing parent is 409, as for PUT.
  EXPECT_EQ(made.status, 201);
  EXPECT_TRUE(fs->has("/docs/new.txt"));
  EXPECT_EQ(fs->data("/docs/new.txt"), "");
  EXPECT_EQ(send({"LOCK", "/Skerry/missing/new.txt", {}, {body}}).status, 409);

  // Refresh: the token of the If header comes back.
  const auto refreshed =
      send({"LOCK", "/Skerry/docs/a.txt", {{"If", "(" + token + ")"}, {"Timeout", "Infinite"}}});
  // A LOCK without a body is a refresh, and the token in the If header says which lock is meant.
  // With neither a body nor that header there is nothing to refresh, so the next case is 400.
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_THAT(refreshed.body, HasSubstr(token.substr(1, token.size() - 2)));
  EXPECT_THAT(refreshed.body, HasSubstr("<D:timeout>Infinite</D:timeout>"));
  EXPECT_EQ(send({"LOCK", "/Skerry/docs/a.txt"}).status, 400);
  EXPECT_EQ(send({"LOCK", "/Skerry/docs/a.txt", {}, {"<lockinfo xmlns='DAV:'/>"}}).status, 400);

  EXPECT_EQ(send({"UNLOCK", "/Skerry/docs/a.txt", {{"Lock-Token", token}}}).status, 204);
  // UNLOCK has to name the lock it releases; without a Lock-Token header it is refused.
  EXPECT_EQ(send({"UNLOCK", "/Skerry/docs/a.txt"}).status, 400);
  // A lock held by no one never stands in the way of a write.
  EXPECT_EQ(send({"PUT", "/Skerry/docs/a.txt", {}, {"changed"}}).status, 204);
}

}  // namespace
}  // namespace sk::webdav::dav
