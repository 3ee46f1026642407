#include "instance.h"

#include <fmt/format.h>

namespace sk::instance {

Result<Ok> check_relative_path(std::string_view path) {
  const auto leaves = [&] {
    return Error::message(fmt::format("путь выходит за пределы папки: {}", path));
  };
  if (path.starts_with('/')) return unexpected(leaves());
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part == "..") return unexpected(leaves());
    if (part.find('\0') != std::string_view::npos)
      return unexpected(Error::message("путь содержит NUL"));
    start = end + 1;
  }
  return Ok{};
}

}  // namespace sk::instance
