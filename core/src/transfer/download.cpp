#include "transfer/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/pool_writer.h"
#include "base/utf8.h"
#include "client/api_client.h"

namespace sk::download {

namespace {

using boost::asio::any_io_executor;

constexpr std::string_view kPartSuffix = ".part";
// The longest file name the usual file systems take, in bytes, and how much of a long name its
// part keeps.
constexpr std::size_t kNameMaxBytes = 255;
constexpr std::size_t kShortPartStem = 200;

// The size of each write to the part file, and of each read of a kept part.
constexpr std::size_t kWriteSize = 0x100000;

// The entity tag of the answer that began a part file lives with the part itself: it cannot
// outlive or miss its part, and no second file lies beside the target for a folder scan to find.
constexpr char kEtagAttribute[] = "user.sk.etag";
constexpr std::size_t kMaxEtag = 1024;

Error busy(const std::filesystem::path& target) {
  return files::io_error(fmt::format("файл {} уже скачивается", target.string()));
}

// The check the answer's headers ask for, fed as the bytes reach the part.
struct Digest {
  std::optional<crypto::Sha256> sha256;
  std::optional<std::uint32_t> crc32;

  bool wanted() const { return sha256 || crc32; }
  void update(std::string_view bytes) {
    if (sha256) sha256->update(bytes);
    if (crc32) *crc32 = crypto::crc32(bytes, *crc32);
  }
};

}  // namespace

// The part file of one call, open and locked from the first look until it is moved into place:
// every read and write goes through this descriptor.
struct detail::PartFile {
  files::Fd fd;
  std::uint64_t size = 0;           // what an earlier attempt left
  std::optional<std::string> etag;  // of the answer that began it
  Digest digest;
  std::uint64_t end = 0;  // where the next write goes
};

namespace {

using detail::PartFile;

std::optional<std::string> kept_etag(int fd) {
  std::string value(kMaxEtag, '\0');
  const ssize_t n = ::fgetxattr(fd, kEtagAttribute, value.data(), value.size());
  // None, or a file system that keeps none (ENOTSUP): nothing vouches for the part.
  if (n <= 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// Only a strong tag can vouch for a later range; without one the next call starts over.
void keep_etag(int fd, const std::optional<std::string>& etag) {
  if (etag && !etag->empty() && !etag->starts_with("W/") && etag->size() <= kMaxEtag &&
      ::fsetxattr(fd, kEtagAttribute, etag->data(), etag->size(), 0) == 0)
    return;
  // Fails only when there is nothing to remove, or nowhere to keep it: no tag either way.
  ::fremovexattr(fd, kEtagAttribute);
}

// Opens the part (made only when `create`; else none when there is none) and locks it, so that two
// calls for one target never write one part: the second fails at once. The lock must be on the
// file the name still leads to: a call that just finished may have moved its part into place
// between our open and our lock. `part` is relative to `dir` (AT_FDCWD: a path as it stands);
// `fresh`: whatever lies at that name goes first, and the part is made anew.
Result<std::shared_ptr<PartFile>> open_part(int dir, const std::filesystem::path& part,
                                            const std::filesystem::path& target, bool create,
                                            bool fresh) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (fresh && ::unlinkat(dir, part.c_str(), 0) != 0 && errno != ENOENT)
      return unexpected(files::errno_error(errno));
    // Not files::open: a missing part is an answer here, and only errno tells it.
    const int flags =
        O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0) | (fresh ? O_EXCL : 0);
    files::Fd fd(::openat(dir, part.c_str(), flags, 0600));
    if (!fd && errno == ENOENT && !create) return std::shared_ptr<PartFile>();
    if (!fd) return unexpected(files::errno_error(errno));
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return unexpected(files::errno_error(errno));
    if (!S_ISREG(held.st_mode))
      return unexpected(files::io_error(fmt::format("{} — не файл", part.string())));
    if (held.st_nlink != 1) {
      // A part with a second name is another file too (a hard link put beside the target):
      // writing it would change that file. The name goes and the part is made afresh.
      fresh = true;
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return unexpected(busy(target));
      return unexpected(files::errno_error(errno));
    }
    struct stat named {};
    if (::fstatat(dir, part.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino)
      continue;
    auto file = std::make_shared<PartFile>();
    file->fd = std::move(fd);
    file->size = static_cast<std::uint64_t>(held.st_size);
    if (file->size > 0) file->etag = kept_etag(file->fd.get());
    return file;
  }
  return unexpected(busy(target));
}

// Empties the part for a fresh start; the tag it kept goes with its bytes.
Result<Ok> drop_content(PartFile& file) {
  if (::ftruncate(file.fd.get(), 0) != 0) return unexpected(files::errno_error(errno));
  keep_etag(file.fd.get(), std::nullopt);
  file.size = 0;
  file.etag.reset();
  return Ok{};
}

// Readies the part for the answer: a resume keeps the first `offset` bytes and feeds them to the
// digest, read back through the same descriptor; a fresh start empties it and, when it may be left
// for a next call, keeps the answer's tag for that call.
Result<Ok> begin(PartFile& file, std::uint64_t offset, const std::optional<std::string>& etag,
                 bool keep_tag) {
  if (offset > 0) {
    file.end = offset;
    if (!file.digest.wanted()) return Ok{};
    return files::read_pieces(file.fd.get(), offset, kWriteSize,
                              [&](std::string_view bytes) { file.digest.update(bytes); });
  }
  // An empty part has nothing to drop; its tag, if any, is replaced or removed below.
  if (file.size > 0) {
    if (auto dropped = drop_content(file); !dropped) return dropped;
  }
  file.end = 0;
  if (keep_tag) keep_etag(file.fd.get(), etag);
  return Ok{};
}

// What the pool jobs of one call share. The part is made, and readied for the answer, by the first
// job that writes to it: a body that arrives whole then costs one trip to the pool from its last
// byte to its place.
struct Landing {
  // The folder both names below are relative to; none: they are paths as they stand.
  std::shared_ptr<const files::Fd> folder;
  std::filesystem::path part;
  std::filesystem::path target;
  std::filesystem::path shown;     // the target as the caller named it
  bool fresh = false;              // the part is made anew, never taken over from the name
  std::shared_ptr<PartFile> file;  // none until made, unless an earlier attempt left one
  std::uint64_t offset = 0;        // kept bytes the answer continues
  std::optional<std::string> etag;
  std::optional<std::string> sha256;  // the answer's check headers
  std::optional<std::string> crc32;
  Placing placing;
  bool ready = false;

