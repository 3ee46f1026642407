#include "service/agent_reach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "transfer/download.h"
#include "transfer/upload.h"

namespace sk::service::agent_reach {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside =
    "{}: вне мест, открытых агентам: домашний каталог {} без скрытых папок и ~/Library{}";
constexpr std::string_view kPairFolders = ", папки синхронизации: {}";
constexpr std::string_view kLink = "{}: это ссылка, укажите сам файл";
constexpr std::string_view kNoFile = "{}: нет такого файла";

// Keys, shells' start files, autostart entries and applications' settings live in hidden
// folders; a pair's own records too.
bool hidden(const fs::path& relative) {
  return std::ranges::any_of(relative, [](const fs::path& part) {
    return !part.empty() && part != "." && part.native().front() == '.';
  });
}

// Where `path` lies below `root`, "." for the root itself; none when it is not below it.
std::optional<fs::path> below(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// A root as written (normal form) or where it really leads (none when it leads nowhere).
std::optional<fs::path> root_form(const fs::path& root, bool real) {
  if (!real) return root.lexically_normal();
  std::error_code ec;
  fs::path resolved = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Whether an absolute, normal path is one an agent may reach; the roots taken in the same form.
bool within(const Reach& reach, const fs::path& path, bool real) {
  for (const auto& pair : reach.pairs) {
    const auto root = root_form(pair, real);
    if (!root) continue;
    if (const auto relative = below(path, *root); relative && !hidden(*relative)) return true;
  }
  if (!reach.home) return false;
  const auto home = root_form(*reach.home, real);
  if (!home) return false;
  const auto relative = below(path, *home);
  return relative && !hidden(*relative) && *relative->begin() != "Library";
}

// The path the kernel has for an open descriptor: where it really is, whatever led there.
std::optional<fs::path> real_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

}  // namespace

Error outside(const Reach& reach, const std::string& text) {
  std::string pairs;
  for (const auto& pair : reach.pairs) pairs += (pairs.empty() ? "" : ", ") + pair.string();
  return Error::message(fmt::format(
      fmt::runtime(kOutside), text, reach.home ? reach.home->string() : std::string("—"),
      pairs.empty() ? std::string() : fmt::format(fmt::runtime(kPairFolders), pairs)));
}

Result<std::shared_ptr<const files::Fd>> open_source(const Reach& reach, const std::string& text) {
  const fs::path written(text);
  if (!within(reach, written.lexically_normal(), false)) return unexpected(outside(reach, text));
  struct stat st {};
  if (::lstat(written.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return unexpected(Error::message(fmt::format(fmt::runtime(kLink), text)));
  if (::lstat(written.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return unexpected(Error::message(fmt::format(fmt::runtime(kNoFile), text)));
  auto file = upload::open_regular(written);
  if (!file) return unexpected(std::move(file.error()));
  // A folder on the way may be a link out of reach.
  const auto real = real_path((*file)->get());
  if (!real || !within(reach, *real, true)) return unexpected(outside(reach, text));
  return std::move(*file);
}

Result<std::shared_ptr<const files::Fd>> open_target_folder(const Reach& reach,
                                                            const std::string& text) {
  const fs::path written(text);
  if (!within(reach, written.lexically_normal(), false)) return unexpected(outside(reach, text));
  const fs::path name = written.filename();
  if (name.empty() || name == "." || name == "..")
    return unexpected(Error::message(fmt::format(fmt::runtime(download::kTargetTaken), text)));
  files::Fd folder(::open(written.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return unexpected(files::errno_error(errno));
  const auto real = real_path(folder.get());
  if (!real || !within(reach, *real / name, true)) return unexpected(outside(reach, text));
  return std::make_shared<const files::Fd>(std::move(folder));
}

}  // namespace sk::service::agent_reach
