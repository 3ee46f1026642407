// Files over the wire: paged listings, uploads in blocks and ranged downloads.

#include <gtest/gtest.h>

#include <cstdio>

#include "fixture.h"

namespace sk::fake::test {
namespace {

using nlohmann::json;

// Eight lowercase digits padded with zeros, which is the text form the tests compare with the
// x-sk-crc32 header and the node's crc32 field. The ninth char holds the terminating zero.
std::string crc_hex(std::string_view bytes) {
  char out[9];
  std::snprintf(out, sizeof out, "%08x", crc32_of(bytes));
  return out;
}

// Seven files and one folder make eight items, so a page size of 3 gives pages of 3, 3 and 2. The
// names are put in jumbled order to show that the listing sorts them, and z-folder comes first
// although its name sorts last, because folders precede files.
TEST_F(FakeServerTest, ListingFollowsCursorsToTheLastPage) {
  server_->set_page_size(3);
  for (const char* name : {"g.txt", "b.txt", "f.txt", "a.txt", "e.txt", "c.txt", "d.txt"}) {
    server_->put_file(root_, name, name);
  }
  server_->make_folder(root_, "z-folder");

  std::vector<std::string> names;
  std::string path = "nodes/" + root_ + "/children";
  int pages = 0;
  while (true) {
    const Answer a = call("GET", path);
    ASSERT_EQ(a.status, 200) << a.body;
    ++pages;
    const json page = a.json();
    for (const auto& item : page["items"]) names.push_back(item["name"]);
    // The last page has to carry the key with a null value, since operator[] on a const json needs
    // the key to exist.
    const json next = page["next_cursor"];
    if (next.is_null()) break;
    // Rebuilt from the bare list each time, so a request carries one cursor and not a growing
    // chain of them.
    path = "nodes/" + root_ + "/children?cursor=" + next.get<std::string>();
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"z-folder", "a.txt", "b.txt", "c.txt", "d.txt",
                                             "e.txt", "f.txt", "g.txt"}));
  // The star stands for the node id. Setting up the files went straight to the server object, so
  // the log holds just the three listings: the first without a query, the next starting with its
  // cursor.
  const auto logged = server_->requests("GET nodes/*/children");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].query, "");
  EXPECT_EQ(logged[1].query.rfind("cursor=", 0), 0u);
}

// Each paged list walked page by page gives what one large page gives, in the same order.
TEST_F(FakeServerTest, PagedListsWalkedByCursorMatchOneLargePage) {
  // noted is overwritten on each turn and ends as the id of c.md, the last file put. That one file
  // then gets the three comments, and its events are listed too.
  const std::string docs = server_->make_folder(root_, "docs");
  std::string noted;
  for (const char* name : {"e.md", "b.md", "d.md", "a.md", "c.md"}) {
    noted = server_->put_file(docs, name, name);
  }
  server_->make_folder(docs, "sub");
  for (const char* name : {"old1.md", "old2.md", "old3.md"}) {
    server_->trash_node(server_->put_file(root_, name, name));
  }
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_EQ(call("POST", "nodes/" + noted + "/comments", json{{"text", text}}).status, 201);
  }

  const std::string lists[] = {
      "nodes/" + docs + "/children",
      "trash",
      "search?q=.md",
      "places/recent",
      "nodes/" + noted + "/comments",
      "nodes/" + noted + "/events",
  };
  // These answers are taken before the page size is lowered. A null cursor proves that each is the
  // whole list, and at least three items mean that pages of two cannot hold it in one go.
  std::vector<json> whole;
  for (const auto& list : lists) {
    const Answer a = call("GET", list);
    ASSERT_EQ(a.status, 200) << list << ": " << a.body;
    ASSERT_TRUE(a.json()["next_cursor"].is_null()) << list;
    ASSERT_GE(a.json()["items"].size(), 3u) << list;
    whole.push_back(a.json()["items"]);
  }
  server_->set_page_size(2);
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    SCOPED_TRACE(lists[i]);
    // The search path already has a query, so its cursor is joined with an ampersand, the others
    // with a question mark.
    const char* join = lists[i].find('?') == std::string::npos ? "?" : "&";
    json walked = json::array();
    std::string path = lists[i];
    // The limit ends the walk if a cursor never advances, and the comparison below then fails
    // instead of the test hanging. The six children of docs need three pages.
    for (int pages = 0; pages < 10; ++pages) {
      const Answer a = call("GET", path);
      ASSERT_EQ(a.status, 200) << a.body;
      const json page = a.json();
      EXPECT_LE(page["items"].size(), 2u);
      for (const auto& item : page["items"]) walked.push_back(item);
      if (page["next_cursor"].is_null()) break;
      path = lists[i] + join + "cursor=" + page["next_cursor"].get<std::string>();
    }
    EXPECT_EQ(walked, whole[i]);
  }
}

