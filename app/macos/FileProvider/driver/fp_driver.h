#pragma once

// Plays the system against an extension: keeps a replica of its items (id → item), lists the
// root and every folder, follows the working set's changes until nothing more comes, runs the
// operations, and counts every completion handler and observer finish: a second call, or none
// in time, is a fault.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fp_extension.h"
#include "fp_types.h"

namespace fpdriver {

namespace detail {
struct Calls;
}

// One item of a tree below the root, as the oracle compares them.
struct Entry {
  std::string path;  // names from the root, joined with "/"
  std::string id;
  bool folder = false;
  std::optional<std::int64_t> size;  // files only
  std::string etag;
  friend bool operator==(const Entry&, const Entry&) = default;
};
std::string describe(const std::vector<Entry>& tree);

class Driver {
 public:
  explicit Driver(std::shared_ptr<fp::ReplicatedExtension> extension);

  // The anchor, then the root and every folder below it; false with the error when a listing
  // failed.
  bool enumerateAll();
  // Change enumerations of the working set from the anchor until more-coming is false; an
  // expired anchor lists everything again.
  bool followChanges();

  struct Answer {
    fp::ItemPtr item;
    std::optional<std::filesystem::path> url;  // of a fetch
    std::optional<fp::Error> error;
  };
  Answer item(const fp::ItemIdentifier& identifier);
  Answer fetch(const fp::ItemIdentifier& identifier);
  Answer create(const fp::TemplateItem& itemTemplate,
                std::optional<std::filesystem::path> contents);
  Answer modify(const fp::TemplateItem& item, unsigned changedFields,
                std::optional<std::filesystem::path> contents);
  Answer remove(const fp::ItemIdentifier& identifier);

  // The replica as a tree below the root; an item whose parents do not reach the root shows
  // under "?".
  std::vector<Entry> tree() const;
  fp::ItemPtr replicaItem(const fp::ItemIdentifier& identifier) const;
  // Faults seen so far: handlers called twice or not in time, progress left short of 1 of 1,
  // observer calls after the finish.
  std::vector<std::string> faults() const;
  const std::optional<fp::Error>& lastError() const { return last_error_; }
  int reenumerations() const { return reenumerations_; }
  int changePages() const { return change_pages_; }
  const fp::SyncAnchor& anchor() const { return anchor_; }

 private:
  using Calls = detail::Calls;
  bool list(const fp::ItemIdentifier& container);
  void removeBelow(const fp::ItemIdentifier& identifier);
  void fault(std::string what);
  void settle(const std::shared_ptr<Calls>& calls, const fp::ProgressPtr& progress,
              const std::string& what);

  std::shared_ptr<fp::ReplicatedExtension> extension_;
  std::map<fp::ItemIdentifier, fp::ItemPtr> replica_;
  fp::SyncAnchor anchor_;
  std::optional<fp::Error> last_error_;
  int reenumerations_ = 0;
  int change_pages_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> faults_;
  std::vector<std::shared_ptr<Calls>> calls_;
};

}  // namespace fpdriver
