/*
 * Finds a newer package in the publisher's catalogue and fetches it, keeping it only if its
 * signature verifies. `check` reads the index page, lets `newest` pick the greatest version that
 * has a signature beside it, and returns the two addresses when that version beats the running
 * one. `download` takes that offer, fetches the signature, then streams the package through
 * `PartWriter`, which hashes and writes the same bytes on the blocking pool. The resulting hash
 * goes to `verify_prehashed`, and only after that succeeds does the part file get its final name.
 */
#include "diagnostics/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/pool_writer.h"
#include "transport/transport.h"
#include "transport/white_space.h"

namespace sk::update {

namespace {

constexpr std::string_view kPrefix = "Skerry-";

// The package is hashed and written on the blocking pool in pieces of this size, one piece behind
// the network.
constexpr std::size_t kWriteSize = 4 * 1024 * 1024;

// What is read whole is bounded: a catalogue that answers without end must not fill the memory.
constexpr std::size_t kMaxIndex = 4 * 1024 * 1024;
// Base64 of a 64-byte signature takes 88 characters, so this leaves ample room for white space.
// The refusal text in `download` names the limit as 1 KiB and must change with it.
constexpr std::size_t kMaxSignature = 1024;

Error failure(std::string text) {
  return Error::message(std::move(text));
}

// "404 Not Found"
std::string status_text(int status) {
  const auto reason = boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(status)));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

bool ok_status(int status) {
  return status >= 200 && status <= 299;
}

// Passes "1.4.2"; refuses "", ".1", "1.", "1..2" and "1.2-beta".
bool valid_version(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string_view::npos)
    return false;
  for (char c : v)
    if (c != '.' && (c < '0' || c > '9')) return false;
  return true;
}

// The package as it arrives: hashed and written by the blocking pool, a batch at a time, in
// order. The pool's jobs share the state, since a cancelled caller may leave before them.
class PartWriter {
 public:
  // Members are initialised in the order they are declared, so `pool_` copies the executor before
  // `writer_` moves it away. Declaring `writer_` earlier would leave `pool_` with a moved-from
  // executor and `writer_` with an unset `state_`.
  PartWriter(files::Fd fd, boost::asio::any_io_executor pool)
      : state_(std::make_shared<State>(std::move(fd))),
        pool_(pool),
        writer_(
            std::move(pool),
            [state = state_](std::string_view batch) { return state->take(batch); }, kWriteSize) {}

  Task<Result<Ok>> write(std::string_view chunk) { return writer_.write(chunk); }

  // The rest written, the file on stable storage and closed; the SHA-512 of everything.
  Task<Result<crypto::ed25519ph::Prehash>> finish() {
    // The bytes still held by `writer_` must be hashed and written before the sync and the final
    // hash, or the file's tail would be missing from both. A failed sync or close is returned as
    // an error, so `download` never goes on to verify or rename such a file.
    auto resting = writer_.rest();
    auto rest = co_await std::move(resting);
    if (!rest) co_return unexpected(std::move(rest.error()));
    std::function<Result<crypto::ed25519ph::Prehash>()> job =
        [state = state_, rest = std::move(*rest)]() -> Result<crypto::ed25519ph::Prehash> {
      if (auto taken = state->take(rest); !taken) return unexpected(std::move(taken.error()));
      if (::fsync(state->fd.get()) != 0) return unexpected(files::errno_error(errno));
      if (auto closed = state->fd.close(); !closed) return unexpected(std::move(closed.error()));
      return state->hash.finish();
    };
    auto finishing = run_blocking(pool_, std::move(job));
    co_return co_await std::move(finishing);
  }

 private:
  struct State {
    explicit State(files::Fd file) : fd(std::move(file)) {}
    files::Fd fd;
    crypto::Sha512 hash;

    Result<Ok> take(std::string_view bytes) {
      hash.update(bytes);
      return files::write_all(fd.get(), bytes);
    }
  };

  std::shared_ptr<State> state_;
  boost::asio::any_io_executor pool_;
  PoolWriter writer_;
};

// The whole body, or `too_long` as soon as it holds more than its request's bound; the rest of
// the transfer is abandoned with the reader.
Task<Result<std::string>> read_bounded(transport::HttpResponse& answer, std::string too_long) {
  // A `contract` error is taken to mean that the request's `answer_limit` was passed, and gets the
  // caller's wording; other errors go through unchanged. The caller therefore has to set that
  // limit on its request.
  auto reading = answer.read_all();
  auto body = co_await std::move(reading);
  if (!body && body.error().kind() == ErrorKind::contract)
    co_return unexpected(failure(std::move(too_long)));
  co_return body;
}

// The removal's own error is dropped so that the caller can report the failure that led to it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string_view ending(Package kind) {
  switch (kind) {
    case Package::android:
      return ".apk";
    case Package::macos:
      return ".dmg";
    case Package::windows:
      return "-windows-x64.zip";
  }
  return ".dmg";
}

