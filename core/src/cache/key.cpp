/*
 * Decides which data key opens the cache and hands its cipher to ContentCache::set_key. Files are
 * sealed with a random data key; the server's key only wraps that data key, so the same files stay
 * readable when the server key arrives later. load_stored_key works from the secret store alone,
 * through the wrapped key and an unexpired grace record, or through a plain key if no wrapped one
 * exists. bind_key works from a server's offer: make_cipher unlocks, adopts or replaces the data
 * key, then the grace record is stored and the cipher installed.
 */
#include "cache/key.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json_record.h"
#include "base/log.h"

namespace sk::cache {

namespace {

constexpr std::size_t kKeySize = crypto::AesGcm::key_size;

// Named account texts: temporaries inside a co_await expression are destroyed twice by GCC 12.
const std::string wrapped_account(kWrappedAccount);
const std::string grace_account(kGraceAccount);
const std::string plain_account(kPlainKeyAccount);

Error key_error(std::string_view text) {
  return Error::message(std::string(text));
}

// The plain data key when it is stored and whole.
std::optional<std::string> decode_plain(const std::optional<std::string>& text) {
  // Text that does not decode to exactly 32 bytes counts as absent, so callers draw a new key for
  // it.
  if (!text) return std::nullopt;
  auto key = base64::decode(*text);
  if (!key || key->size() != kKeySize) return std::nullopt;
  return key;
}

// The stored wrapped key; none when absent or unreadable as a record.
Task<Result<std::optional<Wrapped>>> read_wrapped(secrets::SecretStore& store) {
  // A store error is kept apart from an absent record, because callers take "none" to mean that no
  // server key was ever bound and go on to the plain key.
  auto text = co_await store.get(wrapped_account);
  if (!text) co_return unexpected(std::move(text.error()));
  std::optional<Wrapped> wrapped;
  if (*text) {
    if (auto w = json::from_json<Wrapped>(**text)) wrapped = std::move(*w);
  }
  co_return wrapped;
}

// The cipher an unexpired grace record opens, if any; the store's error when it cannot be read.
Task<Result<std::optional<crypto::AesGcm>>> cipher_from_grace(secrets::SecretStore& store,
                                                              const Wrapped& wrapped,
                                                              std::int64_t now,
                                                              std::int64_t& until) {
  auto text = co_await store.get(grace_account);
  // The two kinds of failure matter to load_stored_key: on an error it keeps the grace record, on
  // an empty result it deletes it.
  if (!text) co_return unexpected(std::move(text.error()));
  if (!*text) co_return std::nullopt;
  auto grace = json::from_json<Grace>(**text);
  // A deadline equal to now still passes, in line with ContentCache::is_locked.
  if (!grace || grace->until < now) co_return std::nullopt;
  auto key = server_key_bytes(grace->key);
  // The grace record and the wrapped key are stored separately and may stem from different server
  // keys; the fingerprint shows this without an attempt to unwrap.
  if (!key || fingerprint(*key) != wrapped.fp) co_return std::nullopt;
  auto data_key = unwrap_key(*key, wrapped);
  if (!data_key) co_return std::nullopt;
  auto cipher = new_cipher(*data_key);
  if (!cipher) co_return std::nullopt;
  // Set only on success, so the caller's value is untouched on the other paths.
  until = grace->until;
  co_return std::move(*cipher);
}

}  // namespace

// Accepts the key with or without padding: 32 bytes are 43 base64url characters, or 44 with one
// "=". The padding is cut first because the decoder is told to expect none.
Result<std::string> server_key_bytes(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  auto key = base64::decode(text, base64::Alphabet::url, base64::Padding::none);
  if (!key) return unexpected(key_error("cache_key от сервера не base64url"));
  if (key->size() != kKeySize) return unexpected(key_error("cache_key от сервера не 32 байта"));
  return std::move(*key);
}

std::string fingerprint(std::string_view key) {
  return crypto::sha256_hex(key);
}

Result<crypto::AesGcm> new_cipher(std::string_view key) {
  auto cipher = crypto::AesGcm::create(key);
  if (!cipher) return unexpected(key_error("ключ кеша неверной длины"));
  return std::move(*cipher);
}

// Draws a new nonce for each wrapping and stores it in the record, since unwrap_key needs the same
// one. kWrapLabel is bound in as associated data, so both functions must pass the same label. The
// fingerprint lets make_cipher recognise the server key later.
Result<Wrapped> wrap(std::string_view server_key, std::string_view data_key) {
  auto cipher = crypto::AesGcm::create(server_key);
  if (!cipher) return unexpected(key_error("ключ кеша не зашифровался"));
  const std::string nonce = crypto::random_bytes(crypto::AesGcm::nonce_size);
  auto ct = cipher->seal(nonce, kWrapLabel, data_key);
  if (!ct) return unexpected(key_error("ключ кеша не зашифровался"));
  return Wrapped{fingerprint(server_key), base64::encode(nonce), base64::encode(*ct)};
}

// The nonce length is checked before it reaches the cipher. The length of the unwrapped key is not
// checked here; new_cipher does that for both callers.
Result<std::string> unwrap_key(std::string_view server_key, const Wrapped& wrapped) {
  auto nonce = base64::decode(wrapped.nonce);
  if (!nonce || nonce->size() != crypto::AesGcm::nonce_size)
    return unexpected(key_error("ключ кеша испорчен"));
  auto ct = base64::decode(wrapped.ct);
  if (!ct) return unexpected(key_error("ключ кеша испорчен"));
  auto cipher = crypto::AesGcm::create(server_key);
  std::optional<std::string> plain;
  if (cipher) plain = cipher->open(*nonce, kWrapLabel, *ct);
  if (!plain) return unexpected(key_error("ключ кеша не расшифровался"));
  return std::move(*plain);
}

Task<Result<Ok>> save_wrapped_key(std::shared_ptr<secrets::SecretStore> store, std::string account,
                                  Wrapped wrapped) {
  std::string text = json::to_json(wrapped);
  co_return co_await store->set(std::move(account), std::move(text));
}

// Each path ends in set_key, and without a cipher that leaves the cache locked until bind_key
// succeeds. Only the wrapped path sets a grace deadline; a cache opened with the plain key has
// none and does not expire.
Task<void> load_stored_key(std::shared_ptr<secrets::SecretStore> store,
                           std::shared_ptr<ContentCache> cache) {
  const std::int64_t now = cache->now();
  std::optional<crypto::AesGcm> cipher;
  bool grace = false;
  std::int64_t until = 0;

  auto wrapped = co_await read_wrapped(*store);
  if (!wrapped) {
    // An unreadable store: drawing a fresh plain key now could shadow a wrapped one, so the cache
    // waits locked for the first binding.
    log_warn(log::cache, fmt::format("кеш: ключ не прочитан: {}", wrapped.error().human()));
  } else if (*wrapped) {
    auto opened = co_await cipher_from_grace(*store, **wrapped, now, until);
    if (!opened) {
      // A store that fails now may answer next time: the grace record stays for the next start.
      log_warn(log::cache, fmt::format("кеш: ключ не прочитан: {}", opened.error().human()));
      until = 0;
    } else if (*opened) {
      cipher = std::move(**opened);
      grace = true;
    } else {
      until = 0;
      co_await store->remove(grace_account);
    }
  } else {
    auto plain_text = co_await store->get(plain_account);
    std::optional<std::string> data_key;
    if (plain_text) {
      data_key = decode_plain(*plain_text);
      if (!data_key) {
        // The fresh key is used only once it has been stored. Otherwise files sealed with it could
        // not be opened after a restart, so a failed save drops the key and the cache stays
        // locked.
        data_key = crypto::random_bytes(kKeySize);
        std::string text = base64::encode(*data_key);
        auto saved = co_await store->set(plain_account, std::move(text));
        if (!saved) {
          log_warn(log::cache, fmt::format("кеш: ключ не сохранён: {}", saved.error().human()));
          data_key.reset();
        }
      }
    } else {
      // No key is drawn when the read fails: storing a new one could overwrite a good key that the
      // files depend on.
      log_warn(log::cache, fmt::format("кеш: ключ не прочитан: {}", plain_text.error().human()));
    }
    if (data_key) {
      if (auto c = new_cipher(*data_key)) cipher = std::move(*c);
    }
  }
  cache->set_key(std::move(cipher), grace, until);
}

namespace {

// The cipher a binding stores, after the record work it needs; a failure leaves the cache alone.
Task<Result<std::pair<crypto::AesGcm, BindOutcome>>> make_cipher(
    std::shared_ptr<secrets::SecretStore> store, std::shared_ptr<ContentCache> cache,
    std::string server_text) {
  using Out = std::pair<crypto::AesGcm, BindOutcome>;
  auto server_key = server_key_bytes(server_text);
  if (!server_key) co_return unexpected(std::move(server_key.error()));
  const std::string fp = fingerprint(*server_key);

  auto stored = co_await read_wrapped(*store);
  if (!stored) co_return unexpected(std::move(stored.error()));
  const std::optional<Wrapped>& wrapped = *stored;

  // The known server key needs no change to the records. If the unwrapping fails, the error is
  // returned and the cache is not cleared.
  if (wrapped && wrapped->fp == fp) {
    auto data_key = unwrap_key(*server_key, *wrapped);
    if (!data_key) co_return unexpected(std::move(data_key.error()));
    auto cipher = new_cipher(*data_key);
    if (!cipher) co_return unexpected(std::move(cipher.error()));
    co_return Out{std::move(*cipher), BindOutcome{Binding::unlocked}};
  }

  BindOutcome outcome{Binding::bound};
  std::string data_key;
  if (wrapped) {
    // With another server key the old data key cannot be unwrapped, so the files sealed with it
    // are of no more use. Clearing comes before the new key is stored; if it fails, the old record
    // stays as it was.
    auto clearing = cache->clear();
    auto removed = co_await std::move(clearing);
    if (!removed) co_return unexpected(std::move(removed.error()));
    outcome = {Binding::rotated, *removed};
    data_key = crypto::random_bytes(kKeySize);
  } else {
    // Keeps the key the cache files were written with before any server key came.
    auto plain_text = co_await store->get(plain_account);
    if (!plain_text) co_return unexpected(std::move(plain_text.error()));
    auto plain = decode_plain(*plain_text);
    data_key = plain ? std::move(*plain) : crypto::random_bytes(kKeySize);
  }
  auto cipher = new_cipher(data_key);
  if (!cipher) co_return unexpected(std::move(cipher.error()));
  auto new_wrapped = wrap(*server_key, data_key);
  if (!new_wrapped) co_return unexpected(std::move(new_wrapped.error()));
  // The wrapped record is saved before the plain key is removed. In the reverse order, a stop
  // between the two steps would lose the only copy of the data key.
  auto saved = co_await save_wrapped_key(store, wrapped_account, std::move(*new_wrapped));
  if (!saved) co_return unexpected(std::move(saved.error()));
  if (outcome.binding == Binding::bound) {
    auto gone = co_await store->remove(plain_account);
    if (!gone) co_return unexpected(std::move(gone.error()));
  }
  co_return Out{std::move(*cipher), outcome};
}

}  // namespace

Task<std::optional<BindOutcome>> bind_key(std::shared_ptr<secrets::SecretStore> store,
                                          std::shared_ptr<ContentCache> cache, KeyOffer offer) {
  // An offer without a server key withdraws access only from a cache opened through one: the
  // cipher is dropped and the grace record removed, so the next start cannot unlock either. A
  // cache running on its plain key has no grace flag and carries on.
  if (!offer.server_key) {
    if (cache->grace()) {
      cache->set_key(std::nullopt, true, 0);
      auto gone = co_await store->remove(grace_account);
      if (!gone)
        log_warn(log::cache, fmt::format("кеш: ключ сервера не убран: {}", gone.error().human()));
    }
    co_return std::nullopt;
  }

  // Rounds down to whole seconds and then lifts negatives to 0: 90.7 s gives 90, and a token that
  // ran out half a second ago gives -1 and then 0.
  const auto token_s =
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::seconds>(offer.token_left).count());
  // The longer of the two periods counts: 3600 s of offline grace with 900 s left on the token
  // gives 3600.
  const std::uint64_t grace_s =
      std::max(offer.offline_grace_s.value_or(0), static_cast<std::uint64_t>(token_s));
  const std::int64_t until = Grace::until_after(cache->now(), grace_s);

