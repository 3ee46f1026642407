#include "sync/watcher.h"
#include "sync/ignore.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <set>
#include <sstream>

#include "base/files.h"
#include "support/eventually.h"
#include "support/runtime.h"
#include "support/temp_dir.h"

namespace sk::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short enough to keep the suite quick, long enough that a loaded machine does not split a burst.
constexpr std::chrono::milliseconds kTestQuiet{250};

void write_file(const fs::path& path, const std::string& text = "x") {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a watcher's signals as they come and notes when each arrived. Its reading task owns what
// it writes to, so a test that fails early may drop the recorder before the watcher.
class Recorder {
 public:
  Recorder(client::test::Runtime& rt, Changes changes) : log_(std::make_shared<Log>()) {
    rt.start(loop(log_, std::move(changes)));
  }

  std::vector<Clock::time_point> signals() const {
    std::lock_guard lock(log_->mu);
    return log_->signals;
  }
  std::size_t count() const { return signals().size(); }
  // True once `n` signals have arrived.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(log_->mu);
    return log_->cv.wait_for(lock, sk::test::kHangLimit,
                             [&] { return log_->signals.size() >= n; });
  }
  bool wait_closed() {
    std::unique_lock lock(log_->mu);
    return log_->cv.wait_for(lock, sk::test::kHangLimit, [&] { return log_->closed; });
  }

 private:
  struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Clock::time_point> signals;
    bool closed = false;
  };

  static Task<void> loop(std::shared_ptr<Log> log, Changes changes) {
    for (;;) {
      const bool signal = co_await changes.next();
      std::lock_guard lock(log->mu);
      if (!signal) {
        log->closed = true;
        log->cv.notify_all();
        co_return;
      }
      log->signals.push_back(Clock::now());
      log->cv.notify_all();
    }
  }

  std::shared_ptr<Log> log_;
};

std::unique_ptr<FolderWatcher> start_watcher(client::test::Runtime& rt, const fs::path& folder,
                                             std::chrono::milliseconds quiet = kTestQuiet) {
  auto watcher = FolderWatcher::start(rt.executors(), folder, quiet);
  if (!watcher) ADD_FAILURE() << watcher.error().display();
  return watcher ? std::move(*watcher) : nullptr;
}

// Drops the watcher and checks that its channel closes, which also means its tasks have ended.
void stop(std::unique_ptr<FolderWatcher>& watcher, Recorder& recorder) {
  watcher.reset();
  EXPECT_TRUE(recorder.wait_closed());
}

struct BurstCase {
  const char* name;
  int bursts;
  int events_per_burst;
  std::chrono::milliseconds spacing;  // between the events of a burst
  std::chrono::milliseconds gap;      // between bursts
};

void PrintTo(const BurstCase& c, std::ostream* os) {
  *os << c.name;
}

class WatcherBursts : public testing::TestWithParam<BurstCase> {};

