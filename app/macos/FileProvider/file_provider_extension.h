#pragma once

// The Finder extension's principal object: the system's operations on the items of one domain,
// answered by commands to the core.

#include <memory>

#include "file_provider_item.h"
#include "fp_extension.h"
#include "fp_manager.h"

namespace skfp {

inline constexpr char kRootNotDeleted[] = "Корневую папку хранилища нельзя удалить";
inline constexpr char kRootNotChanged[] =
    "Корневую папку хранилища нельзя переименовать или переместить";

class FileProviderExtension final : public fp::ReplicatedExtension {
 public:
  // `system` gives the domain's manager; none, like a system that gives no manager for it.
  FileProviderExtension(fp::Domain domain, std::shared_ptr<const fp::FileProviderManager> system);

  void invalidate() override {}
  fp::ProgressPtr item(const fp::ItemIdentifier& identifier, fp::Request request,
                       ItemHandler completion) override;
  fp::ProgressPtr fetchContents(const fp::ItemIdentifier& identifier,
                                std::optional<fp::ItemVersion> version, fp::Request request,
                                FetchHandler completion) override;
  fp::ProgressPtr createItem(const fp::TemplateItem& itemTemplate, unsigned fields,
                             std::optional<std::filesystem::path> contents, unsigned options,
                             fp::Request request, ChangeHandler completion) override;
  fp::ProgressPtr modifyItem(const fp::TemplateItem& item, fp::ItemVersion baseVersion,
                             unsigned changedFields, std::optional<std::filesystem::path> contents,
                             unsigned options, fp::Request request,
                             ChangeHandler completion) override;
  fp::ProgressPtr deleteItem(const fp::ItemIdentifier& identifier, fp::ItemVersion baseVersion,
                             unsigned options, fp::Request request,
                             DeleteHandler completion) override;
  std::unique_ptr<fp::Enumerator> enumerator(const fp::ItemIdentifier& container,
                                             fp::Request request,
                                             std::optional<fp::Error>& error) override;

  const std::shared_ptr<SkStore>& store() const { return store_; }

 private:
  const fp::Domain domain_;
  const std::shared_ptr<const fp::FileProviderManager> system_;
  const std::shared_ptr<SkStore> store_;
};

// The name a download is written under: the server's name unless it is no name for a file.
std::string local_name(const SkNode& node);

}  // namespace skfp