// Only the folder gone is trashed, not inside.txt itself, so the test shows that a trashed folder
// takes its contents out of the tree. The file put in the root checks that nothing beside top
// leaks in.
TEST_F(FakeServerTest, TreeListsASubtreeWithCurrentContentsAndWithoutTrash) {
  const std::string top = server_->make_folder(root_, "top");
  const std::string docs = server_->make_folder(top, "docs");
  const std::string report = server_->put_file(docs, "report.txt", "first");
  server_->put_version(report, "second version");
  const std::string gone = server_->make_folder(top, "gone");
  server_->put_file(gone, "inside.txt", "x");
  server_->trash_node(gone);
  const std::string empty = server_->put_file(top, "empty.txt", "");
  server_->put_file(root_, "outside.txt", "not below top");

  const std::vector<TreeItem> tree = server_->tree(top);
  std::vector<std::string> paths;
  for (const auto& item : tree) paths.push_back(item.path);
  // Paths are relative to the folder asked for, and a folder comes before what it holds. The
  // indexes into tree below rely on this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/report.txt", "empty.txt"}));

  // The same node read over the wire, so that the in-process tree and the API must agree on tag,
  // version and time.
  const json answered = call("GET", "nodes/" + report).json();
  const TreeItem& file = tree[1];
  EXPECT_EQ(file.id, report);
  EXPECT_FALSE(file.folder);
  EXPECT_EQ(file.etag, answered["etag"]);
  EXPECT_EQ(file.version_id, answered["version_id"]);
  EXPECT_EQ(file.modified_at, answered["modified_at"]);
  // The length of "second version", not the 5 of "first": the tree reports the newest version.
  EXPECT_EQ(file.size, 14u);
  EXPECT_EQ(file.sha256, sha256_of("second version"));
  EXPECT_EQ(file.content, "second version");

  EXPECT_EQ(tree[0].id, docs);
  EXPECT_TRUE(tree[0].folder);
  EXPECT_TRUE(tree[0].content.empty());
  EXPECT_TRUE(tree[0].version_id.empty());
  EXPECT_EQ(tree[2].id, empty);
  EXPECT_EQ(tree[2].sha256, sha256_of(""));
  // A file without bytes still has a version, unlike the folder above, whose version id is empty.
  EXPECT_FALSE(tree[2].version_id.empty());
  EXPECT_TRUE(server_->tree(docs).size() == 1 && server_->tree(docs)[0].path == "report.txt");
}

