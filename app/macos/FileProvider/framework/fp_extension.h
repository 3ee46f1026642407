#pragma once

// What the system asks of a replicated extension: enumerators of containers with their item and
// change observers, and the operations on items. Every operation returns at once; its completion
// handler is called exactly once, from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fp_types.h"

namespace fp {

// The bytes the system keeps between change enumerations.
using SyncAnchor = std::string;
// A position in an item listing; none ends it.
using Page = std::string;

class ItemObserver {
 public:
  virtual ~ItemObserver() = default;
  virtual void didEnumerateItems(std::vector<ItemPtr> items) = 0;
  virtual void finishEnumeratingUpToPage(std::optional<Page> next) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void didUpdateItems(std::vector<ItemPtr> items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<ItemIdentifier> ids) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(SyncAnchor anchor, bool moreComing) = 0;
  virtual void finishEnumeratingWithError(Error error) = 0;
};

class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<ItemObserver> observer, Page startingAt) = 0;
  virtual void enumerateChanges(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
  virtual void currentSyncAnchor(std::function<void(SyncAnchor)> completion) = 0;
};

class ReplicatedExtension {
 public:
  using ItemHandler = std::function<void(ItemPtr, std::optional<Error>)>;
  using FetchHandler =
      std::function<void(std::optional<std::filesystem::path>, ItemPtr, std::optional<Error>)>;
  // The item, the fields still to apply, whether the system should fetch the content, the error.
  using ChangeHandler = std::function<void(ItemPtr, unsigned, bool, std::optional<Error>)>;
  using DeleteHandler = std::function<void(std::optional<Error>)>;

  virtual ~ReplicatedExtension() = default;
  virtual void invalidate() = 0;
  virtual ProgressPtr item(const ItemIdentifier& identifier, Request request,
                           ItemHandler completion) = 0;
  virtual ProgressPtr fetchContents(const ItemIdentifier& identifier,
                                    std::optional<ItemVersion> version, Request request,
                                    FetchHandler completion) = 0;
  virtual ProgressPtr createItem(const TemplateItem& itemTemplate, unsigned fields,
                                 std::optional<std::filesystem::path> contents, unsigned options,
                                 Request request, ChangeHandler completion) = 0;
  virtual ProgressPtr modifyItem(const TemplateItem& item, ItemVersion baseVersion,
                                 unsigned changedFields,
                                 std::optional<std::filesystem::path> contents, unsigned options,
                                 Request request, ChangeHandler completion) = 0;
  virtual ProgressPtr deleteItem(const ItemIdentifier& identifier, ItemVersion baseVersion,
                                 unsigned options, Request request, DeleteHandler completion) = 0;
  // None with the error when the container has no enumerator.
  virtual std::unique_ptr<Enumerator> enumerator(const ItemIdentifier& container, Request request,
                                                 std::optional<Error>& error) = 0;
};

}  // namespace fp