  int dir() const { return folder ? folder->get() : AT_FDCWD; }
};

// A part the disk ran out of space for goes at once (its writer still holds the lock): kept, it
// would hold the disk full, and every later attempt would fail the same way.
void drop_when_full(const Landing& landing, int code) {
  if (code == ENOSPC || code == EDQUOT) ::unlinkat(landing.dir(), landing.part.c_str(), 0);
}

// Makes the part when there is none yet, and readies it for the answer.
// `resumable`: the part may outlive this job. One made, filled and placed in a single job keeps no
// tag: a failure to place it costs the next call a fresh start of at most one buffer.
Result<Ok> ready(Landing& landing, bool resumable) {
  if (landing.ready) return Ok{};
  if (!landing.file) {
    auto made = open_part(landing.dir(), landing.part, landing.shown, true, landing.fresh);
    if (!made) return unexpected(std::move(made.error()));
    landing.file = std::move(*made);
  }
  // SHA-256 wins over CRC-32; either is computed as the bytes arrive, not in a second pass.
  if (landing.sha256)
    landing.file->digest.sha256.emplace();
  else if (landing.crc32)
    landing.file->digest.crc32 = 0;
  if (auto began = begin(*landing.file, landing.offset, landing.etag, resumable); !began)
    return began;
  landing.ready = true;
  return Ok{};
}

// Hashes the bytes and writes them where the part ends.
Result<Ok> append(PartFile& file, std::string_view bytes) {
  file.digest.update(bytes);
  auto written = files::write_all_at(file.fd.get(), bytes, file.end);
  if (!written) return written;
  file.end += bytes.size();
  return Ok{};
}

// Which file a name leads to.
struct Ident {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Ident&, const Ident&) = default;
};
Ident ident_of(const struct stat& st) {
  return Ident{st.st_dev, st.st_ino};
}

// How many times a file saved at the target while the part goes in place is put back before the
// call gives up; each round needs yet another save within a few system calls.
constexpr int kMaxSwapsBack = 8;

// The part in place over the file the caller saw, in one step that also takes out whatever the
// target held at that instant, so that nothing saved there is ever replaced. What came out is put
// back when it is not that file; a save that lands over the part meanwhile is newer still and
// takes the target's place in turn. What comes out last is the part or a file a later save
// replaced, and goes; either way the part's name is free again. False: something other than the
// file seen was there. None: the file system cannot swap two names.
Result<std::optional<bool>> exchange_over(const PartFile& file, int dir, const char* part,
                                          const char* target, const FileSeen& seen) {
  const auto swap = [&] { return ::renameat2(dir, part, dir, target, RENAME_EXCHANGE); };
  const auto look = [&](struct stat& st) { return ::fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW); };
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return unexpected(files::errno_error(errno));
  Ident put = ident_of(st);
  if (swap() != 0) {
    if (errno == EINVAL || errno == ENOSYS) return std::optional<bool>();
    // The file seen is gone, and nothing took its place.
    if (errno == ENOENT || errno == ENOTDIR) {
      ::unlinkat(dir, part, 0);
      return std::optional(false);
    }
    return unexpected(files::errno_error(errno));
  }
  if (look(st) != 0) return unexpected(files::errno_error(errno));
  if (S_ISREG(st.st_mode) && file_seen(st) == seen) {
    if (::unlinkat(dir, part, 0) != 0) return unexpected(files::errno_error(errno));
    return std::optional(true);
  }
  for (int round = 0; round < kMaxSwapsBack; ++round) {
    const Ident back = ident_of(st);
    if (swap() != 0) {
      if (errno != ENOENT) return unexpected(files::errno_error(errno));
      // The target was removed meanwhile: what came out goes back under its name.
      auto restored = files::rename_no_replace(dir, part, dir, target);
      if (!restored) return unexpected(std::move(restored.error()));
      if (*restored) return std::optional(false);
      continue;
    }
    if (look(st) != 0) return unexpected(files::errno_error(errno));
    if (ident_of(st) == put) {
      if (::unlinkat(dir, part, 0) != 0) return unexpected(files::errno_error(errno));
      return std::optional(false);
    }
    put = back;
  }
  return unexpected(
      files::io_error(fmt::format("{}: файл всё время меняется, не положен", target)));
}

