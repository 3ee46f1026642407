// The command-line parser on arbitrary arguments: the bytes split at NUL, after the executable's
// path. Besides not crashing: every text it gives is UTF-8 ending in a line feed, help and the
// version go to standard output with status 0 and all else to standard error with status 2, and
// what it accepts holds only UTF-8 texts outside the paths and a known direction.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/utf8.h"
#include "cli/cli.h"

namespace {

using namespace sk::cli;

void require(bool condition) {
  if (!condition) std::abort();
}

void text(const std::string& s) {
  require(sk::utf8::valid(s));
}
void text(const std::optional<std::string>& s) {
  if (s) text(*s);
}

void check_exit(const ParseExit& exit) {
  text(exit.text);
  require(!exit.text.empty() && exit.text.back() == '\n');
  require(exit.status == 0 || exit.status == 2);
  require(exit.to_stderr == (exit.status == 2));
  if (exit.status == 2) {
    // An error, or the help of a command given without its subcommand.
    require(exit.text.starts_with("error: ") || exit.text.find("\nUsage: ") != std::string::npos ||
            exit.text.starts_with("Usage: "));
  }
}

void check_cli(const Cli& cli) {
  text(cli.instance);
  std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AddStorage>) {
          text(c.server);
          text(c.tenant);
        } else if constexpr (std::is_same_v<T, Login>) {
          text(c.storage);
          text(c.user);
          text(c.tenant);
        } else if constexpr (std::is_same_v<T, Pair>) {
          if (const auto* add = std::get_if<PairAdd>(&c.command)) {
            text(add->remote_root_id);
            require(add->direction == "both" || add->direction == "upload_only" ||
                    add->direction == "download_only");
          }
        } else if constexpr (std::is_same_v<T, Get>) {
          text(c.remote);
        } else if constexpr (std::is_same_v<T, Put>) {
          text(c.folder);
        } else if constexpr (std::is_same_v<T, Ls>) {
          text(c.path);
        }
      },
      cli.command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args = {"/usr/bin/sk-core"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  const auto parsed = parse(args);
  if (parsed) {
    check_cli(*parsed);
  } else {
    check_exit(parsed.error());
  }
  return 0;
}
