#pragma once

// The File Provider framework's values as the extension and the host use them: item identifiers,
// capability and changed-field bits, item versions, items, errors and progress.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fp {

using ItemIdentifier = std::string;

inline const ItemIdentifier kRootContainer = "NSFileProviderRootContainerItemIdentifier";
inline const ItemIdentifier kWorkingSet = "NSFileProviderWorkingSetContainerItemIdentifier";
inline const ItemIdentifier kTrashContainer = "NSFileProviderTrashContainerItemIdentifier";

// Item capabilities; adding sub-items is the writing bit, content enumeration the reading bit.
enum Capability : unsigned {
  kReading = 1,
  kWriting = 2,
  kReparenting = 4,
  kRenaming = 8,
  kTrashing = 16,
  kDeleting = 32,
};

// Fields of an item that a modification changed.
enum ChangedField : unsigned {
  kContents = 1,
  kFilename = 2,
  kParentItemIdentifier = 4,
  kLastUsedDate = 8,
  kTagData = 16,
};

// Bytes of the content and of the metadata; each changes when that part of the item changes.
struct ItemVersion {
  std::string content;
  std::string metadata;
  friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

inline const std::string kFolderType = "public.folder";
inline const std::string kDataType = "public.data";

// The type of a file name's extension as a data type; the generic data type when it has none or
// none is known.
std::string contentTypeForFilename(const std::string& name);

// Seconds since the epoch, with milliseconds.
using Date = double;

class Item {
 public:
  virtual ~Item() = default;
  virtual ItemIdentifier itemIdentifier() const = 0;
  virtual ItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  // None: the item does not answer it.
  virtual std::optional<std::string> contentType() const = 0;
  virtual unsigned capabilities() const = 0;
  virtual std::optional<std::int64_t> documentSize() const = 0;
  virtual std::optional<Date> contentModificationDate() const = 0;
  virtual ItemVersion itemVersion() const = 0;
};
using ItemPtr = std::shared_ptr<const Item>;

// The item the system hands to a creation or a modification: the properties as it wants them.
struct TemplateItem final : Item {
  ItemIdentifier identifier;
  ItemIdentifier parent = kRootContainer;
  std::string name;
  std::optional<std::string> type;
  unsigned caps = kReading;
  std::optional<std::int64_t> size;
  std::optional<Date> modified;
  ItemVersion version;

  ItemIdentifier itemIdentifier() const override { return identifier; }
  ItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<std::string> contentType() const override { return type; }
  unsigned capabilities() const override { return caps; }
  std::optional<std::int64_t> documentSize() const override { return size; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  ItemVersion itemVersion() const override { return version; }
};

// An error as the framework passes it: a domain, a code and the localised description.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;
  friend bool operator==(const Error&, const Error&) = default;
};

inline const std::string kErrorDomain = "NSFileProviderErrorDomain";
inline const std::string kPosixErrorDomain = "NSPOSIXErrorDomain";
inline const std::string kCocoaErrorDomain = "NSCocoaErrorDomain";
enum ErrorCode : long {
  kNotAuthenticated = -1000,
  kSyncAnchorExpired = -1002,
  kNoSuchItem = -1005,
};

Error fileProviderError(long code, std::string description = {});
// A failed system call: the POSIX domain with its errno and the system's text.
Error posixError(int errnum);

// One unit of work; the operations complete it after their handler returned.
class Progress {
 public:
  explicit Progress(std::int64_t total) : total_(total) {}
  std::int64_t totalUnitCount() const { return total_; }
  std::int64_t completedUnitCount() const { return completed_.load(); }
  void setCompletedUnitCount(std::int64_t n) { completed_.store(n); }

 private:
  const std::int64_t total_;
  std::atomic<std::int64_t> completed_{0};
};
using ProgressPtr = std::shared_ptr<Progress>;

// What the system tells an operation about the request; nothing the extension reads.
struct Request {};

}  // namespace fp
