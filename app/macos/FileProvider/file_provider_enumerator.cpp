/*
 * Answers questions about one container from the store: its children, the changes since an anchor,
 * and the current anchor. Work on the store runs on a queue, and guarded together with a flag
 * beside the work keeps a failure from being told after an end was already given. Changes are
 * asked of the store as a whole; the container appears there just in the log. EmptyEnumerator
 * answers at once and needs no store.
 */
#include "file_provider_enumerator.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "fp_system.h"

namespace skfp {

namespace {

// An empty anchor, which currentSyncAnchor gives on failure, and one that is not UTF-8 both become
// no cursor. The store is then asked the same question as in currentSyncAnchor.
std::optional<std::string> cursor_of(const fp::SyncAnchor& anchor) {
  if (anchor.empty() || !sk::utf8::valid(anchor)) return std::nullopt;
  return anchor;
}

// The work's end is told once, also when the work throws.
template <class Work, class Fail>
void guarded(Work&& work, Fail&& fail) {
  try {
    work();
  } catch (const std::exception& e) {
    fail(fp::Error{kErrorDomain, 1, e.what()});
  } catch (...) {
    fail(fp::Error{kErrorDomain, 1, "сбой расширения"});
  }
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(fp::ItemIdentifier container,
                                               std::shared_ptr<SkStore> store)
    : container_(std::move(container)), store_(std::move(store)) {}

void FileProviderEnumerator::enumerateItems(std::shared_ptr<fp::ItemObserver> observer, fp::Page) {
  // The working set has no listing here; its items are reported through enumerateChanges.
  if (container_ == fp::kWorkingSet) {
    observer->finishEnumeratingUpToPage(std::nullopt);
    return;
  }
  // Captures copies and not this, so the enumerator may be gone by the time the block runs.
  fp::userInitiatedQueue().async([container = container_, store = store_, observer] {
    bool finished = false;
    guarded(
        [&] {
          auto children = store->children(container);
          if (!children) {
            // Set before the observer is called: if the observer throws, the failure path sees the
            // flag and does not report a second end.
            finished = true;
            observer->finishEnumeratingWithError(SkStore::providerError(children.error()));
            return;
          }
          std::vector<fp::ItemPtr> items(children->begin(), children->end());
          observer->didEnumerateItems(std::move(items));
          finished = true;
          observer->finishEnumeratingUpToPage(std::nullopt);
        },
        [&](fp::Error error) {
          if (!finished) observer->finishEnumeratingWithError(std::move(error));
        });
  });
}

void FileProviderEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                              fp::SyncAnchor from) {
  fp::utilityQueue().async([container = container_, store = store_, observer, from] {
    bool finished = false;
    guarded(
        [&] {
          const auto cursor = cursor_of(from);
          auto page = store->changes(cursor);
          if (!page) {
            finished = true;
            observer->finishEnumeratingWithError(SkStore::providerError(page.error()));
            return;
          }
          fp::systemLog(fmt::format(
              "Skerry FP: изменения {} с курсора {}: обновлено {}, удалено {}, сброс {}", container,
              cursor.value_or(""), page->updated.size(), page->deleted.size(),
              page->reset ? 1 : 0));
          // Nothing from a page marked reset is passed on. The expired anchor calls for a new
          // listing, which Driver::followChanges does through enumerateAll.
          if (page->reset) {
            finished = true;
            observer->finishEnumeratingWithError(fp::fileProviderError(fp::kSyncAnchorExpired));
            return;
          }
          if (!page->updated.empty())
            observer->didUpdateItems(
                std::vector<fp::ItemPtr>(page->updated.begin(), page->updated.end()));
          if (!page->deleted.empty()) observer->didDeleteItemsWithIdentifiers(page->deleted);
          // More is asked for only from an anchor that moved, so a backlog drains and a feed that
          // stands still cannot make the system ask for ever.
          const bool moved = !page->cursor.empty() && page->cursor != from;
          finished = true;
          observer->finishEnumeratingChangesUpToSyncAnchor(page->cursor, page->hasMore && moved);
        },
        [&](fp::Error error) {
          if (!finished) observer->finishEnumeratingWithError(std::move(error));
        });
  });
}

void FileProviderEnumerator::currentSyncAnchor(std::function<void(fp::SyncAnchor)> completion) {
  fp::utilityQueue().async([store = store_, completion = std::move(completion)] {
    bool answered = false;
    guarded(
        [&] {
          auto page = store->changes(std::nullopt);
          answered = true;
          // The completion has no place for an error, so a failure is given as an empty anchor.
          completion(page ? page->cursor : fp::SyncAnchor());
        },
        [&](fp::Error) {
          if (!answered) completion(fp::SyncAnchor());
        });
  });
}

void EmptyEnumerator::enumerateItems(std::shared_ptr<fp::ItemObserver> observer, fp::Page) {
  observer->finishEnumeratingUpToPage(std::nullopt);
}

void EmptyEnumerator::enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer,
                                       fp::SyncAnchor from) {
  // The anchor comes back unchanged and without more, so a caller is up to date after one request.
  observer->finishEnumeratingChangesUpToSyncAnchor(std::move(from), false);
}

void EmptyEnumerator::currentSyncAnchor(std::function<void(fp::SyncAnchor)> completion) {
  completion("empty");
}

}  // namespace skfp
