// Remote paths resolved through a real control connection to a running service that is signed in
// to the fake server.

#include "cli/remote_path.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "service/ipc.h"
#include "service/support/service_fixture.h"

namespace sk::remote_path {
namespace {

namespace ipc = service::ipc;
using sk::test::eventually;

// Serves a signed-in service's control socket from a coroutine on the test's own runtime and sends
// path lookups to it over one connection. SetUp builds a small tree, a folder holding one file,
// and the tests compare its ids with what resolve, expect_folder and children give back. Requests
// travel through the socket, so the serving coroutine must be answering before the connection is
// opened. Failed lookups are checked by their exact text.
Task<void> rp_serve(std::shared_ptr<service::Service> service) {
  auto serving = ipc::serve(std::move(service));
  co_await std::move(serving);
}

class RemotePathTest : public service::test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const auto storage = server_storage();
    // A fatal assertion inside the helper returns only from the helper. The wrapper makes SetUp
    // stop as well, before the service starts without its sign-in.
    ASSERT_NO_FATAL_FAILURE(
        store_sign_in(storage, service::test::kAlice, service::test::kAlicePassword));
    ASSERT_TRUE(start_with_storage(storage));
    root_ = server_->root_of(server_->personal_storage(service::test::kAlice));
    docs_ = server_->make_folder(root_, "Документы");
    report_ = server_->put_file(docs_, "отчёт.pdf", "twelve bytes");

    // Nothing awaits this coroutine, so it advances only while the io context runs. It holds its
    // own share of the service.
    boost::asio::co_spawn(runtime_.io, rp_serve(service_), boost::asio::detached);
    const auto socket = ipc::control_socket(dirs_.root);
    // The spawn returns before the socket is necessarily there, so the ping is repeated until it
    // succeeds; connecting at once could fail.
    ASSERT_TRUE(eventually([&] { return run(ipc::ping(socket)); }));
    auto connected = run(ipc::connect(socket));
    ASSERT_TRUE(connected) << connected.error().human();
    connection_.emplace(std::move(*connected));
  }
  void TearDown() override {
    connection_.reset();
    ServiceTest::TearDown();
  }

  // Dereferences connection_ unchecked: gtest skips the test body after a fatal failure in SetUp.
  Result<Resolved> resolve_path(std::string path,
                                std::optional<std::string> storage = std::nullopt) {
    return run(resolve(*connection_, std::move(storage), std::move(path)));
  }

  std::string root_, docs_, report_;
  std::optional<ipc::Connection> connection_;
};

TEST_F(RemotePathTest, PathsNameThePlaceFolderOrFile) {
  struct Case {
    std::string path;
    std::string id;  // of the item named
    bool folder;     // and then its folder id is `folder_id`
    std::string folder_id;
  };
  // Leading, trailing and doubled slashes do not change what a path names.
  const Case cases[] = {
      {"Мой диск", "", true, root_},
      {"/Мой диск/", "", true, root_},
      {"Мой диск//Документы", docs_, true, docs_},
      {"Мой диск/Документы/отчёт.pdf", report_, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto resolved = resolve_path(c.path);
    ASSERT_TRUE(resolved) << resolved.error().human();
    // An empty id leaves the item's id unchecked; the rows for the place itself compare only the
    // folder id.
    if (!c.id.empty()) {
      EXPECT_EQ(resolved->item.value("id", ""), c.id);
    }
    EXPECT_EQ(resolved->folder_id.has_value(), c.folder);
    if (c.folder) {
      EXPECT_EQ(*resolved->folder_id, c.folder_id);
    }
  }
  const auto file = resolve_path("Мой диск/Документы/отчёт.pdf");
  ASSERT_TRUE(file);
  // The size comes from the content put in SetUp: "twelve bytes" is 12 characters long.
  EXPECT_EQ(entry_line(file->item), "отчёт.pdf\t12 Б");
}

TEST_F(RemotePathTest, UnknownPiecesAreNamedInTheError) {
  // The error repeats the path as typed, then the first piece that was not found. A path with no
  // pieces, such as "///", reports an empty one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ": не найдено «»"},
      {"///", "///: не найдено «»"},
      {"мой диск", "мой диск: не найдено «мой диск»"},  // letter case counts
      {"Мой диск/Нет", "Мой диск/Нет: не найдено «Нет»"},
      {"Мой диск/Документы/отчёт.pdf/дальше",
       "Мой диск/Документы/отчёт.pdf/дальше: не найдено «дальше»"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    const auto resolved = resolve_path(path);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().human(), text);
  }
}

TEST_F(RemotePathTest, FoldersChildrenAndTheServicesOwnErrors) {
  const auto folder = run(expect_folder(*connection_, std::nullopt, "Мой диск/Документы"));
  ASSERT_TRUE(folder) << folder.error().human();
  EXPECT_EQ(*folder, docs_);
  // The path resolves, but to a file, so the error differs from the one for a missing piece.
  const auto file = run(expect_folder(*connection_, std::nullopt, "Мой диск/Документы/отчёт.pdf"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().human(), "Мой диск/Документы/отчёт.pdf: это не папка");

  const auto listed = run(children(*connection_, docs_, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().human();
  // Fatal, because the next line indexes the first entry.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].value("name", ""), "отчёт.pdf");

  // A failing command fails the operation with the service's error, unchanged.
  const auto places_elsewhere = run(places(*connection_, "no-such-storage"));
  ASSERT_FALSE(places_elsewhere);
  // The same command handed straight to the service, without the socket, supplies the expected
  // text, so its wording is not fixed here.
  const auto direct = run(service_->handle(
      ipc::Request::make("list_remote").param_string("storage_key", "no-such-storage")));
  ASSERT_FALSE(direct);
  EXPECT_EQ(places_elsewhere.error().human(), direct.error().human());
}

}  // namespace
}  // namespace sk::remote_path
