#pragma once

// The enumerators the system asks for: one over the store for the root, the working set and
// every folder, and an empty one for the trash.

#include <memory>

#include "file_provider_item.h"
#include "fp_extension.h"

namespace skfp {

class FileProviderEnumerator final : public fp::Enumerator {
 public:
  FileProviderEnumerator(fp::ItemIdentifier container, std::shared_ptr<SkStore> store);

  void invalidate() override {}
  void enumerateItems(std::shared_ptr<fp::ItemObserver> observer, fp::Page startingAt) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
  void currentSyncAnchor(std::function<void(fp::SyncAnchor)> completion) override;

 private:
  const fp::ItemIdentifier container_;
  const std::shared_ptr<SkStore> store_;
};

class EmptyEnumerator final : public fp::Enumerator {
 public:
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<fp::ItemObserver> observer, fp::Page startingAt) override;
  void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor from) override;
  void currentSyncAnchor(std::function<void(fp::SyncAnchor)> completion) override;
};

}  // namespace skfp
