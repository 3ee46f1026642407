#pragma once

// A server file into a local file: streamed into "<name>.part" beside the target, resumed from
// what an earlier attempt left there when the entity tag kept with the part still holds,
// throttled by the download limiter, checked against the length and the server's digest (computed
// as the bytes arrive), and only then moved into place.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"

namespace sk::client {
class ApiClient;
}
namespace sk::files {
class Fd;
}

namespace sk::download {

// Errors of a content answer that is not what was asked for.
inline constexpr std::string_view kUnexpectedStatus = "неожиданный статус содержимого: {}";
inline constexpr std::string_view kCutShort = "получено {} байт из {}: соединение прервалось";
// A download that may only make a new file found something at its target.
inline constexpr std::string_view kTargetTaken = "{}: файл уже есть, выберите другое имя";

// Which check the finished file passed.
enum class Verified { sha256, crc32, not_verified };

// "Sha256", "Crc32" or "NotVerified".
std::string_view verified_text(Verified verified);

struct Downloaded {
  std::filesystem::path path;              // the target
  std::optional<std::string> etag;         // of the final answer
  std::optional<std::string> transformed;  // x-sk-transformed of the final answer
  std::uint64_t bytes = 0;                 // size of the finished file
  std::uint64_t resumed_from = 0;          // 0 for a fresh download
  Verified verified = Verified::not_verified;
  // False: the target no longer held what the caller saw (Placing::only_over), so it stays as it
  // is and the part is gone.
  bool placed = true;
};

// A local file as a caller saw it; the same file only while all four still hold.
struct FileSeen {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // 0 before the epoch

  friend bool operator==(const FileSeen&, const FileSeen&) = default;
};
// The same of a stat result.
FileSeen file_seen(const struct stat& st);

// Whether a file name is one that part_path gives: an unfinished download of the engine's own.
bool is_part_name(std::string_view name);

// "<name>.part" in the target's folder; ".part" alone when the target has no normal name. A name
// too long for that keeps its first 200 bytes, then "~" and 16 hex digits of its digest.
std::filesystem::path part_path(const std::filesystem::path& target);

// Fetches the node's content (the current version when none is given) into `target`. On failure
// the target is untouched; the part file stays for the next call unless its content proved wrong
// or the disk ran out of space for it.
// The part is locked while a call uses it: a second call for the same target meanwhile fails with
// an Io error before it writes anything, and the caller tries again later. No limits on the
// client: no limit.
Task<Result<Downloaded>> fetch_to_file(client::ApiClient& client, std::string node_id,
                                       std::optional<std::string> version_id,
                                       std::filesystem::path target);

// fetch_to_file for a target in a folder the caller holds open, whose last name is the file's:
// every step goes by that descriptor, never by the path again, so a folder on the way swapped for
// a link meanwhile changes nothing. The part is made afresh (whatever an earlier attempt left
// there goes, and nothing is resumed).
Task<Result<Downloaded>> fetch_in_folder(client::ApiClient& client, std::string node_id,
                                         std::optional<std::string> version_id,
                                         std::shared_ptr<const files::Fd> folder,
                                         std::filesystem::path target);

namespace detail {
struct PartFile;
}

// The mode a file made now would get: 0666 less the process's umask. Blocking: the umask is read
// where it can be read without changing it.
mode_t finished_mode();

// The caller's part of putting the file in place.
struct Placing {
  // The finished file's mode; finished_mode() when none.
  std::optional<mode_t> mode;
  // The content's SHA-256 as the caller knows it (from a listing): checked when the answer brings
  // no digest of its own and is not transformed, so that a page some proxy answered in the file's
  // place is never placed as its content.
  std::optional<std::string> known_sha256;
  // False: the caller makes the target's folder entry survive a crash itself (once for several
  // files), before it relies on the file being there.
  bool sync_folder = true;
  // When set, the file goes in place only over what the caller saw at the target: nothing (none)
  // or that very file. Anything else there by then (a file saved while this one downloaded) stays
  // as it is, the part is dropped, and the result says nothing was placed.
  std::optional<std::optional<FileSeen>> only_over;
  // Runs on the pool once the file is in place, in the trip that placed it, with the file's
  // descriptor. Its failure fails the call, and the file stays in place.
  std::function<Result<Ok>(int fd)> placed;
};

// The first look at a target: the target itself, and the part an earlier attempt left there, held
// open and locked. A caller that takes it inside a trip of its own to the blocking pool spares the
// download a trip.
class FirstLook {
 public:
  const std::filesystem::path& target() const { return target_; }
  // Bytes of the part an earlier attempt left, which a resume keeps.
  std::uint64_t kept() const;

 private:
  friend Result<std::optional<FirstLook>> first_look(
      const std::function<Result<std::optional<std::filesystem::path>>()>& target);
  friend Task<Result<Downloaded>> fetch_looked(client::ApiClient&, std::string,
                                               std::optional<std::string>, FirstLook, Placing);
  friend Task<Result<Downloaded>> fetch_in_folder(client::ApiClient&, std::string,
                                                  std::optional<std::string>,
                                                  std::shared_ptr<const files::Fd>,
                                                  std::filesystem::path);
  friend Result<FirstLook> first_look_in(std::shared_ptr<const files::Fd>, std::filesystem::path);
  std::filesystem::path target_;
  std::shared_ptr<detail::PartFile> part_;   // none when no attempt left one
  std::shared_ptr<const files::Fd> folder_;  // the folder the target's name is in; none: by path
  bool fresh_ = false;                       // in that folder, the part is made anew
};

// Blocking: finds the target with `target` (none: nothing to download, and none is returned),
// then looks for its part.
Result<std::optional<FirstLook>> first_look(
    const std::function<Result<std::optional<std::filesystem::path>>()>& target);

// Blocking: the first look at a target whose folder the caller holds open, by its last name.
// Every later step of fetch_looked goes by that descriptor, never by the path again; a part an
// earlier attempt left there is resumed as by path.
Result<FirstLook> first_look_in(std::shared_ptr<const files::Fd> folder,
                                std::filesystem::path target);

// fetch_to_file from a first look already taken.
Task<Result<Downloaded>> fetch_looked(client::ApiClient& client, std::string node_id,
                                      std::optional<std::string> version_id, FirstLook looked,
                                      Placing placing);

// The x-sk-crc32 header as a number: any number of leading "0x", an optional "+", then hex
// digits of either case whose value fits in 32 bits.
std::optional<std::uint32_t> parse_crc32(std::string_view header);

}  // namespace sk::download
