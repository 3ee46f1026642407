/*
 * Runs two real command-line clients, curl and rclone, against the drive and compares what they
 * report with what the server behind it holds. The fixture seeds the server's root with two files
 * and a folder. Each test then lists, reads a range, writes, moves and deletes in that order, and
 * later steps work on the node that earlier ones left. The node id noted after an upload is looked
 * up again after the move, which tells a real move from a copy followed by a delete.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "webdav/peers/tools.h"

namespace sk::webdav::test {
namespace {

// Bytes whose every window differs from its neighbours, so that a shifted range shows.
std::string counting_bytes(std::size_t size) {
  std::string out;
  // The last number may overshoot, and the resize below cuts it: for size 5 the loop builds
  // "0,1,2," and the result is "0,1,2".
  for (std::size_t i = 0; out.size() < size; ++i) out += std::to_string(i) + ",";
  out.resize(size);
  return out;
}

class ClientsTest : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    // Long enough for the ranges read below, which start at 100000 and 123456, to lie well inside
    // the file.
    content_ = counting_bytes(300000);
    put("data.csv", content_);
    put("other.txt", "other");
    server_->make_folder(root_, "Архив");
  }

  std::string local(const std::string& name, std::string_view bytes) const {
    const auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a tool is given its path. Binary mode keeps the bytes as they are.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path.string();
  }

  // The names directly below the folder on the server.
  std::vector<std::string> server_names(const std::string& folder_id) const {
    std::vector<std::string> out;
    for (const auto& item : server_->tree(folder_id))
      if (item.path.find('/') == std::string::npos) out.push_back(item.path);
    // Sorting goes by bytes, so Cyrillic names come after the ASCII ones in the expected lists.
    std::ranges::sort(out);
    return out;
  }

  // What data.csv holds; the expected ranges are cut from it.
  std::string content_;
};

TEST_F(ClientsTest, CurlListsReadsWritesMovesAndDeletes) {
  const CurlAnswer listing = curl(Auth::basic, {"-X", "PROPFIND", "-H", "Depth: 1"}, storage_url());
  ASSERT_EQ(listing.status, 207) << listing.said();
  // Names stand percent-encoded in the listing, and a folder ends in "/". The slash before the
  // name and the closing tag after it pin the whole last segment, so a longer name with the same
  // ending cannot match.
  for (const std::string& name :
       std::vector<std::string>{"data.csv", "other.txt", encode_path("Архив") + "/"})
    EXPECT_NE(listing.body.find("/" + name + "</D:href>"), std::string::npos) << name;

  // Both ends of an HTTP range are inclusive, so this asks for 100 bytes.
  const CurlAnswer range = curl(Auth::basic, {"-r", "100000-100099"}, storage_url() + "data.csv");
  EXPECT_EQ(range.status, 206) << range.said();
  EXPECT_EQ(range.body, content_.substr(100000, 100));

  const std::string written = counting_bytes(70000) + "written by curl";
  const CurlAnswer put = curl(Auth::basic, {"-T", local("new.bin", written)},
                              storage_url() + encode_path("Архив") + "/new.bin");
  ASSERT_EQ(put.status, 201) << put.said();
  // An empty id means that nothing exists at that path; the checks after the move and the delete
  // rely on this.
  const std::string id = at("Архив/new.bin");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server_->content(id), written);

  // The destination is an absolute URL. It changes both the folder and the name in one request.
  const CurlAnswer move =
      curl(Auth::basic,
           {"-X", "MOVE", "-H", "Destination: " + storage_url() + encode_path("перенесено.bin")},
           storage_url() + encode_path("Архив") + "/new.bin");
  ASSERT_EQ(move.status, 201) << move.said();
  EXPECT_EQ(at("Архив/new.bin"), "");
  EXPECT_EQ(at("перенесено.bin"), id);  // the same node, moved
  EXPECT_EQ(server_->content(id), written);

  const CurlAnswer del =
      curl(Auth::basic, {"-X", "DELETE"}, storage_url() + encode_path("перенесено.bin"));
  ASSERT_EQ(del.status, 204) << del.said();
  EXPECT_EQ(at("перенесено.bin"), "");
  EXPECT_EQ(server_names(root_), (std::vector<std::string>{"data.csv", "other.txt", "Архив"}));
}

class RcloneTest : public ClientsTest {
 protected:
  void SetUp() override {
    ClientsTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // code below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // rclone expects the password in its own obscured form. The "-" makes it read the plain one
    // from standard input, which keeps it off the command line.
    const auto obscured = run_tool({"/usr/bin/rclone", "obscure", "-"}, [&] {
      process::RunOptions options;
      options.input = dav_->password;
      return options;
    }());
    ASSERT_TRUE(obscured.success()) << said(obscured);
    // The line ending that rclone prints must go, or it would become part of the password
    // variable.
    std::string pass = obscured.out;
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
    // Variables named RCLONE_CONFIG_DRIVE_* define the remote that the tests address as "drive:",
    // so no configuration file has to be written.
    environment_ = {"RCLONE_CONFIG_DRIVE_TYPE=webdav", "RCLONE_CONFIG_DRIVE_URL=" + storage_url(),
                    "RCLONE_CONFIG_DRIVE_VENDOR=other", "RCLONE_CONFIG_DRIVE_USER=" + dav_->user,
                    "RCLONE_CONFIG_DRIVE_PASS=" + pass};
  }

  process::Outcome rclone(std::vector<std::string> args, std::optional<std::string> input = {}) {
    // Configuration and cache live in the test's own directory, apart from those of the user
    // running it. With one try at each level, a failed request shows up as a failure and is not
    // hidden by a retry.
    std::vector<std::string> argv = {"/usr/bin/rclone",
                                     "--config",
                                     (dir_ / "rclone.conf").string(),
                                     "--cache-dir",
                                     (dir_ / "rclone-cache").string(),
                                     "--low-level-retries",
                                     "1",
                                     "--retries",
                                     "1"};
    for (auto& a : args) argv.push_back(std::move(a));
    process::RunOptions options;
    options.environment = environment_;
    options.input = std::move(input);
    return run_tool(std::move(argv), std::move(options));
  }

  std::vector<std::string> environment_;
};

TEST_F(RcloneTest, ListsReadsWritesMovesAndDeletes) {
  const auto listed = rclone({"lsf", "drive:"});
  ASSERT_TRUE(listed.success()) << said(listed);
  // The server's items, after the drive's two virtual folders.
  EXPECT_EQ(listed.out, std::string(kSearchFolder) + "/\n" + std::string(kVersionsFolder) +
                            "/\ndata.csv\nother.txt\nАрхив/\n");

  // Offset and count, unlike curl's range, so this reads bytes 123456 to 124244.
  const auto range = rclone({"cat", "--offset", "123456", "--count", "789", "drive:data.csv"});
  ASSERT_TRUE(range.success()) << said(range);
  EXPECT_EQ(range.out, content_.substr(123456, 789));

  const std::string copied = counting_bytes(90000) + "copied by rclone";
  const auto copy = rclone({"copyto", local("copy.bin", copied), "drive:Архив/copy.bin"});
  ASSERT_TRUE(copy.success()) << said(copy);
  const std::string id = at("Архив/copy.bin");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(server_->content(id), copied);

  const std::string streamed = counting_bytes(5000) + "streamed by rclone";
  // rcat takes the content from standard input, so no local file is named.
  const auto rcat = rclone({"rcat", "drive:streamed.txt"}, streamed);
  ASSERT_TRUE(rcat.success()) << said(rcat);
  ASSERT_NE(at("streamed.txt"), "");
  EXPECT_EQ(server_->content(at("streamed.txt")), streamed);

  const auto move = rclone({"moveto", "drive:Архив/copy.bin", "drive:перенесено.bin"});
  ASSERT_TRUE(move.success()) << said(move);
  EXPECT_EQ(at("Архив/copy.bin"), "");
  EXPECT_EQ(at("перенесено.bin"), id);  // moved on the server, not copied and deleted
  EXPECT_EQ(server_->content(id), copied);

  const auto del = rclone({"deletefile", "drive:перенесено.bin"});
  ASSERT_TRUE(del.success()) << said(del);
  EXPECT_EQ(at("перенесено.bin"), "");
  EXPECT_EQ(server_names(root_),
            (std::vector<std::string>{"data.csv", "other.txt", "streamed.txt", "Архив"}));
  // The folder's only file was moved out, and the move must leave no copy behind.
  EXPECT_TRUE(server_names(at("Архив")).empty());
}

}  // namespace
}  // namespace sk::webdav::test