// The steps build on one folder: its first tag is used until the rename replaces it, and the
// delete and restore then work on the renamed folder.
TEST_F(FakeServerTest, NodeChangesHonourIfMatchAndNameConflicts) {
  const json folder = {{"parent_id", root_}, {"name", "docs"}};
  const Answer made = call("POST", "nodes", folder);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = made.json()["id"];
  const std::string etag = made.json()["etag"];
  const Answer clash = call("POST", "nodes", folder);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.json()["error"]["code"], "name_conflict");
  json renamed = folder;
  renamed["on_conflict"] = "rename";
  EXPECT_EQ(call("POST", "nodes", renamed).json()["name"], "docs (2)");

  // The refused rename must leave the folder and its tag as they were, because the next request
  // succeeds with that same tag.
  const Answer stale =
      call("PATCH", "nodes/" + id, json{{"name", "papers"}}, {"-H", "If-Match: not-" + etag});
  EXPECT_EQ(stale.status, 412);
  const Answer moved =
      call("PATCH", "nodes/" + id, json{{"name", "papers"}}, {"-H", "If-Match: " + etag});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.json()["name"], "papers");
  const std::string new_etag = moved.json()["etag"];
  EXPECT_NE(new_etag, etag);

  // The tag from before the rename no longer fits, so the folder survives this delete and the next
  // one, with the new tag, removes it.
  EXPECT_EQ(call("DELETE", "nodes/" + id, std::nullopt, {"-H", "If-Match: " + etag}).status, 412);
  EXPECT_EQ(call("DELETE", "nodes/" + id, std::nullopt, {"-H", "If-Match: " + new_etag}).status,
            204);
  // A deleted node is gone for a plain GET but can still be found in the trash. The trash holds
  // one item, as "docs (2)" was not deleted.
  EXPECT_EQ(call("GET", "nodes/" + id).status, 404);
  const json trash = call("GET", "trash").json();
  ASSERT_EQ(trash["items"].size(), 1u);
  EXPECT_EQ(trash["items"][0]["id"], id);
  const Answer restored = call("POST", "trash/" + id + "/restore", json::object());
  EXPECT_EQ(restored.status, 200);
  EXPECT_EQ(restored.json()["parent_id"], root_);
}

// 10000 bytes in blocks of 4096 start at 0, 4096 and 8192, and the last block has 1808 bytes. The
// test sends the first block, resumes, sends the rest and completes, with a refused request tried
// at each stage.
TEST_F(FakeServerTest, UploadInBlocksChecksEveryBlockAndTheWholeFile) {
  server_->set_upload_params(4096, 3);
  const std::string data = random_bytes(10000, 7);
  const json start_body = {{"parent_id", root_},
                           {"name", "data.bin"},
                           {"size", data.size()},
                           {"client_upload_key", "key-1"}};
  const Answer start = call("POST", "uploads", start_body);
  ASSERT_EQ(start.status, 201) << start.body;
  const std::string id = start.json()["upload_id"];
  EXPECT_EQ(start.json()["block_size"], 4096);
  EXPECT_EQ(start.json()["parallel"], 3);
  EXPECT_TRUE(start.json()["received"].empty());
  EXPECT_TRUE(start.json()["expires_at"].is_string());

  const auto put_block = [&](std::uint64_t offset, const std::string& crc) {
    // substr stops at the end of the data, which makes the last block shorter without a special
    // case.
    const std::string bytes = data.substr(offset, 4096);
    const std::string file = write_temp("block-" + std::to_string(offset), bytes);
    // The bytes go through a file because random data can hold zero bytes, which a command-line
    // argument cannot carry. The content type is given since curl would otherwise label the data
    // as a form.
    return call("PUT", "uploads/" + id + "/blocks/" + std::to_string(offset), std::nullopt,
                {"-H", "x-sk-crc32: " + crc, "-H", "Content-Type: application/octet-stream",
                 "--data-binary", "@" + file});
  };
  // A block with the wrong checksum must not count as received: sending block 0 again with the
  // right one is answered 200, not the 409 of a duplicate.
  const Answer bad = put_block(0, "00000000");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.json()["error"]["code"], "checksum_mismatch");
  ASSERT_EQ(put_block(0, crc_hex(data.substr(0, 4096))).status, 200);

  // The same key for the same file resumes, showing what already arrived.
  const Answer again = call("POST", "uploads", start_body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["upload_id"], id);
  EXPECT_EQ(again.json()["received"], json::parse(R"([{"start":0,"end":4096}])"));

  // The hash is right, but only 4096 of the 10000 bytes have arrived.
  const Answer early =
      call("POST", "uploads/" + id + "/complete", json{{"sha256", sha256_of(data)}});
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.json()["error"]["code"], "upload_incomplete");

  for (std::uint64_t offset : {4096u, 8192u}) {
    const Answer ok = put_block(offset, crc_hex(data.substr(offset, 4096)));
    ASSERT_EQ(ok.status, 200) << ok.body;
  }
  // The refusal lists what the server holds. The three adjoining blocks have merged into one
  // range, whose end is exclusive, so it equals the file size.
  const Answer dup = put_block(0, crc_hex(data.substr(0, 4096)));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.json()["error"]["received"], json::parse(R"([{"start":0,"end":10000}])"));

  // A wrong hash must not close the upload, since the next request completes it under the same id.
  const Answer wrong =
      call("POST", "uploads/" + id + "/complete", json{{"sha256", sha256_of("x")}});
  EXPECT_EQ(wrong.status, 422);
  const Answer done =
      call("POST", "uploads/" + id + "/complete", json{{"sha256", sha256_of(data)}});
  ASSERT_EQ(done.status, 200) << done.body;
  const json node = done.json();
  EXPECT_EQ(node["name"], "data.bin");
  EXPECT_EQ(node["size"], data.size());
  EXPECT_EQ(node["sha256"], sha256_of(data));
  EXPECT_EQ(node["crc32"], crc_hex(data));
  EXPECT_EQ(server_->content(node["id"].get<std::string>()), data);
}