// The synced part into place, over nothing or over the very file the caller saw when it asked
// for that: false when the target holds anything else by now, and the part is gone then. In a
// folder the caller holds open every step goes by that descriptor.
Result<bool> put_in_place(const PartFile& file, const Landing& landing) {
  const files::FolderSync folder =
      landing.placing.sync_folder ? files::FolderSync::now : files::FolderSync::by_caller;
  const auto& over = landing.placing.only_over;
  if (!over && !landing.folder) {
    auto placed = files::place(file.fd.get(), landing.part, landing.target, ::fsync, folder);
    if (!placed) return unexpected(std::move(placed.error()));
    return true;
  }
  const int dir = landing.dir();
  const char* part = landing.part.c_str();
  const char* target = landing.target.c_str();
  if (::fsync(file.fd.get()) != 0) return unexpected(files::errno_error(errno));
  bool moved = false;
  if (!over) {
    if (::renameat(dir, part, dir, target) != 0) return unexpected(files::errno_error(errno));
    moved = true;
  } else if (!*over) {
    auto renamed = files::rename_no_replace(dir, part, dir, target);
    if (!renamed) return unexpected(std::move(renamed.error()));
    moved = *renamed;
  } else {
    auto swapped = exchange_over(file, dir, part, target, **over);
    if (!swapped) return unexpected(std::move(swapped.error()));
    if (*swapped) {
      moved = **swapped;
      if (!moved) return false;
    } else {
      // A file system that cannot swap: a check, then the rename; a save between the two is
      // replaced.
      struct stat st {};
      if (::fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        moved = S_ISREG(st.st_mode) && file_seen(st) == **over;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        return unexpected(files::errno_error(errno));
      }
      if (moved && ::renameat(dir, part, dir, target) != 0)
        return unexpected(files::errno_error(errno));
    }
  }
  if (!moved) {
    ::unlinkat(dir, part, 0);
    return false;
  }
  if (folder == files::FolderSync::now) {
    if (landing.folder) {
      if (auto synced = files::sync_folder(dir); !synced)
        return unexpected(std::move(synced.error()));
    } else if (auto synced = files::sync_dir(landing.target.parent_path()); !synced) {
      return unexpected(std::move(synced.error()));
    }
  }
  return true;
}

// Which check the file passed, and whether it went in place.
struct Landed {
  Verified verified = Verified::not_verified;
  bool placed = true;
};