  auto made = co_await make_cipher(store, cache, *offer.server_key);
  // set_key is not reached on this path, so the cipher and deadline in use stay. The caller gets
  // the same empty result as for an offer without a key.
  if (!made) {
    log_warn(log::cache, fmt::format("кеш: ключ сервера не принят: {}", made.error().human()));
    co_return std::nullopt;
  }
  auto& [cipher, outcome] = *made;
  if (outcome.binding == Binding::rotated)
    log_info(log::cache,
             fmt::format("кеш: ключ сервера сменился, кеш стёрт (файлов {})", outcome.removed));

  // Holds the server key in the text form it came in, which cipher_from_grace decodes again with
  // server_key_bytes.
  std::string grace_text = json::to_json(Grace{*offer.server_key, until});
  auto kept = co_await store->set(grace_account, std::move(grace_text));
  // The key itself is accepted; only a start-up without the server loses the grace period.
  if (!kept)
    log_warn(log::cache,
             fmt::format("кеш: срок без сервера не сохранён: {}", kept.error().human()));
  // Comes last, after the store work. If the data key is the one already in use, this only moves
  // the deadline and the generation stays, so writers in progress can still register their files.
  cache->set_key(std::move(cipher), true, until);
  co_return outcome;
}

}  // namespace sk::cache
