// The enumerators against a scripted core: what each listing and change enumeration reports, in
// which order, and the anchors they end with.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "file_provider_enumerator.h"
#include "file_provider_extension.h"
#include "fp_system.h"
#include "scripted_core.h"
#include "support/hang_limit.h"

namespace skfp::test {
namespace {

using nlohmann::json;

// Records the observer calls in order and lets the test wait for the finish.
class Recorder final : public fp::ItemObserver, public fp::ChangeObserver {
 public:
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
    add("items " + std::to_string(items.size()));
  }
  void finishEnumeratingUpToPage(std::optional<fp::Page> page) override {
    add(page ? "page" : "end", true);
  }
  void didUpdateItems(std::vector<fp::ItemPtr> items) override {
    std::string line = "updated";
    for (const auto& i : items) line += " " + i->itemIdentifier();
    add(line);
  }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> ids) override {
    std::string line = "deleted";
    for (const auto& id : ids) line += " " + id;
    add(line);
  }
  // The line is built so that one string shows both facts: an empty anchor gives "anchor " with
  // its trailing space, and " more" appears only when the flag is set.
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool more) override {
    add("anchor " + anchor + (more ? " more" : ""), true);
  }
  void finishEnumeratingWithError(fp::Error error) override {
    add("error " + error.domain + " " + std::to_string(error.code), true);
  }

  // The calls, once the finish came.
  std::vector<std::string> calls() {
    // The finish may come from another thread, so the test blocks here until it does. On a timeout
    // the expectation fails and the calls recorded so far are returned, which shows how far the
    // enumeration got.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, app::test::kHangLimit, [&] { return finished_; }));
    return calls_;
  }
  // Does not wait, unlike calls(), so a test can ask whether the enumeration had ended by the time
  // the call returned.
  bool finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  void add(std::string call, bool finish = false) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    // Once set, the flag stays set: a call that came after the finish would be recorded but could
    // not undo it.
    finished_ = finished_ || finish;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool finished_ = false;
};

// The least the store needs before it asks for changes or children: one signed-in storage, and
// below it a personal root whose folder "r" is the parent of the nodes in these tests.
const json kSignedIn = {{"storages", {{{"key", "k1"}, {"logged_in", true}}}}};
const json kRoots = json::array({{{"id", "s1"}, {"kind", "personal"}, {"root_id", "r"}}});

class Enumerators : public ::testing::Test {
 protected:
  void SetUp() override {
    fp::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    });
  }
  // The sink holds a pointer to this fixture, so it has to go before the members it writes to are
  // destroyed.
  void TearDown() override { fp::setLogSink({}); }

  // The core answers "changes" with `page` and lists folders with two files.
  // `failure`, when given, is the core's answer to "changes" instead of the page.
  void serve(json page, json failure = nullptr) {
    core.reset();  // its end would take the new socket's name with it
    core = std::make_unique<ScriptedCore>(
        home.container() / "default.sock",
        [this, page, failure](int fd, const std::optional<json>& r) {
          const std::string cmd = r ? r->value("cmd", "") : "";
          {
            std::lock_guard lock(mu);
            // The cursor is added to the name when the request has one, so "changes c1" and a bare
            // "changes" tell apart a request from an anchor and one from the start.
            commands.push_back(
                cmd + (r && r->contains("cursor") ? " " + (*r)["cursor"].get<std::string>() : ""));
          }
          json result;
          if (cmd == "status") result = kSignedIn;
          if (cmd == "list_remote") result = kRoots;
          if (cmd == "list_children")
            result =
                json::array({{{"id", "a"}, {"parent_id", "r"}}, {{"id", "b"}, {"parent_id", "r"}}});
          // Only "changes" is refused. The commands before it still succeed, so the failure meets
          // the enumerator at the step under test.
          if (cmd == "changes" && !failure.is_null()) return ScriptedCore::reply(fd, failure);
          if (cmd == "changes") result = page;
          ScriptedCore::reply(fd, {{"ok", true}, {"result", result}});
        });
  }
  // The enumerator is a temporary and may be gone before the finish arrives. The recorder is
  // shared, so it stays alive for the wait.
  std::vector<std::string> changes_from(const fp::SyncAnchor& anchor) {
    auto recorder = std::make_shared<Recorder>();
    FileProviderEnumerator(fp::kWorkingSet, store).enumerateChanges(recorder, anchor);
    return recorder->calls();
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return commands;
  }

  TestHome home;
  std::unique_ptr<ScriptedCore> core;
  std::shared_ptr<SkStore> store = std::make_shared<SkStore>("default");
  std::mutex mu;
  std::vector<std::string> log, commands;
};

json node(const std::string& id) {
  return {{"id", id}, {"parent_id", "r"}, {"storage_id", "s1"}};
}

TEST_F(Enumerators, AChangePageReportsUpdatesThenDeletionsThenItsAnchor) {
  // The deletion stands between two updates in the page, but the observer must get one call with
  // both updates and then one with the deletion. "created" and "renamed" are reported alike, as
  // updates.
  serve({{"cursor", "c2"},
         {"has_more", false},
         {"changes",
          {{{"op", "created"}, {"node", node("n1")}},
           {{"op", "deleted"}, {"node_id", "n2"}},
           {{"op", "renamed"}, {"node", node("n3")}}}}});
  EXPECT_EQ(changes_from("c1"),
            (std::vector<std::string>{"updated n1 n3", "deleted n2", "anchor c2"}));
  // Checked before the next enumerations, which may add lines of their own to the log.
  EXPECT_EQ(log,
            std::vector<std::string>{
                "Skerry FP: изменения NSFileProviderWorkingSetContainerItemIdentifier с курсора "
                "c1: обновлено 2, удалено 1, сброс 0"});
  // An anchor that is no UTF-8, or none, asks from no cursor.
  EXPECT_EQ(changes_from("\xff\xfe").back(), "anchor c2");
  EXPECT_EQ(changes_from("").back(), "anchor c2");
  // Three enumerations, but "status" and "list_remote" appear once: the store keeps what it
  // learned from them. The list holds the commands since the fixture began, so a further call
  // placed above would change it.
  EXPECT_EQ(sent(), (std::vector<std::string>{"status", "list_remote", "changes c1", "changes",
                                              "changes"}));
}