// The last bytes of the answer to the part, then its checks, then the part into place, in one go.
// A part whose content proved wrong is removed (still under the lock, so the name still leads to
// it); a check header that cannot be read leaves it for the next call.
Result<Landed> land(Landing& landing, std::string_view rest, std::uint64_t received,
                    std::optional<std::uint64_t> expected_length) {
  if (auto readied = ready(landing, false); !readied) return unexpected(std::move(readied.error()));
  PartFile& file = *landing.file;
  if (auto written = append(file, rest); !written) {
    drop_when_full(landing, errno);
    return unexpected(std::move(written.error()));
  }
  const auto wrong = [&](Error error) -> Result<Landed> {
    ::unlinkat(landing.dir(), landing.part.c_str(), 0);
    return unexpected(std::move(error));
  };
  if (expected_length && received != *expected_length)
    return wrong(Error::network(fmt::format(kCutShort, received, *expected_length)));
  Verified verified = Verified::not_verified;
  if (landing.sha256) {
    const std::string digest = file.digest.sha256->finish_hex();
    if (!ascii::eq_ignore_case(digest, *landing.sha256))
      return wrong(Error::checksum(fmt::format("SHA-256 файла {}", landing.shown.string())));
    verified = Verified::sha256;
  } else if (landing.crc32) {
    const auto wanted = parse_crc32(*landing.crc32);
    if (!wanted)
      return unexpected(Error::contract(fmt::format("CRC32 не hex: {}", *landing.crc32)));
    if (*file.digest.crc32 != *wanted)
      return wrong(Error::checksum(fmt::format("CRC32 файла {}", landing.shown.string())));
    verified = Verified::crc32;
  }
  // The part is private while it grows; the finished file gets the usual mode.
  const mode_t mode = landing.placing.mode ? *landing.placing.mode : finished_mode();
  if (::fchmod(file.fd.get(), mode) != 0) return unexpected(files::errno_error(errno));
  auto placed = put_in_place(file, landing);
  if (!placed) {
    drop_when_full(landing, errno);
    return unexpected(std::move(placed.error()));
  }
  if (!*placed) return Landed{verified, false};
  if (landing.placing.placed) {
    auto stepped = landing.placing.placed(file.fd.get());
    if (!stepped) return unexpected(std::move(stepped.error()));
  }
  return Landed{verified, true};
}

// The part behind two batches of 1 MiB each: while the pool hashes and writes one, the other
// gathers, so the disk and the digest keep pace with the network instead of taking turns with it.
class PartWriter {
 public:
  PartWriter(std::shared_ptr<Landing> landing, any_io_executor pool)
      : landing_(landing),
        pool_(pool),
        writer_(std::move(pool), sink(std::move(landing)), kWriteSize) {}

  Task<Result<Ok>> write(std::string_view chunk) { return writer_.write(chunk); }

  // Every byte in the part (not synced: that comes before the rename), kept for the next call. A
  // part not yet made is made even with nothing to write, so a failed answer leaves one.
  Task<Result<Ok>> finish() { return writer_.flush(true); }

  // The bytes still held, the checks and the move into place, in one trip to the pool.
  Task<Result<Landed>> land(std::uint64_t received, std::optional<std::uint64_t> expected_length) {
    auto rest = co_await writer_.rest();
    if (!rest) co_return unexpected(std::move(rest.error()));
    std::function<Result<Landed>()> job = [landing = landing_, bytes = std::move(*rest), received,
                                           expected_length] {
      return download::land(*landing, bytes, received, expected_length);
    };
    auto landing = run_blocking(pool_, std::move(job));
    co_return co_await std::move(landing);
  }

 private:
  static PoolWriter::Sink sink(std::shared_ptr<Landing> landing) {
    return [landing = std::move(landing)](std::string_view bytes) -> Result<Ok> {
      if (auto readied = ready(*landing, true); !readied) return readied;
      PartFile& file = *landing->file;
      const auto from = static_cast<off_t>(file.end);
      if (auto written = append(file, bytes); !written) {
        drop_when_full(*landing, errno);
        return written;
      }
      // Starts the write-back now, so that the sync before the rename finds little left to do
      // (only a hint: a failure shows again at that sync). A length of 0 would mean "to the end".
      const auto size = static_cast<off_t>(bytes.size());
      if (size > 0) ::sync_file_range(file.fd.get(), from, size, SYNC_FILE_RANGE_WRITE);
      return Ok{};
    };
  }

  std::shared_ptr<Landing> landing_;
  any_io_executor pool_;
  PoolWriter writer_;
};