// The length test keeps prefix and ending from sharing characters. "Skerry-windows-x64.zip"
// matches both for the Windows kind through one hyphen, but its 22 characters are fewer than 7 +
// 16, and the length passed to `substr` would wrap below zero. For macos, "Skerry-1.4.2.dmg" gives
// "1.4.2".
std::optional<std::string> version_of(Package kind, std::string_view name) {
  const std::string_view end = ending(kind);
  if (name.size() < kPrefix.size() + end.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(end))
    return std::nullopt;
  const std::string_view v = name.substr(kPrefix.size(), name.size() - kPrefix.size() - end.size());
  if (!valid_version(v)) return std::nullopt;
  return std::string(v);
}

// "1.10.2" becomes {1, 10, 2}, "1.x.3" becomes {1, 0, 3}, and an empty text gives {0}. A piece too
// large for 64 bits also counts as 0 instead of wrapping round.
std::vector<std::uint64_t> version_key(std::string_view version) {
  std::vector<std::uint64_t> key;
  for (;;) {
    const std::size_t dot = version.find('.');
    const std::string_view piece = version.substr(0, dot);
    std::uint64_t value = 0;
    bool number = !piece.empty();
    for (char c : piece) {
      // Characters below "0" wrap to large unsigned values, so the one test `digit > 9` refuses
      // those on either side of the digits.
      const unsigned digit = static_cast<unsigned>(c - '0');
      if (digit > 9 || value > (UINT64_MAX - digit) / 10) {
        number = false;
        break;
      }
      value = value * 10 + digit;
    }
    key.push_back(number ? value : 0);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return key;
}

// Pieces compare as numbers, so 1.10 is newer than 1.9, though it sorts lower as text.
bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = version_key(candidate);
  const auto b = version_key(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

// A plain text search, not an HTML parser: only lower-case `href` with double quotes is seen.
// Query and fragment are cut before the last slash is looked for, so
// "/files/Skerry-1.2.dmg?from=/a" still gives "Skerry-1.2.dmg". Decoding comes last, so an escaped
// slash does not split the name.
std::vector<std::string> listed_files(std::string_view index) {
  constexpr std::string_view kHref = "href=\"";
  std::vector<std::string> names;
  for (std::size_t at = index.find(kHref); at != std::string_view::npos;
       at = index.find(kHref, at)) {
    at += kHref.size();
    const std::size_t close = index.find('"', at);
    if (close == std::string_view::npos) break;
    std::string_view value = index.substr(at, close - at);
    // Moved past the closing quote before any `continue`, so a skipped link is not found again.
    at = close + 1;
    value = value.substr(0, value.find_first_of("?#"));
    if (value.empty() || value.back() == '/') continue;
    if (const std::size_t slash = value.rfind('/'); slash != std::string_view::npos)
      value.remove_prefix(slash + 1);
    // A "+" in a link is a plus sign, not a form's space.
    std::string escaped;
    for (char c : value) escaped += c == '+' ? std::string_view("%2B") : std::string_view(&c, 1);
    std::string name = client::form_decode_value(escaped);
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

std::optional<Listed> newest(std::string_view index, Package kind) {
  const auto names = listed_files(index);
  std::optional<Listed> best;
  std::vector<std::uint64_t> best_key;
  for (const auto& name : names) {
    auto version = version_of(kind, name);
    if (!version || std::find(names.begin(), names.end(), name + ".sig") == names.end()) continue;
    auto key = version_key(*version);
    // Lists compare element by element, a prefix before the longer list; later wins a tie.
    if (!best || key >= best_key) {
      best_key = std::move(key);
      best = Listed{std::move(*version), name};
    }
  }
  return best;
}

Result<client::Url> base_url(std::string_view setting) {
  std::string text(transport::trim_white_space(setting));
  if (text.empty()) text = kDefaultCatalogue;
  // Without the final slash, resolving a file name against the address would replace its last path
  // segment: "/updates" plus "a.dmg" would give "/a.dmg", not "/updates/a.dmg".
  if (text.back() != '/') text += '/';
  auto url = client::parse_url(text);
  if (!url) return unexpected(failure(fmt::format("адрес обновлений: {}", url.error())));
  if (auto allowed = transport::check_server_url(url->scheme, url->host); !allowed)
    return unexpected(std::move(allowed.error()));
  return std::move(*url);
}

Task<Result<std::optional<FoundUpdate>>> check(transport::Transport& http, const client::Url& base,
                                               std::string_view current, Package kind) {
  const std::string base_text = base.text();
  const std::string current_text(current);
  transport::HttpRequest request;
  request.url = base_text;
  request.answer_limit = kMaxIndex;
  auto sending = http.execute(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return unexpected(std::move(answer.error()));
  if (!ok_status(answer->status))
    co_return unexpected(
        failure(fmt::format("каталог обновлений ответил {}", status_text(answer->status))));
  auto reading = read_bounded(*answer, "каталог обновлений: страница больше 4 МиБ");
  auto body = co_await std::move(reading);
  if (!body) co_return unexpected(std::move(body.error()));
  auto found = newest(*body, kind);
  // Having nothing to offer is a success with an empty value, whether no signed package is listed
  // or the best one is of the same or an older version.
  if (!found || !is_newer(found->version, current_text)) co_return std::nullopt;

  const std::string reference = client::encode_segment(found->file);
  auto url = client::resolve_url(base_text, reference);
  if (!url) co_return unexpected(failure(url.error()));
  auto sig_url = client::resolve_url(base_text, reference + ".sig");
  if (!sig_url) co_return unexpected(failure(sig_url.error()));
  co_return FoundUpdate{std::move(found->version), std::move(found->file), url->text(),
                        sig_url->text()};
}

Task<Result<std::filesystem::path>> download(transport::Transport& http, FoundUpdate offer,
                                             std::filesystem::path folder, std::string public_key,
                                             boost::asio::any_io_executor blocking) {
  // The name is joined to `folder`, so separators are refused, and the leading-dot test covers "."
  // and "..". The emptiness test comes first because `front` needs a character.
  if (offer.file.empty() || offer.file.find_first_of("/\\") != std::string::npos ||
      offer.file.front() == '.')
    co_return unexpected(failure(fmt::format("имя пакета недопустимо: {}", offer.file)));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return unexpected(Error::io(ec));

  // The signature is asked for first, so a package without one costs no large transfer and creates
  // no part file.
  transport::HttpRequest sig_request;
  sig_request.url = offer.sig_url;
  sig_request.answer_limit = kMaxSignature;
  auto asking_sig = http.execute(std::move(sig_request));
  auto sig_answer = co_await std::move(asking_sig);
  if (!sig_answer) co_return unexpected(std::move(sig_answer.error()));
  if (!ok_status(sig_answer->status))
    co_return unexpected(
        failure(fmt::format("нет подписи обновления ({})", status_text(sig_answer->status))));
  auto reading_sig = read_bounded(*sig_answer, "подпись обновления: файл больше 1 КиБ");
  auto signature = co_await std::move(reading_sig);
  if (!signature) co_return unexpected(std::move(signature.error()));

  const std::filesystem::path part = folder / (offer.file + ".part");
  const std::filesystem::path target = folder / offer.file;

  transport::HttpRequest request;
  request.url = offer.url;
  auto asking = http.execute(std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) co_return unexpected(std::move(answer.error()));
  if (!ok_status(answer->status))
    co_return unexpected(failure(fmt::format("пакет обновления: {}", status_text(answer->status))));

  // O_TRUNC empties a part file left by an earlier run; without it, the end of a longer old file
  // would stay behind the new bytes, outside the hash.
  auto fd = files::open(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) co_return unexpected(std::move(fd.error()));
  PartWriter writer(std::move(*fd), blocking);
  for (;;) {
    auto next = answer->body->next();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      // A pool job may still hold the descriptor through the shared state; on POSIX the name can
      // go while the file is open.
      remove_quietly(part);
      co_return unexpected(std::move(chunk.error()));
    }
    // An empty chunk marks the end of the body, not a pause in it.
    if (chunk->empty()) break;
    auto writing = writer.write(*chunk);
    auto written = co_await std::move(writing);
    if (!written) {
      remove_quietly(part);
      co_return unexpected(std::move(written.error()));
    }
  }
  auto finishing = writer.finish();
  auto prehash = co_await std::move(finishing);
  if (!prehash) {
    remove_quietly(part);
    co_return unexpected(std::move(prehash.error()));
  }
  if (auto verified = verify_prehashed(*prehash, *signature, public_key); !verified) {
    remove_quietly(part);
    co_return unexpected(std::move(verified.error()));
  }
  // Both names are in one folder, so the move is a rename within it, and a file already at
  // `target` is replaced.
  std::filesystem::rename(part, target, ec);
  if (ec) co_return unexpected(Error::io(ec));
  co_return target;
}

// Key problems are reported before signature problems, each step with its own message: base64,
// then length, then, for the key, validity. Both texts are trimmed because a signature file may
// end in a line feed. The context is part of what is verified, so a signature made with the same
// key under another context is refused.
Result<Ok> verify_prehashed(const crypto::ed25519ph::Prehash& prehash, std::string_view signature,
                            std::string_view public_key) {
  const auto key = base64::decode(transport::trim_white_space(public_key));
  if (!key) return unexpected(failure("открытый ключ обновлений испорчен"));
  if (key->size() != crypto::ed25519ph::public_key_size)
    return unexpected(failure("открытый ключ обновлений не 32 байта"));
  if (!crypto::ed25519ph::valid_public_key(*key))
    return unexpected(failure("открытый ключ обновлений неверен"));
  const auto sig = base64::decode(transport::trim_white_space(signature));
  if (!sig) return unexpected(failure("подпись обновления испорчена"));
  if (sig->size() != crypto::ed25519ph::signature_size)
    return unexpected(failure("подпись обновления не 64 байта"));
  if (!crypto::ed25519ph::verify(*key, kSignatureContext, prehash, *sig))
    return unexpected(failure("подпись обновления не сходится: пакет не от производителя"));
  return Ok{};
}

}  // namespace sk::update
