// The extension's operations against a scripted core: which commands each sends, where it stops,
// and the names downloads are written under.

#include <gtest/gtest.h>

#include <future>

#include "file_provider_extension.h"
#include "scripted_core.h"
#include "support/hang_limit.h"

namespace skfp::test {
namespace {

using nlohmann::json;

// A server name is kept when it can stand as one path component. An empty or missing name, "." and
// "..", and names holding a slash or a NUL fall back to "file-" plus the id, where a slash becomes
// an underscore: id "a/b" gives "file-a_b". "...txt" stays, since only the exact names "." and
// ".." are special.
TEST(LocalName, IsTheServersNameWhenThatNamesAFile) {
  // The NUL case passes its length, 3, because a plain literal would end after "a" and become a
  // usable name.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"id", "n1"}, {"name", "отчёт.pdf"}}, "отчёт.pdf"},
      {{{"id", "n1"}, {"name", ""}}, "file-n1"},
      {{{"id", "n1"}}, "file-n1"},
      {{{"id", "n1"}, {"name", "."}}, "file-n1"},
      {{{"id", "n1"}, {"name", ".."}}, "file-n1"},
      {{{"id", "n1"}, {"name", "../../x"}}, "file-n1"},
      {{{"id", "n1"}, {"name", std::string("a\0b", 3)}}, "file-n1"},
      {{{"id", "a/b"}, {"name", "/"}}, "file-a_b"},
      {{{"id", "n1"}, {"name", "...txt"}}, "...txt"},
  };
  for (const auto& [node, name] : cases) EXPECT_EQ(local_name(SkNode(node)), name) << node;
}

class Operations : public ::testing::Test {
 protected:
  // `rename` is the core's answer to "rename_node".
  void serve(json rename) {
    core = std::make_unique<ScriptedCore>(
        home.container() / "default.sock", [this, rename](int fd, const std::optional<json>& r) {
          const std::string cmd = r ? r->value("cmd", "") : "";
          {
            // The request is recorded before the reply goes out, so a command that has been
            // answered is already in `sent` when modify() returns.
            std::lock_guard lock(mu);
            sent.push_back(*r);
          }
          json result;
          if (cmd == "status") result = {{"storages", {{{"key", "k1"}, {"logged_in", true}}}}};
          if (cmd == "list_remote")
            result = json::array({{{"kind", "personal"}, {"root_id", "r"}}});
          if (cmd == "node_info") result = {{"id", "n1"}, {"name", "a.txt"}, {"parent_id", "f"}};
          if (cmd == "rename_node") result = rename;
          if (cmd == "upload_file") result = {{"id", "n1"}, {"name", "b.txt"}, {"parent_id", "f"}};
          ScriptedCore::reply(fd, {{"ok", true}, {"result", result}});
        });
  }
  // Runs one modifyItem and blocks until its completion handler has set the promise, which is why
  // the handler may hold locals by reference. The template carries both a new name and a new
  // parent on each call; `fields` alone says which of them changed.
  std::optional<fp::Error> modify(unsigned fields) {
    const auto contents = home.path() / "new.txt";
    write_file(contents, "new");
    fp::TemplateItem t;
    t.identifier = "n1";
    t.name = "b.txt";
    t.parent = "g";
    std::promise<std::optional<fp::Error>> done;
    extension.modifyItem(t, {}, fields, contents, 0, {},
                         [&](fp::ItemPtr, unsigned, bool, std::optional<fp::Error> error) {
                           done.set_value(std::move(error));
                         });
    return done.get_future().get();
  }
  // Copies the matching requests in order of arrival. The list is not cleared between calls of
  // modify(), so indexes run on across them.
  std::vector<json> commands(const std::string& cmd) {
    std::lock_guard lock(mu);
    std::vector<json> matching;
    for (const auto& r : sent)
      if (r["cmd"] == cmd) matching.push_back(r);
    return matching;
  }

  // Declared first, so HOME is redirected before the extension is built and the folder outlives
  // the core, whose socket lies in it.
  TestHome home;
  std::unique_ptr<ScriptedCore> core;
  FileProviderExtension extension{{"ru.orlenta.skerry.default", ""}, nullptr};
  std::mutex mu;
  std::vector<json> sent;
};

TEST_F(Operations, ARenameAloneSendsOnlyTheName) {
  serve({{"id", "n1"}, {"name", "b.txt"}, {"parent_id", "f"}});
  EXPECT_EQ(modify(fp::kFilename), std::nullopt);
  const auto renames = commands("rename_node");
  ASSERT_EQ(renames.size(), 1u);
  EXPECT_EQ(
      renames[0],
      json({{"cmd", "rename_node"}, {"storage_key", "k1"}, {"node_id", "n1"}, {"name", "b.txt"}}));
  EXPECT_TRUE(commands("upload_file").empty());

  // The second call adds to the same record: its rename is at index 1, and without kFilename it
  // carries no name.
  EXPECT_EQ(modify(fp::kParentItemIdentifier | fp::kContents), std::nullopt);
  EXPECT_EQ(
      commands("rename_node")[1],
      json({{"cmd", "rename_node"}, {"storage_key", "k1"}, {"node_id", "n1"}, {"parent_id", "g"}}));
  const auto uploads = commands("upload_file");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["node_id"], "n1");
  EXPECT_EQ(uploads[0]["name"], "b.txt");
  // The template asks for "g" while the scripted answers say "f", so the upload's parent comes
  // from the core's answer and not from the template.
  EXPECT_EQ(uploads[0]["parent_id"], "f");
  EXPECT_FALSE(uploads[0].contains("etag"));
}

TEST_F(Operations, ARenameAnswerThatIsNoItemStopsBeforeTheUpload) {
  // Each answer arrives with ok set to true, so the failure has to come from reading the result: a
  // string, an object without an id, an empty id.
  for (const json& answer : {json("renamed"), json::object(), json({{"id", ""}})}) {
    serve(answer);
    const auto error = modify(fp::kFilename | fp::kContents);
    ASSERT_TRUE(error) << answer;
    EXPECT_EQ(*error, (fp::Error{kErrorDomain, 1, kNotParsed}));
    EXPECT_TRUE(commands("upload_file").empty()) << answer;
    // serve() builds the new core before the assignment destroys the old one, and a destructor
    // unlinks the socket path. Without this reset the old core would remove the next one's socket.
    core.reset();
  }
}

TEST_F(Operations, AHandlerThatThrowsStillCompletesItsProgress) {
  // No core: the handler gets the failure, throws, and the progress still ends at 1 of 1.
  std::promise<void> called;
  auto progress = extension.item("n1", {}, [&](fp::ItemPtr, std::optional<fp::Error> error) {
    EXPECT_EQ(error->description, kNotRunning);
    called.set_value();
    throw std::runtime_error("the system's own failure");
  });
  EXPECT_EQ(progress->totalUnitCount(), 1);
  // A bounded wait turns a handler that is not called into a failed test and not a hang.
  ASSERT_EQ(called.get_future().wait_for(app::test::kHangLimit), std::future_status::ready);
  // The promise is set before the throw, so the progress may still be unfinished here and has to
  // be polled.
  app::test::pollFor([&] { return progress->completedUnitCount() == 1; });
  EXPECT_EQ(progress->completedUnitCount(), 1);
}

}  // namespace
}  // namespace skfp::test
