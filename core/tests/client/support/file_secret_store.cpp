/*
 * Keeps each account's text in a file of that name, and replaces it by writing a side file and
 * renaming it.
 */
#include "support/file_secret_store.h"

#include <fstream>
#include <sstream>

namespace sk::client::test {

namespace fs = std::filesystem;

Task<Result<std::optional<std::string>>> FileSecretStore::get(std::string account) {
  std::ifstream in(dir_ / account, std::ios::binary);
  // A file that does not open reads as nothing stored, not as an error.
  if (!in) co_return std::optional<std::string>();
  std::ostringstream text;
  text << in.rdbuf();
  co_return std::optional<std::string>(text.str());
}

Task<Result<Ok>> FileSecretStore::set(std::string account, std::string text) {
  // Whole or not at all, as a reader in another process must see it.
  const fs::path part = dir_ / (account + ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the rename makes a failed write show while the old record is still in place.
    if (!out.flush()) co_return unexpected(Error::message("cannot write " + part.string()));
  }
  std::error_code ec;
  fs::rename(part, dir_ / account, ec);
  if (ec) co_return unexpected(Error::io(ec));
  co_return Ok{};
}

Task<Result<Ok>> FileSecretStore::remove(std::string account) {
  std::error_code ec;
  fs::remove(dir_ / account, ec);
  // Removing a file that does not exist leaves ec clear.
  if (ec) co_return unexpected(Error::io(ec));
  co_return Ok{};
}

}  // namespace sk::client::test