TEST_P(WatcherBursts, OneSignalPerBurstAfterItsLastEventAndTheQuietPeriod) {
  const BurstCase& c = GetParam();
  test::TempDir dir("sk-watch");
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, dir.path());
  ASSERT_TRUE(watcher);
  Recorder recorder(rt, watcher->changes());

  std::vector<Clock::time_point> first_event, last_event;
  for (int b = 0; b < c.bursts; ++b) {
    if (b > 0) std::this_thread::sleep_for(c.gap);
    first_event.push_back(Clock::now());
    for (int e = 0; e < c.events_per_burst; ++e) {
      if (e > 0) std::this_thread::sleep_for(c.spacing);
      write_file(dir / ("f" + std::to_string(e % 3)), "burst " + std::to_string(b));
    }
    last_event.push_back(Clock::now());
  }
  ASSERT_TRUE(recorder.wait_for_count(c.bursts)) << recorder.count();
  std::this_thread::sleep_for(kTestQuiet * 3);  // room for a signal too many
  stop(watcher, recorder);

  const auto signals = recorder.signals();
  ASSERT_EQ(signals.size(), static_cast<std::size_t>(c.bursts));
  for (int b = 0; b < c.bursts; ++b) {
    EXPECT_GE(signals[b] - last_event[b], kTestQuiet) << "burst " << b;
    if (b + 1 < c.bursts) {
      EXPECT_LT(signals[b], first_event[b + 1]) << "burst " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Debounce, WatcherBursts,
                         testing::Values(BurstCase{"OneEvent", 1, 1, 0ms, 0ms},
                                         // Spread over four quiet periods, but never quiet for one.
                                         BurstCase{"LongBurst", 1, 20, kTestQuiet / 5, 0ms},
                                         BurstCase{"TwoBurstsApart", 2, 5, 10ms, kTestQuiet * 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderWatcher, KeepsAtMostFourSignalsForAnIdleReaderThenClosesAfterThem) {
  test::TempDir dir("sk-watch");
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, dir.path());
  ASSERT_TRUE(watcher);
  Changes changes = watcher->changes();

  for (int burst = 0; burst < 5; ++burst) {
    write_file(dir / "f", std::to_string(burst));
    std::this_thread::sleep_for(kTestQuiet * 3);
  }
  watcher.reset();
  Recorder recorder(rt, changes);
  ASSERT_TRUE(recorder.wait_closed());
  EXPECT_EQ(recorder.count(), 4u);

  // Closed stays closed for a later reader too.
  Recorder late(rt, changes);
  EXPECT_TRUE(late.wait_closed());
  EXPECT_EQ(late.count(), 0u);
}

// The self-check's probe and the pair's marker, both the engine's own files in the root.
TEST(FolderWatcher, TheSelfChecksProbeInTheRootIsNoChange) {
  test::TempDir dir("sk-watch");
  fs::create_directory(dir / "sub");
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, dir.path());
  ASSERT_TRUE(watcher);
  Changes changes = watcher->changes();

  // The probe written and removed as the self-check does it: nothing to sync.
  const std::string probe = std::string(kSelfCheckProbe) + "5f3a9c01d2e4b687";
  write_file(dir / probe);
  fs::remove(dir / probe);
  // The marker written as a cycle writes it: a part, renamed into place.
  write_file(dir / (std::string(kPairMarker) + ".tmp"));
  fs::rename(dir / (std::string(kPairMarker) + ".tmp"), dir / kPairMarker);
  std::this_thread::sleep_for(kTestQuiet * 3);
  // The same name anywhere else is a file of the user's.
  write_file(dir / "sub" / probe);
  std::this_thread::sleep_for(kTestQuiet * 3);
  watcher.reset();
  Recorder recorder(rt, changes);
  ASSERT_TRUE(recorder.wait_closed());
  EXPECT_EQ(recorder.count(), 1u);
}

struct FolderCase {
  const char* name;
  // Makes a folder inside the watched one (or before the start) and names it.
  std::function<fs::path(const fs::path& watched, const fs::path& outside)> make;
  bool before_start;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

class WatcherFolders : public testing::TestWithParam<FolderCase> {};

// A file written deep inside the folder must be seen, whenever and however its folder got there.
TEST_P(WatcherFolders, SeesFilesWrittenIntoFoldersBelowTheRoot) {
  const FolderCase& c = GetParam();
  test::TempDir dir("sk-watch");
  test::TempDir outside("sk-watch-out");
  client::test::Runtime rt;
  fs::path deep;
  if (c.before_start) deep = c.make(dir.path(), outside.path());
  auto watcher = start_watcher(rt, dir.path());
  ASSERT_TRUE(watcher);
  Recorder recorder(rt, watcher->changes());

  std::size_t seen = 0;
  if (!c.before_start) {
    deep = c.make(dir.path(), outside.path());
    ASSERT_TRUE(recorder.wait_for_count(1));  // the folder's arrival is a change itself
    std::this_thread::sleep_for(kTestQuiet * 2);
    seen = recorder.count();
  }
  write_file(deep / "inside.txt");
  EXPECT_TRUE(recorder.wait_for_count(seen + 1)) << deep;
  stop(watcher, recorder);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, WatcherFolders,
    testing::Values(FolderCase{"PresentAtStart",
                               [](const fs::path& w, const fs::path&) {
                                 fs::create_directories(w / "a/b/c");
                                 return w / "a/b/c";
                               },
                               true},
                    // Made in one go: the inner folders exist before the outer one is watched.
                    FolderCase{"CreatedNested",
                               [](const fs::path& w, const fs::path&) {
                                 fs::create_directories(w / "a/b/c");
                                 return w / "a/b/c";
                               },
                               false},
                    FolderCase{"MovedIn",
                               [](const fs::path& w, const fs::path& out) {
                                 fs::create_directories(out / "tree/inner");
                                 fs::rename(out / "tree", w / "tree");
                                 return w / "tree/inner";
                               },
                               false},
                    // A watched folder renamed: its new path must be used for what appears in it.
                    FolderCase{"RenamedInside",
                               [](const fs::path& w, const fs::path&) {
                                 fs::create_directories(w / "old/inner");
                                 std::this_thread::sleep_for(kTestQuiet);
                                 fs::rename(w / "old", w / "new");
                                 std::this_thread::sleep_for(kTestQuiet);
                                 fs::create_directory(w / "new/made-later");
                                 return w / "new/made-later";
                               },
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FolderWatcher, StartFailsWithTheSystemErrorWhenTheFolderCannotBeWatched) {
  test::TempDir dir("sk-watch");
  write_file(dir / "plain-file");
  client::test::Runtime rt;
  const struct {
    fs::path path;
    int code;
  } cases[] = {{dir / "missing", ENOENT}, {dir / "plain-file", ENOTDIR}};
  for (const auto& c : cases) {
    auto watcher = FolderWatcher::start(rt.executors(), c.path);
    ASSERT_FALSE(watcher) << c.path;
    EXPECT_EQ(watcher.error().kind(), ErrorKind::io) << c.path;
    EXPECT_EQ(watcher.error().text(), files::errno_error(c.code).text()) << c.path;
  }
}

TEST(FolderWatcher, RemovedRootIsOneMoreChangeAndTheWatcherStillStopsCleanly) {
  test::TempDir dir("sk-watch");
  const fs::path root = dir / "pair";
  fs::create_directories(root / "sub");
  write_file(root / "sub/f");
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, root);
  ASSERT_TRUE(watcher);
  Recorder recorder(rt, watcher->changes());

  fs::remove_all(root);
  EXPECT_TRUE(recorder.wait_for_count(1));
  std::this_thread::sleep_for(kTestQuiet * 3);
  EXPECT_EQ(recorder.count(), 1u);
  stop(watcher, recorder);
}

// The pair's folder gone and made again at its path: the new folder is watched, its return is a
// change, and nothing else happening beside it meanwhile wakes the pair.
TEST(FolderWatcher, RootMadeAgainAtItsPathIsWatchedAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&root)> take_away, bring_back;
  };
  const std::vector<Case> cases = {
      {"removed, then made again", [](const fs::path& root) { fs::remove_all(root); },
       [](const fs::path& root) { fs::create_directory(root); }},
      {"moved away, then another moved in",
       [](const fs::path& root) { fs::rename(root, root.string() + "-away"); },
       [](const fs::path& root) {
         fs::create_directories(root.string() + "-new/sub");
         fs::rename(root.string() + "-new", root);
       }},
      {"removed with its parent, then both made again",
       [](const fs::path& root) { fs::remove_all(root.parent_path()); },
       [](const fs::path& root) { fs::create_directories(root); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("sk-watch");
    const fs::path root = dir / "parent" / "pair";
    fs::create_directories(root / "sub");
    client::test::Runtime rt;
    auto watcher = start_watcher(rt, root);
    ASSERT_TRUE(watcher);
    Recorder recorder(rt, watcher->changes());

    c.take_away(root);
    ASSERT_TRUE(recorder.wait_for_count(1));
    std::this_thread::sleep_for(kTestQuiet * 3);
    const std::size_t gone = recorder.count();
    // What happens beside the missing folder is none of the pair's business.
    fs::create_directories(dir / "parent");
    write_file(dir / "parent" / "beside.txt");
    write_file(dir / "beside.txt");
    std::this_thread::sleep_for(kTestQuiet * 3);
    EXPECT_EQ(recorder.count(), gone);

    c.bring_back(root);
    ASSERT_TRUE(recorder.wait_for_count(gone + 1));
    std::this_thread::sleep_for(kTestQuiet * 2);
    const std::size_t back = recorder.count();
    write_file(root / "inside.txt");
    EXPECT_TRUE(recorder.wait_for_count(back + 1));
    fs::create_directories(root / "made/later");
    std::this_thread::sleep_for(kTestQuiet * 2);
    const std::size_t made = recorder.count();
    write_file(root / "made/later/deep.txt");
    EXPECT_TRUE(recorder.wait_for_count(made + 1));
    stop(watcher, recorder);
  }
}

// The inodes the process's inotify descriptors watch, as the system lists them.
std::set<ino_t> watched_inodes() {
  std::set<ino_t> out;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    // One line per watch: "inotify wd:1 ino:3c51a sdev:… mask:…", the inode in hexadecimal.
    std::istringstream info(read_text(fs::path("/proc/self/fdinfo") / fd.path().filename()));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("inotify ")) continue;
      std::istringstream words(line);
      for (std::string word; words >> word;)
        if (word.starts_with("ino:")) out.insert(std::stoull(word.substr(4), nullptr, 16));
    }
  }
  return out;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A folder moved out of the pair's folder is no part of it any more: what happens in it must not
// wake the pair. A folder moved inside keeps its watches.
TEST(FolderWatcher, FoldersMovedOutLoseTheirWatches) {
  test::TempDir dir("sk-watch");
  test::TempDir outside("sk-watch-out");
  fs::create_directories(dir / "out/inner/deeper");
  fs::create_directories(dir / "stay/inner");
  const std::vector<ino_t> leaving = {inode_of(dir / "out"), inode_of(dir / "out/inner"),
                                      inode_of(dir / "out/inner/deeper")};
  const std::vector<ino_t> staying = {inode_of(dir.path()), inode_of(dir / "stay"),
                                      inode_of(dir / "stay/inner")};
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, dir.path());
  ASSERT_TRUE(watcher);
  Recorder recorder(rt, watcher->changes());
  for (const ino_t ino : leaving) ASSERT_TRUE(watched_inodes().contains(ino));

  fs::rename(dir / "out", outside / "out");
  fs::rename(dir / "stay", dir / "moved");
  ASSERT_TRUE(recorder.wait_for_count(1));
  const auto gone = [&] {
    const auto watched = watched_inodes();
    for (const ino_t ino : leaving)
      if (watched.contains(ino)) return false;
    return true;
  };
  EXPECT_TRUE(sk::test::eventually(gone));
  const auto watched = watched_inodes();
  for (const ino_t ino : staying) EXPECT_TRUE(watched.contains(ino)) << ino;

  // The folder moved inside still counts, under its new name.
  const std::size_t seen = recorder.count();
  write_file(dir / "moved/inner/f");
  EXPECT_TRUE(recorder.wait_for_count(seen + 1));
  stop(watcher, recorder);
}