TEST_F(Enumerators, MoreComesOnlyFromAnAnchorThatMoved) {
  // If an unmoved anchor came with "more", the system would ask again from the same place without
  // end. So the third case, from c1 to c1, drops the flag, and so does the last, where no cursor
  // came and the anchor is empty. With no changes in the page, neither updates nor deletions are
  // reported.
  const std::vector<std::tuple<json, fp::SyncAnchor, std::string>> cases = {
      {{{"cursor", "c2"}, {"has_more", true}}, "c1", "anchor c2 more"},
      {{{"cursor", "c2"}, {"has_more", false}}, "c1", "anchor c2"},
      {{{"cursor", "c1"}, {"has_more", true}}, "c1", "anchor c1"},
      {{{"has_more", true}}, "c1", "anchor "},
  };
  for (const auto& [page, from, last] : cases) {
    serve(page);
    EXPECT_EQ(changes_from(from), std::vector<std::string>{last}) << page;
  }
}

TEST_F(Enumerators, AResetEndsWithTheExpiredAnchor) {
  serve({{"cursor", "c9"},
         {"reset", true},
         {"changes", {{{"op", "created"}, {"node", node("n1")}}}}});
  // The page carries a created node, but the observer gets the error alone. -1002 is the File
  // Provider code for an expired sync anchor, on which the system lists afresh. The node still
  // counts in the log line, as "обновлено 1".
  EXPECT_EQ(changes_from("c1"), std::vector<std::string>{"error NSFileProviderErrorDomain -1002"});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with("обновлено 1, удалено 0, сброс 1")) << log[0];
}

TEST_F(Enumerators, ACursorTheCoreCannotReadExpiresTheAnchor) {
  // The core refuses the whole command here instead of sending a page with "reset", and the code
  // "invalid_cursor" must lead to the same expired anchor. No page arrived, so there is nothing to
  // count and the log stays empty.
  serve(nullptr, {{"ok", false}, {"error", "Курсор не разобран"}, {"code", "invalid_cursor"}});
  EXPECT_EQ(changes_from("garbage"),
            std::vector<std::string>{"error NSFileProviderErrorDomain -1002"});
  EXPECT_TRUE(log.empty());
}

TEST_F(Enumerators, ListingsAndAnchors) {
  serve({{"cursor", "now"}});
  auto folder = std::make_shared<Recorder>();
  FileProviderEnumerator(fp::kRootContainer, store).enumerateItems(folder, {});
  EXPECT_EQ(folder->calls(), (std::vector<std::string>{"items 2", "end"}));

  // The working set lists nothing and asks nothing, before the call returns.
  const auto before = sent().size();
  auto working = std::make_shared<Recorder>();
  FileProviderEnumerator(fp::kWorkingSet, store).enumerateItems(working, {});
  // This has to be asked before calls(), which would wait and so hide a finish that came late.
  EXPECT_TRUE(working->finished());
  EXPECT_EQ(working->calls(), std::vector<std::string>{"end"});
  EXPECT_EQ(sent().size(), before);

  // The answer may come from another thread, so the promise carries it over and get() waits for
  // it. "now" can only be the cursor of the "changes" reply, as no other scripted answer contains
  // it.
  std::promise<fp::SyncAnchor> anchor;
  FileProviderEnumerator(fp::kRootContainer, store).currentSyncAnchor([&](fp::SyncAnchor a) {
    anchor.set_value(std::move(a));
  });
  EXPECT_EQ(anchor.get_future().get(), "now");

  // Without a core the current anchor is empty, not an error.
  core.reset();
  std::promise<fp::SyncAnchor> none;
  FileProviderEnumerator(fp::kRootContainer, store).currentSyncAnchor([&](fp::SyncAnchor a) {
    none.set_value(std::move(a));
  });
  EXPECT_EQ(none.get_future().get(), "");
}

TEST_F(Enumerators, TheTrashIsEmptyAndKeepsItsAnchor) {
  // No core is started in this test, so everything the trash reports has to be made without one.
  FileProviderExtension extension({"ru.orlenta.skerry.default", ""}, nullptr);
  std::optional<fp::Error> error;
  auto trash = extension.enumerator(fp::kTrashContainer, {}, error);
  ASSERT_TRUE(trash);
  auto items = std::make_shared<Recorder>();
  trash->enumerateItems(items, {});
  EXPECT_EQ(items->calls(), std::vector<std::string>{"end"});
  auto changes = std::make_shared<Recorder>();
  trash->enumerateChanges(changes, "whatever");
  // The anchor goes back exactly as it was given and without "more", so the system sees nothing
  // new and stops asking.
  EXPECT_EQ(changes->calls(), std::vector<std::string>{"anchor whatever"});
  fp::SyncAnchor anchor;
  // The anchor is read right after the call with no wait, so the trash has to run the callback
  // before it returns.
  trash->currentSyncAnchor([&](fp::SyncAnchor a) { anchor = a; });
  EXPECT_EQ(anchor, "empty");
  EXPECT_EQ(sent().size(), 0u);
}

}  // namespace
}  // namespace skfp::test
