/*
 * Turns the asynchronous answers of a file provider extension into blocking calls and keeps a
 * replica from them. A method makes a shared Calls, hands the extension a handler or observer that
 * writes into it, and waits in settle; then it reads the result under the mutex of that Calls. The
 * Calls stay in calls_ after the method returns, so late or repeated ends still land in live
 * memory and turn up in faults. enumerateAll has to come first: it fills the replica and sets the
 * anchor from which followChanges goes on.
 */
#include "fp_driver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <set>
#include <sstream>

#include "support/hang_limit.h"

namespace fpdriver {

namespace detail {

// Everything one call hands back, and how often its end was called.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::string what;
  int finishes = 0;  // completion handlers and observer finishes
  bool after_finish = false;
  Driver::Answer answer;
  std::vector<fp::ItemPtr> items;
  std::vector<fp::ItemIdentifier> deleted;
  fp::SyncAnchor anchor;
  bool more = false;

  // Only the first end records its result. A second one leaves the answer as it was, but finishes
  // becomes 2 and faults names the call.
  void finish(const std::function<void()>& record) {
    std::lock_guard lock(mu);
    if (finishes == 0) record();
    ++finishes;
    cv.notify_all();
  }
  // A batch that comes after the end is still stored, but the flag turns it into a fault.
  void report(const std::function<void()>& record) {
    std::lock_guard lock(mu);
    if (finishes > 0) after_finish = true;
    record();
  }
};

}  // namespace detail

namespace {

using detail::Calls;

bool is_folder(const fp::Item& item) {
  return item.contentType() == fp::kFolderType;
}

class ItemCollector final : public fp::ItemObserver {
 public:
  explicit ItemCollector(std::shared_ptr<Calls> calls) : c_(std::move(calls)) {}
  void didEnumerateItems(std::vector<fp::ItemPtr> items) override {
    c_->report([&] { c_->items.insert(c_->items.end(), items.begin(), items.end()); });
  }
  void finishEnumeratingUpToPage(std::optional<fp::Page>) override {
    c_->finish([] {});
  }
  void finishEnumeratingWithError(fp::Error error) override {
    c_->finish([&] { c_->answer.error = std::move(error); });
  }

 private:
  std::shared_ptr<Calls> c_;
};

class ChangeCollector final : public fp::ChangeObserver {
 public:
  explicit ChangeCollector(std::shared_ptr<Calls> calls) : c_(std::move(calls)) {}
  void didUpdateItems(std::vector<fp::ItemPtr> items) override {
    c_->report([&] { c_->items.insert(c_->items.end(), items.begin(), items.end()); });
  }
  void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> ids) override {
    c_->report([&] { c_->deleted.insert(c_->deleted.end(), ids.begin(), ids.end()); });
  }
  void finishEnumeratingChangesUpToSyncAnchor(fp::SyncAnchor anchor, bool more) override {
    c_->finish([&] {
      c_->anchor = std::move(anchor);
      c_->more = more;
    });
  }
  void finishEnumeratingWithError(fp::Error error) override {
    c_->finish([&] { c_->answer.error = std::move(error); });
  }

 private:
  std::shared_ptr<Calls> c_;
};

}  // namespace

// Writes one line per entry in the order given, so trees can be compared as text. A 12-byte file
// reads "F docs/a.txt [n7] 12 v3"; without a size the etag follows the id directly.
std::string describe(const std::vector<Entry>& tree) {
  std::ostringstream out;
  for (const auto& e : tree) {
    out << (e.folder ? "D " : "F ") << e.path << " [" << e.id << "]";
    if (e.size) out << " " << *e.size;
    out << " " << e.etag << "\n";
  }
  return out.str();
}

Driver::Driver(std::shared_ptr<fp::ReplicatedExtension> extension)
    : extension_(std::move(extension)) {}

void Driver::fault(std::string what) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(what));
}

// Waits for the call's end (and its progress, when it has one) and keeps the call, so that a
// later second end is still seen.
void Driver::settle(const std::shared_ptr<Calls>& calls, const fp::ProgressPtr& progress,
                    const std::string& what) {
  calls->what = what;
  {
    // Testing the count and not just waiting for a wake-up covers an extension that finished
    // before this point, as one that answers synchronously does.
    std::unique_lock lock(calls->mu);
    if (!calls->cv.wait_for(lock, app::test::kHangLimit, [&] { return calls->finishes > 0; }))
      fault(what + ": no completion in time");
  }
  // Enumerations pass null. An operation may complete its progress after it has called the
  // handler, as run_once in the extension does, so the count is polled for and not read at once.
  if (progress) {
    app::test::pollFor(
        [&] { return progress->completedUnitCount() >= progress->totalUnitCount(); });
    // The poll ends at any full count, so the exact numbers are checked again: 2 of 2 passes the
    // poll and is still a fault.
    if (progress->totalUnitCount() != 1 || progress->completedUnitCount() != 1)
      fault(what + ": progress " + std::to_string(progress->completedUnitCount()) + " of " +
            std::to_string(progress->totalUnitCount()));
  }
  std::lock_guard lock(mu_);
  calls_.push_back(calls);
}