// The client's own folders below the pair's folder are never watched, those there at the start
// and one that comes in later, nor anything below them: their writes are no change of the pair.
TEST(FolderWatcher, LeftOutFoldersAreNotWatched) {
  test::TempDir dir("sk-watch");
  test::TempDir outside("sk-watch-out");
  fs::create_directories(dir / "own/sub");
  fs::create_directories(dir / "user");
  fs::create_directories(outside / "late/sub");
  const auto id_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  };
  const std::vector<ino_t> left_out = {inode_of(dir / "own"), inode_of(dir / "own/sub"),
                                       inode_of(outside / "late"), inode_of(outside / "late/sub")};
  client::test::Runtime rt;
  auto started = FolderWatcher::start(rt.executors(), dir.path(), kTestQuiet,
                                      {id_of(dir / "own"), id_of(outside / "late")});
  ASSERT_TRUE(started) << started.error().display();
  auto watcher = std::move(*started);
  Recorder recorder(rt, watcher->changes());
  EXPECT_TRUE(watched_inodes().contains(inode_of(dir / "user")));

  fs::rename(outside / "late", dir / "late");
  ASSERT_TRUE(recorder.wait_for_count(1));
  // The folder that came in last is watched once its arrival is walked.
  fs::create_directories(dir / "user/new");
  ASSERT_TRUE(
      sk::test::eventually([&] { return watched_inodes().contains(inode_of(dir / "user/new")); }));
  const auto watched = watched_inodes();
  for (const ino_t ino : left_out) EXPECT_FALSE(watched.contains(ino)) << ino;
  stop(watcher, recorder);
}

