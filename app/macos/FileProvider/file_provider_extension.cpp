/*
 * Carries out requests on items by calling the core through SkCoreBridge. Reading, fetching,
 * creating, modifying and deleting go through run_once: a work lambda on a queue returns an
 * Outcome, and a deliver lambda turns it into the handler call, with failures mapped by
 * SkStore::providerError. Inside a work the first failed step ends it, so later core calls are not
 * made. The lambdas hold the shared store and not the extension, which may be released while they
 * run. enumerator answers directly, and the enumerators it makes for the store share the same one.
 */
#include "file_provider_extension.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "file_provider_enumerator.h"
#include "fp_system.h"

namespace skfp {

namespace {

namespace fs = std::filesystem;

template <class T>
Outcome<T> fail_with(std::string message) {
  return sk::unexpected(sk_failure(std::move(message)));
}

// Runs the work on the user-initiated queue and hands its answer to the handler exactly once,
// also when the work throws; then the progress is complete.
template <class Answer, class Work, class Deliver>
fp::ProgressPtr run_once(Work work, Deliver deliver) {
  auto progress = std::make_shared<fp::Progress>(1);
  fp::userInitiatedQueue().async(
      [progress, work = std::move(work), deliver = std::move(deliver)]() mutable {
        std::optional<Outcome<Answer>> answer;
        try {
          answer.emplace(work());
        } catch (const std::exception& e) {
          answer.emplace(sk::unexpected(Failure(fp::Error{kErrorDomain, 1, e.what()})));
        } catch (...) {
          answer.emplace(sk::unexpected(Failure(fp::Error{kErrorDomain, 1, "сбой расширения"})));
        }
        // Delivery has a try of its own. Within the one above, a throwing handler would be taken
        // for failed work.
        try {
          deliver(std::move(*answer));
        } catch (...) {
          // The handler is the system's; whatever it throws is not the extension's to answer.
        }
        // Comes last, so a progress at 1 of 1 tells a watcher that the handler has already run,
        // even if it threw.
        progress->setCompletedUnitCount(1);
      });
  return progress;
}

// Names the first label with a text title: {"labels": [{"title": "X"}]} gives the message with
// «X». Labels of another shape are passed over, and when none fits the message says that the
// server forbids the download.
std::string labels_refusal(const nlohmann::json& node) {
  const auto labels = node.find("labels");
  if (labels != node.end() && labels->is_array())
    for (const auto& label : *labels)
      if (label.is_object())
        if (const auto title = label.find("title"); title != label.end() && title->is_string())
          return "Скачивание запрещено меткой «" + title->get<std::string>() + "»";
  return "Скачивание этого файла запрещено сервером";
}

// An empty file for a new item without contents, in a folder of its own that only this user may
// enter; removed with its folder after the upload.
struct EmptySource {
  fs::path folder;
  fs::path file;
  // The file goes first, since rmdir removes only an empty folder. Empty paths are skipped, so a
  // half-made source cleans up just what it got.
  ~EmptySource() {
    if (!file.empty()) ::unlink(file.c_str());
    if (!folder.empty()) ::rmdir(folder.c_str());
  }
};

std::optional<fp::Error> make_empty(EmptySource& source, const std::string& name) {
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a string that may be changed.
  std::string pattern = (fs::temp_directory_path() / "sk-fp-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) return fp::posixError(errno);
  // Recorded before the file is opened, so the destructor removes the folder when the open fails.
  source.folder = pattern;
  const fs::path file = source.folder / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fp::posixError(errno);
  ::close(fd);
  source.file = file;
  return std::nullopt;
}

// A missing key, a value that is not a string and JSON that is not an object all read as an empty
// string.
std::string text_of(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The version id in the download's answer: its "etag", without the quotes of the HTTP form.
std::optional<std::string> written_version(const std::optional<nlohmann::json>& answer) {
  if (!answer || !answer->is_object()) return std::nullopt;
  std::string etag = text_of(*answer, "etag");
  if (etag.empty()) return std::nullopt;
  // An etag of v7 in quotes becomes plain v7, which can be compared with version_id. The length
  // test leaves a lone quote alone, which is both the first and the last character.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  return etag;
}

}  // namespace

// Gives a name that stays a single component below the destination folder. "report.txt" is kept;
// an empty name, ".", "..", or one with "/" or NUL is replaced, as it could point elsewhere or cut
// the path short. A node n/7 named "a/b" becomes "file-n_7".
std::string local_name(const SkNode& node) {
  const std::string name = node.name();
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      name.find('\0') == std::string::npos)
    return name;
  std::string safe = "file-" + node.id();
  for (auto& c : safe)
    if (c == '/' || c == '\0') c = '_';
  return safe;
}

// The domain argument has been moved from, so the store is made from domain_. This relies on
// domain_ being declared ahead of store_ in the class.
FileProviderExtension::FileProviderExtension(fp::Domain domain,
                                             std::shared_ptr<const fp::FileProviderManager> system)
    : domain_(std::move(domain)),
      system_(std::move(system)),
      store_(std::make_shared<SkStore>(SkShared::instance(domain_.identifier))) {}

fp::ProgressPtr FileProviderExtension::item(const fp::ItemIdentifier& identifier, fp::Request,
                                            ItemHandler completion) {
  return run_once<FileProviderItemPtr>(
      [store = store_, identifier] { return store->item(identifier); },
      [completion = std::move(completion)](Outcome<FileProviderItemPtr> answer) {
        if (answer) return completion(*answer, std::nullopt);
        completion(nullptr, SkStore::providerError(answer.error()));
      });
}

fp::ProgressPtr FileProviderExtension::fetchContents(const fp::ItemIdentifier& identifier,
                                                     std::optional<fp::ItemVersion>, fp::Request,
                                                     FetchHandler completion) {
  using Fetched = std::pair<fs::path, FileProviderItemPtr>;
  return run_once<Fetched>(
      [store = store_, system = system_, domain = domain_, identifier]() -> Outcome<Fetched> {
        auto item = store->item(identifier);
        if (!item) return sk::unexpected(std::move(item.error()));
        const SkNode& node = (*item)->node();
        if (node.isFolder()) return fail_with<Fetched>("это папка");
        const auto& can = node.can();
        // Only an explicit false refuses here; a missing "download" or one that is not a boolean
        // lets the request go on to the core.
        if (const auto download = can.find("download");
            download != can.end() && download->is_boolean() && !download->get<bool>())
          return fail_with<Fetched>(labels_refusal(node.raw()));

        fs::path base;
        // Where the domain has a manager, its temporary directory is used, and a failure to get it
        // ends the fetch. The process's own temporary folder serves only when there is no manager.
        const auto manager = system ? system->forDomain(domain) : std::nullopt;
        if (manager) {
          auto tmp = manager->temporaryDirectory();
          if (!tmp.value) return sk::unexpected(Failure(*tmp.error));
          base = *tmp.value;
        } else {
          base = fs::temp_directory_path();
        }
        // A new folder per fetch keeps downloads of equally named files apart while the file can
        // keep the node's name.
        const fs::path folder = base / fresh_uuid();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return sk::unexpected(Failure(fp::posixError(ec.value())));
        const fs::path destination = folder / local_name(node);
        auto key = store->key();
        if (!key) return sk::unexpected(std::move(key.error()));
        auto done = SkCoreBridge::call(
            "download_file",
            {{"storage_key", *key}, {"node_id", node.id()}, {"dest", destination.native()}},
            store->instance());
        if (!done) return sk::unexpected(std::move(done.error()));
        // The item handed back describes the content the core wrote: when that is another
        // version than the one read before, the node is read again.
        FileProviderItemPtr delivered = *item;
        const auto written = written_version(*done);
        // A node read as v7 and an etag of v8 lead to a second read. Equal ids, or an answer
        // without an etag, keep the first item.
        if (written && *written != text_of(node.raw(), "version_id")) {
          auto again = store->item(identifier);
          if (!again) return sk::unexpected(std::move(again.error()));
          delivered = *again;
        }
        return Fetched{destination, delivered};
      },
      [completion = std::move(completion)](Outcome<Fetched> answer) {
        if (answer) return completion(answer->first, answer->second, std::nullopt);
        completion(std::nullopt, nullptr, SkStore::providerError(answer.error()));
      });
}

fp::ProgressPtr FileProviderExtension::createItem(const fp::TemplateItem& itemTemplate, unsigned,
                                                  std::optional<fs::path> contents, unsigned,
                                                  fp::Request, ChangeHandler completion) {
  return run_once<FileProviderItemPtr>(
      [store = store_, t = itemTemplate, contents]() -> Outcome<FileProviderItemPtr> {
        auto parent = store->nodeId(t.parent);
        if (!parent) return sk::unexpected(std::move(parent.error()));
        auto key = store->key();
        if (!key) return sk::unexpected(std::move(key.error()));
        if (t.type == fp::kFolderType) {
          auto made = SkCoreBridge::call(
              "create_folder", {{"storage_key", *key}, {"parent_id", *parent}, {"name", t.name}},
              store->instance());
          if (!made) return sk::unexpected(std::move(made.error()));
          return store->itemOf(*made);
        }
        // Declared outside the branch, so its destructor runs after the upload. Inside it, the
        // file would be gone before the core could read it.
        EmptySource empty;
        fs::path source;
        if (contents) {
          source = *contents;
        } else {
          // The upload takes a path, so an item without contents needs a real file. The random
          // name stays local, as the core is given t.name.
          if (auto failed = make_empty(empty, fresh_uuid()))
            return sk::unexpected(Failure(*failed));
          source = empty.file;
        }
        auto sent = SkCoreBridge::call("upload_file",
                                       {{"storage_key", *key},
                                        {"path", source.native()},
                                        {"parent_id", *parent},
                                        {"name", t.name}},
                                       store->instance());
        if (!sent) return sk::unexpected(std::move(sent.error()));
        return store->itemOf(*sent);
      },
      [completion = std::move(completion)](Outcome<FileProviderItemPtr> answer) {
        if (answer) return completion(*answer, 0, false, std::nullopt);
        completion(nullptr, 0, false, SkStore::providerError(answer.error()));
      });
}

fp::ProgressPtr FileProviderExtension::modifyItem(const fp::TemplateItem& item, fp::ItemVersion,
                                                  unsigned changedFields,
                                                  std::optional<fs::path> contents, unsigned,
                                                  fp::Request, ChangeHandler completion) {
  return run_once<FileProviderItemPtr>(
      [store = store_, t = item, changedFields, contents]() -> Outcome<FileProviderItemPtr> {
        // The flags are bits, and one call may combine them. With kFilename and kContents both
        // set, the node is renamed first and then uploaded under its new name.
        const bool rename = changedFields & fp::kFilename;
        const bool move = changedFields & fp::kParentItemIdentifier;
        if ((rename || move) && t.identifier == fp::kRootContainer)
          return fail_with<FileProviderItemPtr>(kRootNotChanged);
        auto key = store->key();
        if (!key) return sk::unexpected(std::move(key.error()));
        auto current = store->item(t.identifier);
        if (!current) return sk::unexpected(std::move(current.error()));
        // Holds the latest known state of the node. A rename or an upload replaces it with the
        // item from the core's answer, and the handler gets whatever it holds at the end; with
        // none of the flags set, that is the item as read.
        FileProviderItemPtr now = *current;
        if (rename || move) {
          // Name and parent travel in one rename_node call, and each key is present only when its
          // flag is set.
          nlohmann::json parameters = {{"storage_key", *key}, {"node_id", now->node().id()}};
          if (rename) parameters["name"] = t.name;
          if (move) {
            auto parent = store->nodeId(t.parent);
            if (!parent) return sk::unexpected(std::move(parent.error()));
            parameters["parent_id"] = *parent;
          }
          auto changed =
              SkCoreBridge::call("rename_node", std::move(parameters), store->instance());
          if (!changed) return sk::unexpected(std::move(changed.error()));
          auto after = store->itemOf(*changed);
          if (!after) return after;
          now = *after;
        }
        // The flag without a file uploads nothing, and neither does a file without the flag.
        if ((changedFields & fp::kContents) && contents) {
          // Unlike the upload in createItem, this one carries node_id and so names an existing
          // node. Parent and name come from now, so an upload after a move does not give the old
          // place.
          auto sent = SkCoreBridge::call("upload_file",
                                         {{"storage_key", *key},
                                          {"path", contents->native()},
                                          {"parent_id", now->node().parentId().value_or("")},
                                          {"node_id", now->node().id()},
                                          {"name", now->node().name()}},
                                         store->instance());
          if (!sent) return sk::unexpected(std::move(sent.error()));
          auto after = store->itemOf(*sent);
          if (!after) return after;
          now = *after;
        }
        return now;
      },
      [completion = std::move(completion)](Outcome<FileProviderItemPtr> answer) {
        if (answer) return completion(*answer, 0, false, std::nullopt);
        completion(nullptr, 0, false, SkStore::providerError(answer.error()));
      });
}

fp::ProgressPtr FileProviderExtension::deleteItem(const fp::ItemIdentifier& identifier,
                                                  fp::ItemVersion, unsigned, fp::Request,
                                                  DeleteHandler completion) {
  return run_once<Done>(
      [store = store_, identifier]() -> Outcome<Done> {
        // Refused before the key is read, so the core is not called for the root.
        if (identifier == fp::kRootContainer) return fail_with<Done>(kRootNotDeleted);
        auto key = store->key();
        if (!key) return sk::unexpected(std::move(key.error()));
        auto deleted = SkCoreBridge::call(
            "delete_node", {{"storage_key", *key}, {"node_id", identifier}}, store->instance());
        if (!deleted) return sk::unexpected(std::move(deleted.error()));
        return Done{};
      },
      [completion = std::move(completion)](Outcome<Done> answer) {
        if (answer) return completion(std::nullopt);
        completion(SkStore::providerError(answer.error()));
      });
}

std::unique_ptr<fp::Enumerator> FileProviderExtension::enumerator(
    const fp::ItemIdentifier& container, fp::Request, std::optional<fp::Error>&) {
  // The error argument is left untouched and an enumerator is returned for whatever container is
  // named; a failure to read the container is reported when it is enumerated.
  if (container == fp::kTrashContainer) return std::make_unique<EmptyEnumerator>();
  return std::make_unique<FileProviderEnumerator>(container, store_);
}

}  // namespace skfp