std::vector<std::string> Driver::faults() const {
  std::lock_guard lock(mu_);
  // Works on a copy. What the kept calls show is worked out anew each time, so asking twice does
  // not double an entry.
  std::vector<std::string> all = faults_;
  for (const auto& calls : calls_) {
    std::lock_guard held(calls->mu);
    if (calls->finishes > 1)
      all.push_back(calls->what + ": completion called " + std::to_string(calls->finishes) +
                    " times");
    if (calls->after_finish) all.push_back(calls->what + ": items reported after the finish");
  }
  return all;
}

// Merges one container's items into the replica by id: entries already there are overwritten, none
// are removed.
bool Driver::list(const fp::ItemIdentifier& container) {
  std::optional<fp::Error> refused;
  auto enumerator = extension_->enumerator(container, {}, refused);
  if (!enumerator) {
    last_error_ = refused;
    return false;
  }
  auto calls = std::make_shared<Calls>();
  enumerator->enumerateItems(std::make_shared<ItemCollector>(calls), {});
  settle(calls, nullptr, "enumerateItems " + container);
  std::lock_guard lock(calls->mu);
  // A timeout leaves no error to pass on; last_error_ stays as it was and the cause is found in
  // faults.
  if (calls->finishes == 0) return false;
  if (calls->answer.error) {
    last_error_ = calls->answer.error;
    return false;
  }
  for (const auto& item : calls->items) replica_[item->itemIdentifier()] = item;
  return true;
}

bool Driver::enumerateAll() {
  replica_.clear();
  {
    // The anchor is taken before the folders are listed. A change made during the listing is then
    // reported again by followChanges; with an anchor taken afterwards it could be missed.
    std::optional<fp::Error> refused;
    auto enumerator = extension_->enumerator(fp::kWorkingSet, {}, refused);
    if (!enumerator) return false;
    auto calls = std::make_shared<Calls>();
    enumerator->currentSyncAnchor([calls](fp::SyncAnchor anchor) {
      calls->finish([&] { calls->anchor = std::move(anchor); });
    });
    settle(calls, nullptr, "currentSyncAnchor");
    std::lock_guard lock(calls->mu);
    anchor_ = calls->anchor;
  }
  // Goes breadth first. Comparing with the copy from before a listing finds the folders which that
  // listing added, so none is queued twice: the root brings in A and B, listing A adds C, and the
  // queue is then B, C.
  std::deque<fp::ItemIdentifier> folders{fp::kRootContainer};
  while (!folders.empty()) {
    const auto container = folders.front();
    folders.pop_front();
    const auto before = replica_;
    if (!list(container)) return false;
    for (const auto& [id, item] : replica_)
      if (is_folder(*item) && !before.count(id)) folders.push_back(id);
  }
  return true;
}

// The map is ordered by id and not by depth, so it is walked until a pass finds nothing more. With
// a under b and b under c, removing c finds b in the first pass and a in the second. Erasing waits
// until the search is over, as the search iterates the same map.
void Driver::removeBelow(const fp::ItemIdentifier& identifier) {
  std::set<fp::ItemIdentifier> gone{identifier};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, item] : replica_)
      if (!gone.count(id) && gone.count(item->parentItemIdentifier()))
        grew = gone.insert(id).second;
  }
  for (const auto& id : gone) replica_.erase(id);
}

bool Driver::followChanges() {
  // Each round takes one page. The bound turns a feed that claims more without end into a fault
  // instead of a hang.
  for (int pages = 0; pages < 100000; ++pages) {
    std::optional<fp::Error> refused;
    auto enumerator = extension_->enumerator(fp::kWorkingSet, {}, refused);
    if (!enumerator) return false;
    auto calls = std::make_shared<Calls>();
    enumerator->enumerateChanges(std::make_shared<ChangeCollector>(calls), anchor_);
    settle(calls, nullptr, "enumerateChanges");
    ++change_pages_;
    std::lock_guard lock(calls->mu);
    if (calls->finishes == 0) return false;
    if (calls->answer.error) {
      // Changes can no longer bring the replica up to date from this anchor, so it is rebuilt, and
      // enumerateAll takes a new anchor. Other errors leave the anchor where it was.
      if (calls->answer.error->domain == fp::kErrorDomain &&
          calls->answer.error->code == fp::kSyncAnchorExpired) {
        ++reenumerations_;
        return enumerateAll();
      }
      last_error_ = calls->answer.error;
      return false;
    }
    std::vector<fp::ItemIdentifier> new_folders;
    for (const auto& item : calls->items) {
      const auto id = item->itemIdentifier();
      // This test has to come before the item is stored, or no folder would look new.
      if (is_folder(*item) && !replica_.count(id)) new_folders.push_back(id);
      replica_[id] = item;
    }
    // Deletions come after the updates. An item moved out of a deleted folder in the same page has
    // its new parent by now; otherwise removeBelow would take it along with the old one.
    for (const auto& id : calls->deleted) removeBelow(id);
    // A folder that came in whole (moved in from elsewhere) is listed as the user opens it.
    for (std::size_t i = 0; i < new_folders.size(); ++i) {
      const auto before = replica_;
      if (!list(new_folders[i])) return false;
      for (const auto& [id, item] : replica_)
        if (is_folder(*item) && !before.count(id)) new_folders.push_back(id);
    }
    // Moves only after the page and its new folders are in the replica, so after a failure above
    // the next call asks from the old anchor again.
    anchor_ = calls->anchor;
    if (!calls->more) return true;
  }
  fault("enumerateChanges: more coming without end");
  return false;
}