// More events than the system queues while nobody reads: the lost events still count as a change,
// and a folder made meanwhile (its creation among the lost) is watched after all.
TEST(FolderWatcher, LostEventsAreAChangeAndFoldersMadeMeanwhileGetWatched) {
  test::TempDir dir("sk-watch");
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, dir.path());
  ASSERT_TRUE(watcher);
  Recorder recorder(rt, watcher->changes());

  // Holds the io thread, so the watcher cannot read.
  std::promise<void> held, release;
  boost::asio::post(rt.io, [&held, go = release.get_future()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  const auto limit = std::stoi(read_text("/proc/sys/fs/inotify/max_queued_events"));
  for (int f = 0; f * 3 <= limit; ++f) write_file(dir / (std::to_string(f) + ".txt"));
  fs::create_directories(dir / "late/inner");
  release.set_value();

  ASSERT_TRUE(recorder.wait_for_count(1));
  std::this_thread::sleep_for(kTestQuiet * 2);
  const std::size_t seen = recorder.count();
  write_file(dir / "late/inner/f");
  EXPECT_TRUE(recorder.wait_for_count(seen + 1));
  stop(watcher, recorder);
}

// A folder copied in, ten thousand files in ten folders, at the real quiet period.
TEST(FolderWatcher, CopyOfTenThousandFilesGivesOneSignalAfterTheCopyEnds) {
  test::TempDir dir("sk-watch");
  client::test::Runtime rt;
  auto watcher = start_watcher(rt, dir.path(), kQuietPeriod);
  ASSERT_TRUE(watcher);
  Recorder recorder(rt, watcher->changes());

  Clock::time_point copy_end;
  std::thread copier([&] {
    for (int d = 0; d < 10; ++d) {
      const fs::path sub = dir / "copy" / ("part" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 1000; ++f) write_file(sub / (std::to_string(f) + ".txt"), "content");
    }
    copy_end = Clock::now();
  });
  copier.join();

  ASSERT_TRUE(recorder.wait_for_count(1));
  std::this_thread::sleep_for(kQuietPeriod * 2);
  stop(watcher, recorder);
  const auto signals = recorder.signals();
  ASSERT_EQ(signals.size(), 1u);
  // The last file's close was an event, so the quiet period counts from about the copy's end.
  EXPECT_GT(signals[0] - copy_end, kQuietPeriod - 100ms);
}

}  // namespace
}  // namespace sk::sync
