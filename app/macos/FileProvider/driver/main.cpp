// sk-fp-driver: plays the system for one domain of the registry. It lists the domain through the
// extension; then, with no verb, follows every signal of the domain until it is stopped, printing
// the replica as one JSON line after each step; "read" fetches a file's contents through the
// extension into a new local file, "write" creates or replaces a file through it.
//
//   sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER
//   sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER read PATH LOCAL_FILE
//   sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER write LOCAL_FILE PATH
//
// PATH names an item from the domain's root, with "/" between the names.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_provider_extension.h"
#include "fp_driver.h"
#include "fp_manager.h"

namespace {

constexpr const char* kUsage =
    "usage: sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER\n"
    "       sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER read PATH LOCAL_FILE\n"
    "       sk-fp-driver REGISTRY_FOLDER DOMAIN_IDENTIFIER write LOCAL_FILE PATH\n";

// Puts the whole tree into the line each time, not the difference. dump() without indentation
// escapes newlines inside strings, so a reader can split the output at line ends.
void print(const char* event, const fpdriver::Driver& driver, bool ok,
           std::optional<std::string> error = std::nullopt) {
  nlohmann::json tree = nlohmann::json::array();
  for (const auto& e : driver.tree()) {
    nlohmann::json entry = {{"path", e.path}, {"id", e.id}, {"folder", e.folder}, {"etag", e.etag}};
    if (e.size) entry["size"] = *e.size;
    tree.push_back(std::move(entry));
  }
  nlohmann::json line = {{"event", event}, {"ok", ok}, {"tree", std::move(tree)}};
  // A message from the caller wins; the driver's last error fills in when the caller gave none.
  if (!ok && !error && driver.lastError()) error = driver.lastError()->description;
  if (!ok && error) line["error"] = *error;
  const auto faults = driver.faults();
  if (!faults.empty()) line["faults"] = faults;
  std::printf("%s\n", line.dump().c_str());
  // Output to a pipe is buffered in blocks. Without the flush a reader could miss an event for as
  // long as the process sleeps in its signal loop.
  std::fflush(stdout);
}

// Returns a pointer into the given vector, so the caller has to keep the tree in a variable while
// it uses the entry. Null when no path matches exactly.
const fpdriver::Entry* find(const std::vector<fpdriver::Entry>& tree, std::string_view path) {
  for (const auto& e : tree)
    if (e.path == path) return &e;
  return nullptr;
}

// Copies a fetched file into a new local file: never over one that exists, never through a link.
std::optional<std::string> copy_out(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return "cannot open the fetched file " + from.native();
  // O_EXCL makes the creation itself the test for an existing file, leaving no gap between looking
  // and creating.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return "cannot create " + to.native() + " (it must not exist yet)";
  }
  char buffer[1 << 16];
  std::optional<std::string> failed;
  for (;;) {
    // A 150000-byte file typically comes in as 65536, 65536 and 18928 bytes, then 0 ends the loop.
    // A write that takes fewer bytes than were read counts as a failure.
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || ::write(out, buffer, static_cast<std::size_t>(n)) != n) {
      failed = "cannot copy into " + to.native();
      break;
    }
  }
  ::close(in);
  // fsync can bring out errors that write did not report. An earlier message is kept, being nearer
  // to the cause.
  if (::fsync(out) != 0 && !failed) failed = "cannot write " + to.native();
  ::close(out);
  return failed;
}

int read_verb(fpdriver::Driver& driver, const std::string& path, const std::filesystem::path& to) {
  const auto tree = driver.tree();
  const auto* entry = find(tree, path);
  if (!entry || entry->folder) {
    print("read", driver, false, "no file at " + path);
    return 1;
  }
  const auto fetched = driver.fetch(entry->id);
  if (fetched.error || !fetched.url) {
    print("read", driver, false, fetched.error ? fetched.error->description : "no contents");
    return 1;
  }
  auto failed = copy_out(*fetched.url, to);
  std::error_code ignored;
  // Removed whether or not the copy worked; a failure to remove it does not change the result of
  // the verb.
  std::filesystem::remove(*fetched.url, ignored);
  print("read", driver, !failed, failed);
  return failed ? 1 : 0;
}

int write_verb(fpdriver::Driver& driver, const std::filesystem::path& from,
               const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(from, error);
  if (error) {
    print("written", driver, false, "cannot read " + from.native());
    return 1;
  }
  const auto tree = driver.tree();
  // "docs/a.txt" gives the parent "docs" and the name "a.txt"; "a.txt" has no slash and goes into
  // the root. The parent must already be in the tree, as none is created.
  const auto slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
  fp::TemplateItem item;
  item.name = slash == std::string::npos ? path : path.substr(slash + 1);
  item.size = static_cast<std::int64_t>(size);
  item.parent = fp::kRootContainer;
  if (!parent_path.empty()) {
    const auto* parent = find(tree, parent_path);
    if (!parent || !parent->folder) {
      print("written", driver, false, "no folder at " + parent_path);
      return 1;
    }
    item.parent = parent->id;
  }
  fpdriver::Driver::Answer answer;
  // An existing file is modified with just the contents flag, so its name and parent stay as they
  // are; its id and version come from the replica.
  if (const auto* existing = find(tree, path)) {
    if (existing->folder) {
      print("written", driver, false, path + " is a folder");
      return 1;
    }
    item.identifier = existing->id;
    if (const auto known = driver.replicaItem(existing->id)) item.version = known->itemVersion();
    answer = driver.modify(item, fp::kContents, from);
  } else {
    answer = driver.create(item, from);
  }
  if (answer.error) {
    print("written", driver, false, answer.error->description);
    return 1;
  }
  // The changes are followed before the line is printed, and its ok tells whether that worked.
  const bool followed = driver.followChanges();
  print("written", driver, followed);
  return followed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view verb = argc > 3 ? argv[3] : "";
  // Without a verb argc is 3, with one it is 6. Anything else ends with code 2, apart from the 1
  // of a failed run.
  if (!(argc == 3 || (argc == 6 && (verb == "read" || verb == "write")))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto system = std::make_shared<fp::FileProviderManager>(argv[1]);
  fp::Domain domain{argv[2], ""};
  fpdriver::Driver driver(std::make_shared<skfp::FileProviderExtension>(domain, system));
  if (argc == 6) {
    if (!driver.enumerateAll()) {
      print("enumerated", driver, false);
      return 1;
    }
    return verb == "read" ? read_verb(driver, argv[4], argv[5])
                          : write_verb(driver, argv[4], argv[5]);
  }
  // Set up before the first listing, since a signal sent while nobody listens would be missed.
  fp::SignalListener signals(system->driverSocket());
  if (!signals.listening()) {
    std::fprintf(stderr, "sk-fp-driver: no socket at %s\n", system->driverSocket().c_str());
    return 1;
  }
  // The listing is done before the body of print runs, so the line shows the new tree. A failure
  // is printed and the loop still starts.
  print("enumerated", driver, driver.enumerateAll());
  for (;;) {
    const auto signal = signals.wait(std::chrono::hours(24));
    if (!signal || signal->domain != domain.identifier) continue;
    print("signalled", driver, driver.followChanges());
  }
}