// Whether a 206 answer continues the file where the part ends: "bytes <offset>-...".
bool continues_at(const std::optional<std::string>& content_range, std::uint64_t offset) {
  if (!content_range) return false;
  std::string_view text = *content_range;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  return ec == std::errc() && end != text.data() + text.size() && *end == '-' && first == offset;
}

}  // namespace

FileSeen file_seen(const struct stat& st) {
  FileSeen seen;
  seen.dev = static_cast<std::uint64_t>(st.st_dev);
  seen.ino = static_cast<std::uint64_t>(st.st_ino);
  seen.size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  seen.mtime_ns = ns < 0 ? 0 : ns;
  return seen;
}

std::string_view verified_text(Verified verified) {
  switch (verified) {
    case Verified::sha256:
      return "Sha256";
    case Verified::crc32:
      return "Crc32";
    case Verified::not_verified:
      return "NotVerified";
  }
  return "NotVerified";
}

bool is_part_name(std::string_view name) {
  return name.ends_with(kPartSuffix);
}

std::filesystem::path part_path(const std::filesystem::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  const std::string name = trimmed.filename().native();
  const bool normal = !name.empty() && name != "." && name != "..";
  const std::string shown = normal ? utf8::lossy(name) : "";
  if (shown.size() + kPartSuffix.size() <= kNameMaxBytes)
    return trimmed.parent_path() / fmt::format("{}{}", shown, kPartSuffix);
  // A name near the limit: the start of it, and a digest of the whole that keeps the parts of two
  // such names apart.
  const auto digest = crypto::sha256(name);
  const std::string mark =
      crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
  return trimmed.parent_path() /
         fmt::format("{}~{}{}", utf8::fit_bytes(shown, kShortPartStem), mark, kPartSuffix);
}

std::optional<std::uint32_t> parse_crc32(std::string_view header) {
  while (header.starts_with("0x")) header.remove_prefix(2);
  if (header.starts_with('+')) header.remove_prefix(1);
  if (header.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), value, 16);
  if (ec != std::errc() || end != header.data() + header.size()) return std::nullopt;
  return value;
}

// The umask belongs to the whole process: reading it through umask() would change it for a moment
// under every other thread.
mode_t finished_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    std::string_view text(line);
    text.remove_prefix(6);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    unsigned mask = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
    if (ec == std::errc() && end != text.data()) return static_cast<mode_t>(0666 & ~mask);
  }
  return 0600;
}

std::uint64_t FirstLook::kept() const {
  return part_ ? part_->size : 0;
}

Result<std::optional<FirstLook>> first_look(
    const std::function<Result<std::optional<std::filesystem::path>>()>& target) {
  auto found = target();
  if (!found) return unexpected(std::move(found.error()));
  if (!*found) return std::optional<FirstLook>();
  auto part = open_part(AT_FDCWD, part_path(**found), **found, false, false);
  if (!part) return unexpected(std::move(part.error()));
  FirstLook looked;
  looked.target_ = std::move(**found);
  looked.part_ = std::move(*part);
  return std::optional(std::move(looked));
}

Result<FirstLook> first_look_in(std::shared_ptr<const files::Fd> folder,
                                std::filesystem::path target) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return unexpected(files::io_error(fmt::format("{} — не имя файла", target.string())));
  auto part = open_part(folder->get(), part_path(name), target, false, false);
  if (!part) return unexpected(std::move(part.error()));
  FirstLook looked;
  looked.target_ = std::move(target);
  looked.part_ = std::move(*part);
  looked.folder_ = std::move(folder);
  return looked;
}

Task<Result<Downloaded>> fetch_to_file(client::ApiClient& client, std::string node_id,
                                       std::optional<std::string> version_id,
                                       std::filesystem::path target) {
  std::function<Result<std::optional<FirstLook>>()> look = [&] {
    return first_look(
        [&]() -> Result<std::optional<std::filesystem::path>> { return std::optional(target); });
  };
  auto looking = run_blocking(client.executors().blocking, std::move(look));
  auto looked = co_await std::move(looking);
  if (!looked) co_return unexpected(std::move(looked.error()));
  auto fetching = fetch_looked(client, std::move(node_id), std::move(version_id),
                               std::move(**looked), Placing{});
  co_return co_await std::move(fetching);
}