// Two polls are answered 503 and the third succeeds. The file has size 0, so it can be completed
// without sending any block. The loop does not wait the second it is told to, as the server counts
// requests here.
TEST_F(FakeServerTest, CompletionAnswers503WhileTheServerIsStoring) {
  server_->set_storing_polls(2);
  const json start_body = {
      {"parent_id", root_}, {"name", "empty.txt"}, {"size", 0}, {"client_upload_key", "k"}};
  const std::string id = call("POST", "uploads", start_body).json()["upload_id"];
  const json sha = {{"sha256", sha256_of("")}};
  for (int i = 0; i < 2; ++i) {
    const Answer busy = call("POST", "uploads/" + id + "/complete", sha);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.json()["error"]["retry_after_s"], 1);
  }
  EXPECT_EQ(call("POST", "uploads/" + id + "/complete", sha).status, 200);
}

TEST_F(FakeServerTest, DownloadServesRangesWithWholeFileChecksums) {
  const std::string data = "0123456789abcdefghij";
  const std::string id = server_->put_file(root_, "letters.txt", data);
  const std::string path = "files/" + id + "/content";

  const Answer whole = call("GET", path);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.header("x-sk-sha256"), sha256_of(data));
  EXPECT_EQ(whole.header("x-sk-crc32"), crc_hex(data));
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The file has 20 bytes, at positions 0 to 19, and both ends of a range are inclusive. The last
  // three bytes start at 20 - 3 = 17, an end of 99 is cut to 19, and a start of 20 lies past the
  // last byte, so it gets 416 with only the size.
  const std::vector<Case> cases = {
      {"bytes=5-9", 206, "56789", "bytes 5-9/20"}, {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},  {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
  };
  for (const auto& c : cases) {
    const Answer a = call("GET", path, std::nullopt, {"-H", "Range: " + c.range});
    EXPECT_EQ(a.status, c.status) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(a.body, c.body) << c.range;
      // The checksum is that of the whole file, so a client fetching parts can check the assembled
      // result but not a single part.
      EXPECT_EQ(a.header("x-sk-sha256"), sha256_of(data)) << c.range;
    }
    EXPECT_EQ(a.header("content-range"), c.content_range) << c.range;
  }

  const Answer same =
      call("GET", path, std::nullopt, {"-H", "If-None-Match: " + whole.header("etag")});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
}

TEST_F(FakeServerTest, RedirectedDownloadIsServedWithoutTheToken) {
  const std::string id = server_->put_file(root_, "r.txt", "redirected");
  server_->set_download_redirect(DownloadRedirect::same_origin);
  // The redirect comes back as an answer of its own and is not followed, which lets the test look
  // at the location first.
  const Answer hop = call("GET", "files/" + id + "/content");
  ASSERT_EQ(hop.status, 302);
  const std::string location = hop.header("location");
  EXPECT_EQ(location.rfind(server_->url() + "/blobs/", 0), 0u) << location;
  // The arguments are written out here because call_args would add the Authorization header, and
  // the blob has to be served without it.
  const Answer blob = fetch({"--cacert", server_->ca_path().string(), location});
  EXPECT_EQ(blob.status, 200);
  EXPECT_EQ(blob.body, "redirected");
}

}  // namespace
}  // namespace sk::fake::test