// Leaves the replica alone, unlike fetch, create and modify, which store the item they are given.
Driver::Answer Driver::item(const fp::ItemIdentifier& identifier) {
  auto calls = std::make_shared<Calls>();
  auto progress =
      extension_->item(identifier, {}, [calls](fp::ItemPtr item, std::optional<fp::Error> error) {
        calls->finish([&] { calls->answer = {std::move(item), std::nullopt, std::move(error)}; });
      });
  settle(calls, progress, "item " + identifier);
  std::lock_guard lock(calls->mu);
  return calls->answer;
}

Driver::Answer Driver::fetch(const fp::ItemIdentifier& identifier) {
  auto calls = std::make_shared<Calls>();
  auto progress = extension_->fetchContents(
      identifier, std::nullopt, {},
      [calls](std::optional<std::filesystem::path> url, fp::ItemPtr item,
              std::optional<fp::Error> error) {
        calls->finish([&] { calls->answer = {std::move(item), std::move(url), std::move(error)}; });
      });
  settle(calls, progress, "fetchContents " + identifier);
  std::lock_guard lock(calls->mu);
  if (calls->answer.item) replica_[calls->answer.item->itemIdentifier()] = calls->answer.item;
  return calls->answer;
}

namespace {
fp::ReplicatedExtension::ChangeHandler change_handler(const std::shared_ptr<Calls>& calls) {
  return [calls](fp::ItemPtr item, unsigned, bool, std::optional<fp::Error> error) {
    calls->finish([&] { calls->answer = {std::move(item), std::nullopt, std::move(error)}; });
  };
}
}  // namespace

Driver::Answer Driver::create(const fp::TemplateItem& itemTemplate,
                              std::optional<std::filesystem::path> contents) {
  auto calls = std::make_shared<Calls>();
  auto progress =
      extension_->createItem(itemTemplate, 0, std::move(contents), 0, {}, change_handler(calls));
  settle(calls, progress, "createItem " + itemTemplate.name);
  std::lock_guard lock(calls->mu);
  if (calls->answer.item) replica_[calls->answer.item->itemIdentifier()] = calls->answer.item;
  return calls->answer;
}

Driver::Answer Driver::modify(const fp::TemplateItem& item, unsigned changedFields,
                              std::optional<std::filesystem::path> contents) {
  auto calls = std::make_shared<Calls>();
  auto progress = extension_->modifyItem(item, item.version, changedFields, std::move(contents), 0,
                                         {}, change_handler(calls));
  settle(calls, progress, "modifyItem " + item.identifier);
  std::lock_guard lock(calls->mu);
  if (calls->answer.item) replica_[calls->answer.item->itemIdentifier()] = calls->answer.item;
  return calls->answer;
}

Driver::Answer Driver::remove(const fp::ItemIdentifier& identifier) {
  auto calls = std::make_shared<Calls>();
  auto progress =
      extension_->deleteItem(identifier, {}, 0, {}, [calls](std::optional<fp::Error> error) {
        calls->finish([&] { calls->answer.error = std::move(error); });
      });
  settle(calls, progress, "deleteItem " + identifier);
  std::lock_guard lock(calls->mu);
  // The answer to a delete carries no item, so success is an end without an error. The count is
  // tested too, because a timeout also leaves the error empty.
  if (calls->finishes > 0 && !calls->answer.error) removeBelow(identifier);
  return calls->answer;
}

fp::ItemPtr Driver::replicaItem(const fp::ItemIdentifier& identifier) const {
  const auto found = replica_.find(identifier);
  return found == replica_.end() ? nullptr : found->second;
}

std::vector<Entry> Driver::tree() const {
  std::vector<Entry> entries;
  // Each path is built upwards from the item. A parent missing from the replica, or one met twice
  // in a loop, ends the walk: c under b, whose parent is unknown, shows as "?/b/c".
  for (const auto& [id, item] : replica_) {
    std::string path = item->filename();
    std::set<fp::ItemIdentifier> seen{id};
    for (auto parent = item->parentItemIdentifier(); parent != fp::kRootContainer;) {
      const auto up = replica_.find(parent);
      if (up == replica_.end() || !seen.insert(parent).second) {
        path = "?/" + path;
        break;
      }
      path = up->second->filename() + "/" + path;
      parent = up->second->parentItemIdentifier();
    }
    Entry e;
    e.path = path;
    e.id = id;
    e.folder = is_folder(*item);
    if (!e.folder) e.size = item->documentSize();
    e.etag = item->itemVersion().content;
    entries.push_back(std::move(e));
  }
  // The replica is ordered by id; sorting by path lets two trees be compared entry by entry.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace fpdriver
