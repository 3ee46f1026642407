// The store against a scripted core: the storage and root it chooses, and the change feed as
// items and deletions.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "file_provider_item.h"
#include "scripted_core.h"

namespace skfp::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers each command from a table; a command missing from it fails.
class Replies {
 public:
  // Worker threads read this table without a lock, so it is filled before serve() starts the core.
  std::map<std::string, std::function<json(const json&)>> by_command;

  // The handler keeps a pointer to this object, which therefore has to outlive the requests it
  // answers.
  ScriptedCore::Handler handler() {
    return [this](int fd, const std::optional<json>& request) {
      const std::string cmd = request ? request->value("cmd", "") : "";
      {
        std::lock_guard lock(mu_);
        // Counted before the lookup, so a command that has no entry is counted too.
        ++counts_[cmd];
      }
      const auto found = by_command.find(cmd);
      if (found == by_command.end())
        return ScriptedCore::reply(fd, {{"ok", false}, {"error", "нет " + cmd}});
      ScriptedCore::reply(fd, found->second(*request));
    };
  }
  // Looking up an unseen command inserts a zero, so even this read changes the map and needs the
  // lock.
  int count(const std::string& cmd) {
    std::lock_guard lock(mu_);
    return counts_[cmd];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

json ok(json result) {
  return {{"ok", true}, {"result", std::move(result)}};
}
std::function<json(const json&)> answer(json result) {
  return [result](const json&) { return ok(result); };
}

const json kSignedIn = {{"storages", {{{"key", "k1"}, {"logged_in", true}}}}};
// The ids matter to the change feed below: "r" is the root itself and "s1" the storage whose nodes
// count as present.
const json kRoots = json::array({{{"id", "s1"}, {"kind", "personal"}, {"root_id", "r"}}});

class Store : public ::testing::Test {
 protected:
  void serve(Replies& replies) {
    // The old core goes first, because its destructor unlinks the socket path and would otherwise
    // remove the new core's socket.
    core.reset();
    core = std::make_unique<ScriptedCore>(home.container() / "default.sock", replies.handler());
    ASSERT_TRUE(core->listening());
  }
  TestHome home;
  std::unique_ptr<ScriptedCore> core;
};

TEST_F(Store, ChoosesTheSignedInStorageAndItsPersonalRoot) {
  struct Case {
    json status;
    json roots;
    std::optional<std::string> key, root;  // none: fails
    std::optional<long> code;              // of the failure, through providerError
  };
  // The signed-out storage comes first, so taking the first entry would give "k1" where "k2" is
  // expected.
  const json two = {
      {"storages", {{{"key", "k1"}, {"logged_in", false}}, {{"key", "k2"}, {"logged_in", true}}}}};
  // A personal root wins even when listed after a team's, and without one the team's "t" is taken
  // ahead of the shared "s". No signed-in storage, an empty list and a status that is no object
  // all count as not authenticated. A signed-in storage with no roots, or with a root_id that is a
  // number, fails with code 1.
  const std::vector<Case> cases = {
      {two, kRoots, "k2", "r", {}},
      {kSignedIn,
       {{{"kind", "team"}, {"root_id", "t"}}, {{"kind", "personal"}, {"root_id", "p"}}},
       "k1",
       "p",
       {}},
      {kSignedIn,
       {{{"kind", "team"}, {"root_id", "t"}}, {{"kind", "shared_with_me"}, {"root_id", "s"}}},
       "k1",
       "t",
       {}},
      {{{"storages", {{{"key", "k1"}, {"logged_in", false}}}}},
       kRoots,
       {},
       {},
       fp::kNotAuthenticated},
      {{{"storages", json::array()}}, kRoots, {}, {}, fp::kNotAuthenticated},
      {json::array(), kRoots, {}, {}, fp::kNotAuthenticated},
      {kSignedIn, json::array(), {}, {}, 1},
      {kSignedIn, {{{"kind", "personal"}, {"root_id", 5}}}, {}, {}, 1},
  };
  for (const auto& c : cases) {
    Replies replies;
    replies.by_command["status"] = answer(c.status);
    replies.by_command["list_remote"] = [&](const json& request) {
      // The roots must be asked for with the chosen key. A case that expects no key compares the
      // value with itself, so it passes whatever was sent.
      EXPECT_EQ(request.value("storage_key", ""), c.key.value_or(request.value("storage_key", "")));
      return ok(c.roots);
    };
    serve(replies);
    // A new store for each case, since a store keeps the storage and root it has resolved.
    SkStore store("default");
    auto key = store.key();
    ASSERT_EQ(bool(key), bool(c.key)) << c.status << c.roots;
    if (c.key) {
      EXPECT_EQ(*key, *c.key);
      EXPECT_EQ(store.rootForItems(), *c.root);
    } else {
      EXPECT_EQ(SkStore::providerError(key.error()).code, *c.code);
      // After a failed choice the root is an empty string and not an error.
      EXPECT_EQ(store.rootForItems(), "");
    }
    // Joins the workers while `replies` and the case they refer to still exist.
    core.reset();
  }
}

// Eight threads ask for different nodes through one fresh store, so each needs the key and root at
// about the same time. The counts of 1 show that the first resolution is shared and not repeated
// by each caller. std::launch::async matters: deferred tasks would run one after another inside
// get().
TEST_F(Store, ConcurrentFirstRequestsResolveOnce) {
  Replies replies;
  replies.by_command["status"] = answer(kSignedIn);
  replies.by_command["list_remote"] = answer(kRoots);
  replies.by_command["node_info"] = [](const json& r) {
    return ok({{"id", r["node_id"]}, {"name", "x"}});
  };
  serve(replies);
  auto store = std::make_shared<SkStore>("default");
  std::vector<std::future<bool>> asks;
  for (int i = 0; i < 8; ++i)
    asks.push_back(std::async(std::launch::async,
                              [store, i] { return bool(store->item("n" + std::to_string(i))); }));
  for (auto& a : asks) EXPECT_TRUE(a.get());
  EXPECT_EQ(replies.count("status"), 1);
  EXPECT_EQ(replies.count("list_remote"), 1);
}

TEST_F(Store, RepliesThatAreNoItemsAreNotUnderstood) {
  // Each result comes in a successful reply, so the error must arise from its form: a string, no
  // id, a numeric id, an empty id.
  for (const json& result : {json("n1"), json::object(), json({{"id", 5}}), json({{"id", ""}})}) {
    Replies replies;
    replies.by_command["status"] = answer(kSignedIn);
    replies.by_command["list_remote"] = answer(kRoots);
    replies.by_command["node_info"] = answer(result);
    serve(replies);
    SkStore store("default");
    auto item = store.item("n1");
    ASSERT_FALSE(item) << result;
    EXPECT_EQ(failure_text(item.error()), kNotParsed);
    core.reset();
  }
}

TEST_F(Store, AChangePageGivesEachNodesLastStateOnce) {
  Replies replies;
  replies.by_command["status"] = answer(kSignedIn);
  replies.by_command["list_remote"] = answer(kRoots);
  // Serves the entries that name a node without describing it: "gone" no longer exists, "odd"
  // gives a result that is no node, and another id gets a full node.
  replies.by_command["node_info"] = [](const json& r) {
    if (r["node_id"] == "gone") return json{{"ok", false}, {"error", "нет"}, {"code", "not_found"}};
    if (r["node_id"] == "odd") return ok("not a node");
    return ok({{"id", r["node_id"]}, {"name", "asked"}, {"storage_id", "s1"}});
  };
  const auto node = [](std::string id, std::string storage = "s1") {
    return json{{"id", id}, {"name", id + ".txt"}, {"parent_id", "r"}, {"storage_id", storage}};
  };
  json seen_request;
  // The last entry of a node decides: n22 is deleted, then restored, and ends as updated; n23 is
  // created, then deleted, and ends as deleted. The root "r" appears in neither list. Revoked
  // access (n24) and a move to storage "s38" (n26) count as deletions. n27 has no node attached
  // and is asked for. The policy change, "wipe", the node without an id and the bare string add
  // nothing.
  replies.by_command["changes"] = [&](const json& r) {
    seen_request = r;
    return ok({{"cursor", "c2"},
               {"has_more", true},
               {"changes",
                {{{"op", "deleted"}, {"node_id", "n22"}},
                 {{"op", "restored"}, {"node_id", "n22"}, {"node", node("n22")}},
                 {{"op", "created"}, {"node", node("n23")}},
                 {{"op", "deleted"}, {"node_id", "n23"}},
                 {{"op", "deleted"}, {"node_id", "r"}},
                 {{"op", "updated"}, {"node_id", "r"}, {"node", node("r")}},
                 {{"op", "access_revoked"}, {"node", node("n24")}},
                 {{"op", "policy_changed"}, {"node_id", "n25"}},
                 {{"op", "wipe"}},
                 {{"op", "moved"}, {"node", node("n26", "s38")}},
                 {{"op", "updated"}, {"node_id", "n27"}},
                 {{"op", "updated"}, {"node_id", "gone"}},
                 {{"op", "updated"}, {"node_id", "odd"}},
                 {{"op", "created"}, {"node", {{"name", "no id"}}}},
                 "not an entry"}}});
  };
  serve(replies);
  SkStore store("default");
  auto page = store.changes(std::string("c1"));
  ASSERT_TRUE(page) << failure_text(page.error());
  // The recorded request can be read here because the core stored it before replying.
  EXPECT_EQ(seen_request,
            json({{"cmd", "changes"}, {"storage_key", "k1"}, {"limit", 500}, {"cursor", "c1"}}));
  std::vector<std::string> updated;
  for (const auto& item : page->updated) updated.push_back(item->itemIdentifier());
  EXPECT_EQ(updated, (std::vector<std::string>{"n22", "n27"}));
  EXPECT_EQ(page->deleted, (std::vector<std::string>{"n23", "n24", "n26"}));
  EXPECT_EQ(page->cursor, "c2");
  EXPECT_TRUE(page->hasMore);
  EXPECT_FALSE(page->reset);
  // One question each for n27, "gone" and "odd"; the last two end in neither list, and n25 is not
  // asked about.
  EXPECT_EQ(replies.count("node_info"), 3);

  // No cursor, or an empty one, asks from the start.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(store.changes(none));
    EXPECT_FALSE(seen_request.contains("cursor"));
  }
}

}  // namespace
}  // namespace skfp::test
