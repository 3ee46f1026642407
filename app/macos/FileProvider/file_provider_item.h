#pragma once

// The extension's view of one core instance (the storage and root it shows, one item, a folder's
// children, the change feed), a node as the core sends it, and a node as a File Provider item.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fp_types.h"
#include "sk_mac_bridge.h"

namespace skfp {

// One node object of the core; a key of another JSON type than expected counts as absent.
class SkNode {
 public:
  explicit SkNode(nlohmann::json raw);

  const nlohmann::json& raw() const { return raw_; }
  std::string id() const;
  std::string name() const;
  std::optional<std::string> parentId() const;
  std::optional<std::string> storageId() const;
  bool isFolder() const;
  // The rights map; empty when absent.
  const nlohmann::json& can() const;
  // A whole number of bytes that a signed 64-bit integer holds; none otherwise.
  std::optional<std::int64_t> size() const;
  std::optional<fp::Date> modified() const;
  std::string etag() const;

 private:
  std::optional<std::string> text(const char* key) const;
  nlohmann::json raw_;
};

// ISO 8601 internet date-time, with or without fractional seconds, zone "Z" or "±hh:mm".
std::optional<fp::Date> read_internet_date(std::string_view text);

class FileProviderItem final : public fp::Item {
 public:
  FileProviderItem(SkNode node, std::string rootNodeId);

  const SkNode& node() const { return node_; }

  fp::ItemIdentifier itemIdentifier() const override;
  fp::ItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<std::string> contentType() const override;
  unsigned capabilities() const override;
  std::optional<std::int64_t> documentSize() const override;
  std::optional<fp::Date> contentModificationDate() const override;
  fp::ItemVersion itemVersion() const override;

 private:
  bool isRoot() const;
  SkNode node_;
  std::string root_;
};
using FileProviderItemPtr = std::shared_ptr<const FileProviderItem>;

class SkStore {
 public:
  explicit SkStore(std::string instance);

  struct Changes {
    std::vector<FileProviderItemPtr> updated;
    std::vector<fp::ItemIdentifier> deleted;
    std::string cursor;
    bool reset = false;
    bool hasMore = false;
  };

  const std::string& instance() const { return instance_; }
  Outcome<Done> ensure();
  Outcome<std::string> key();
  // The root's node id for new items; empty while the store cannot be resolved.
  std::string rootForItems();
  // The node id an identifier stands for: the root container is the root folder.
  Outcome<std::string> nodeId(const fp::ItemIdentifier& identifier);

  Outcome<FileProviderItemPtr> item(const fp::ItemIdentifier& identifier);
  Outcome<std::vector<FileProviderItemPtr>> children(const fp::ItemIdentifier& container);
  Outcome<Changes> changes(const std::optional<std::string>& cursor);

  // A core reply taken as an item: an object with a text "id", else the failure that says the
  // reply was not understood.
  Outcome<FileProviderItemPtr> itemOf(const std::optional<nlohmann::json>& result);

  // The error the system is given for a failure.
  static fp::Error providerError(const Failure& failure);

 private:
  Outcome<std::optional<nlohmann::json>> callCore(const std::string& command,
                                                  nlohmann::json parameters);

  const std::string instance_;
  std::mutex lock_;
  // Written once under the lock, then published; read without it.
  std::atomic<bool> configured_{false};
  std::string root_;
  std::string key_;
  std::optional<std::string> storage_;
};

}  // namespace skfp
