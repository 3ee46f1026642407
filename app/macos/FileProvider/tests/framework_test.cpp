/*
 * Drives the fp layer directly, with no extension and no core. The fixture tests put a
 * FileProviderManager over a scratch folder, where managers share their domains through files, and
 * a signal reaches a listener through the manager's socket. A domain has to be added before
 * forDomain gives a manager for it. The remaining tests call free functions and the work queues;
 * those that change HOME or the log sink put it back, because both are shared by the whole
 * process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "fp_manager.h"
#include "fp_system.h"
#include "fp_types.h"
#include "support/hang_limit.h"

namespace {

namespace fs = std::filesystem;

// Registry, Signals and System are aliases of this one fixture, so their tests get suite names of
// their own but the same set-up.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running side by side, and the random number separates
    // tests within one process.
    dir = fs::temp_directory_path() /
          ("fp-fw-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // lstat looks at the entry itself and does not follow a link. The mask drops the file type:
  // 0100600 for a regular file becomes 0600.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path dir;
};

using Registry = Scratch;

TEST_F(Registry, KeepsDomainsInOnePrivateFileSeenByEveryManager) {
  fp::FileProviderManager system(dir / "fp");
  ASSERT_EQ(system.add({"ru.orlenta.skerry.default", "Skerry"}), std::nullopt);
  ASSERT_EQ(system.add({"ru.orlenta.skerry.s2", "Второй"}), std::nullopt);
  // Adding a known identifier again replaces its name and keeps its place, so the list below has
  // two entries and not three.
  ASSERT_EQ(system.add({"ru.orlenta.skerry.s2", "Renamed"}), std::nullopt);
  ASSERT_EQ(system.setUserEnabled("ru.orlenta.skerry.s2", false), std::nullopt);

  EXPECT_EQ(mode_of(dir / "fp" / "domains.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "fp" / "domains.json.part"));
  // A second manager has only the folder in common with the first, so what it lists must have come
  // from disk.
  fp::FileProviderManager other(dir / "fp");
  const auto listed = other.domains();
  ASSERT_TRUE(listed.value);
  const std::vector<fp::Domain> expected = {{"ru.orlenta.skerry.default", "Skerry", true},
                                            {"ru.orlenta.skerry.s2", "Renamed", false}};
  EXPECT_EQ(*listed.value, expected);
  EXPECT_TRUE(other.forDomain({"ru.orlenta.skerry.default", ""}));
  EXPECT_FALSE(other.forDomain({"ru.orlenta.skerry.none", ""}));
  // The value returned is an optional error, so true here means that the unknown domain was
  // refused.
  EXPECT_TRUE(other.setUserEnabled("ru.orlenta.skerry.none", true));
}

TEST_F(Registry, RemovalHandsBackTheFilesItKeptAndForgetsTheDomain) {
  fp::FileProviderManager system(dir / "fp");
  const fp::Domain plain{"ru.orlenta.skerry.a", "A"};
  const fp::Domain busy{"ru.orlenta.skerry.b", "B"};
  ASSERT_EQ(system.add(plain), std::nullopt);
  ASSERT_EQ(system.add(busy), std::nullopt);
  const auto root = system.forDomain(busy)->userVisibleURL(fp::kRootContainer);
  ASSERT_TRUE(root.value);
  // The folder must exist once its URL has been given out, or this stream would fail to open and
  // write nothing without a word.
  std::ofstream(*root.value / "unsent.txt") << "draft";

  const auto removed_plain = system.remove(plain);
  EXPECT_EQ(removed_plain.error, std::nullopt);
  // No error and no value together mean that the domain is gone and there was nothing to hand
  // back.
  EXPECT_EQ(removed_plain.value, std::nullopt);
  const auto removed_busy = system.remove(busy);
  ASSERT_TRUE(removed_busy.value);
  std::ifstream kept(*removed_busy.value / "unsent.txt");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "draft");
  EXPECT_FALSE(system.forDomain(busy));
  EXPECT_EQ(system.domains().value->size(), 0u);

  const auto again = system.remove(busy);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->code, fp::kNoSuchItem);
}

TEST_F(Registry, IdentifiersNeverLeaveTheDomainsFolder) {
  fp::FileProviderManager system(dir / "fp");
  // Each of these would be dangerous as a raw folder name: a climbing path, the parent itself, a
  // hidden name, and nothing at all. All must become one visible name directly below Domains.
  for (const std::string id : {"ru.orlenta.skerry.a/../../x", "..", ".hidden", ""}) {
    const auto folder = system.domainFolder(id);
    EXPECT_EQ(folder.parent_path(), dir / "fp" / "Domains") << id;
    EXPECT_NE(folder.filename(), "..");
    EXPECT_NE(folder.filename().string().front(), '.');
  }
  ASSERT_EQ(system.add({"ru.orlenta.skerry.a/b", "slash"}), std::nullopt);
  // A slash taken literally would have made this folder, with "b" inside it.
  EXPECT_FALSE(fs::exists(dir / "fp" / "Domains" / "ru.orlenta.skerry.a"));
}

TEST_F(Registry, DomainFoldersAreMadePrivateOnDemand) {
  fp::FileProviderManager system(dir / "fp");
  ASSERT_EQ(system.add({"ru.orlenta.skerry.a", "A"}), std::nullopt);
  const auto manager = system.forDomain({"ru.orlenta.skerry.a", ""});
  ASSERT_TRUE(manager);
  const auto tmp = manager->temporaryDirectory();
  ASSERT_TRUE(tmp.value);
  EXPECT_EQ(mode_of(*tmp.value), 0700u);
  EXPECT_EQ(mode_of(dir / "fp"), 0700u);
  // An identifier that the domain does not know gets an error and not an invented path.
  const auto other = manager->userVisibleURL("n1");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->code, fp::kNoSuchItem);
}

using Signals = Scratch;

TEST_F(Signals, ReachTheDriverWhenItListensAndAreTakenWhenItDoesNot) {
  fp::FileProviderManager system(dir / "fp");
  ASSERT_EQ(system.add({"ru.orlenta.skerry.a", "A"}), std::nullopt);
  const auto manager = system.forDomain({"ru.orlenta.skerry.a", ""});
  // Sent with nobody listening. Had it been kept, the second wait below would return the working
  // set again and not the root container.
  EXPECT_EQ(manager->signalEnumerator(fp::kWorkingSet), std::nullopt);

  fp::SignalListener driver(system.driverSocket());
  ASSERT_TRUE(driver.listening());
  EXPECT_EQ(mode_of(system.driverSocket()), 0600u);
  ASSERT_EQ(manager->signalEnumerator(fp::kWorkingSet), std::nullopt);
  ASSERT_EQ(manager->signalEnumerator(fp::kRootContainer), std::nullopt);
  const auto first = driver.wait(app::test::kHangLimit);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->domain, "ru.orlenta.skerry.a");
  EXPECT_EQ(first->container, fp::kWorkingSet);
  const auto second = driver.wait(app::test::kHangLimit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->container, fp::kRootContainer);
  // A zero wait only looks: two signals were sent to the listener and two were taken, so nothing
  // may be left.
  EXPECT_FALSE(driver.wait(std::chrono::milliseconds(0)));
}

using System = Scratch;

TEST_F(System, GroupContainerIsMadePrivateBelowTheHome) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("HOME", dir.c_str(), 1);
  const auto container = fp::containerForSecurityApplicationGroup("M4QZT7XW2P.ru.orlenta.skerry");
  ::unsetenv("HOME");
  // Both results are taken first and asserted on only after HOME is restored, so a failure cannot
  // leave it changed for later tests.
  const auto none = fp::containerForSecurityApplicationGroup("M4QZT7XW2P.ru.orlenta.skerry");
  if (saved) ::setenv("HOME", before.c_str(), 1);
  ASSERT_TRUE(container);
  EXPECT_EQ(*container, dir / "Library" / "Group Containers" / "M4QZT7XW2P.ru.orlenta.skerry");
  EXPECT_EQ(mode_of(*container), 0700u);
  EXPECT_FALSE(none);
}

TEST(WorkQueues, RunJobsSideBySide) {
  // The second job lets the first one go: on a queue that ran one job at a time this would hang.
  for (fp::WorkQueue* queue : {&fp::userInitiatedQueue(), &fp::utilityQueue()}) {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, finished = false;
    queue->async([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
      finished = true;
      // Notified with the mutex held, so the waiting test cannot go on and destroy cv before this
      // call is done.
      cv.notify_all();
    });
    queue->async([&] {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The jobs refer to locals of this loop, so the test waits for the first to finish. The
    // predicate also covers a job that finished before the wait began.
    EXPECT_TRUE(cv.wait_for(lock, app::test::kHangLimit, [&] { return finished; }));
  }
}

// The last extension decides, in any letter case. A leading dot starts a name and not an
// extension, and a trailing dot leaves an empty one, so both fall back to data.
TEST(ContentTypes, FollowTheExtensionWithDataAsTheFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "com.adobe.pdf"},    {"Photo.JPG", "public.jpeg"},
      {"notes.txt", "public.plain-text"}, {"archive.tar.zip", "public.zip-archive"},
      {"README", "public.data"},          {".profile", "public.data"},
      {"strange.xyzzy", "public.data"},   {"trailing.", "public.data"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(fp::contentTypeForFilename(name), type) << name;
}

TEST(Log, LinesReachTheSink) {
  std::vector<std::string> lines;
  fp::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  fp::systemLog("Skerry FP: строка");
  // The sink refers to the local vector, so it must be removed before the test returns. A line
  // logged without a sink is simply dropped.
  fp::setLogSink({});
  fp::systemLog("not seen");
  EXPECT_EQ(lines, std::vector<std::string>{"Skerry FP: строка"});
}

}  // namespace