Task<Result<Downloaded>> fetch_in_folder(client::ApiClient& client, std::string node_id,
                                         std::optional<std::string> version_id,
                                         std::shared_ptr<const files::Fd> folder,
                                         std::filesystem::path target) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == "..")
    co_return unexpected(files::io_error(fmt::format("{} — не имя файла", target.string())));
  FirstLook looked;
  looked.target_ = std::move(target);
  looked.folder_ = std::move(folder);
  looked.fresh_ = true;
  auto fetching =
      fetch_looked(client, std::move(node_id), std::move(version_id), std::move(looked), Placing{});
  co_return co_await std::move(fetching);
}

Task<Result<Downloaded>> fetch_looked(client::ApiClient& client, std::string node_id,
                                      std::optional<std::string> version_id, FirstLook looked,
                                      Placing placing) {
  const any_io_executor pool = client.executors().blocking;
  const std::filesystem::path target = std::move(looked.target_);
  const std::filesystem::path part = part_path(target);
  std::shared_ptr<PartFile> file = std::move(looked.part_);
  // A part that no entity tag vouches for cannot be continued: its server file may have changed.
  std::uint64_t offset = file && file->etag ? file->size : 0;

  client::DownloadOptions options;
  options.version_id = std::move(version_id);
  std::optional<client::ContentResponse> answer;
  for (;;) {
    options.range.reset();
    options.if_range.reset();
    if (offset > 0) {
      options.range = client::ByteSpan{offset, std::nullopt};
      options.if_range = file->etag;
    }
    auto request = client.download_content(node_id, options);
    auto got = co_await std::move(request);
    // The part already holds the whole file, or more than the server has: start afresh. The
    // status decides, whether or not the answer carried an error record.
    bool start_over = !got && offset > 0 && got.error().status() == 416;
    if (!got && !start_over) co_return unexpected(std::move(got.error()));
    if (got && got->status != 200 && got->status != 206)
      co_return unexpected(Error::contract(fmt::format(kUnexpectedStatus, got->status)));
    // A range that does not start where the part ends, transformed content, or content of another
    // entity (whatever the server made of If-Range) cannot continue the part: appending would
    // leave a file with a gap or a mix of two contents.
    if (got && got->status == 206 && offset > 0 &&
        (got->transformed || !continues_at(got->content_range, offset) || got->etag != file->etag))
      start_over = true;
    if (start_over) {
      std::function<Result<Ok>()> drop = [file] { return drop_content(*file); };
      auto dropping = run_blocking(pool, std::move(drop));
      auto dropped = co_await std::move(dropping);
      if (!dropped) co_return unexpected(std::move(dropped.error()));
      offset = 0;
      continue;
    }
    answer.emplace(std::move(*got));
    break;
  }

  // A server that ignored the range sent the whole file: the part starts over, and so do the
  // counts of the result.
  if (answer->status != 206) offset = 0;
  auto landing = std::make_shared<Landing>();
  landing->shown = target;
  if (looked.folder_) {
    landing->folder = std::move(looked.folder_);
    landing->part = part.filename();
    landing->target = target.filename();
    landing->fresh = looked.fresh_;
  } else {
    landing->part = part;
    landing->target = target;
  }
  landing->file = std::move(file);
  landing->offset = offset;
  landing->etag = answer->etag;
  landing->sha256 = answer->sha256;
  landing->crc32 = answer->crc32;
  if (!answer->sha256 && !answer->crc32 && !answer->transformed)
    landing->sha256 = placing.known_sha256;
  landing->placing = std::move(placing);
  const std::optional<std::uint64_t> expected_length = answer->content_length;
  PartWriter writer(landing, pool);

  // No limits set: no limit.
  const auto limits = client.limits();
  Downloaded done;
  done.path = target;
  done.etag = answer->etag;
  done.transformed = answer->transformed;
  auto stream = std::move(*answer).bytes_stream();
  answer.reset();

  std::uint64_t received = 0;
  for (;;) {
    auto chunk = co_await stream.next();
    if (!chunk) {
      // What did arrive is kept, so that the next call resumes after it.
      co_await writer.finish();
      co_return unexpected(std::move(chunk.error()));
    }
    if (chunk->empty()) break;
    auto written = co_await writer.write(*chunk);
    if (!written) co_return unexpected(std::move(written.error()));
    received += chunk->size();
    if (limits) co_await limits->down.wait(chunk->size());
  }
  auto landed = co_await writer.land(received, expected_length);
  if (!landed) co_return unexpected(std::move(landed.error()));
  done.verified = landed->verified;
  done.placed = landed->placed;
  done.bytes = offset + received;
  done.resumed_from = offset;
  co_return done;
}

}  // namespace sk::download
