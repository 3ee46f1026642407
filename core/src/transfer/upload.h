#pragma once

// Chunked upload of one local file: a start request opens the upload, blocks with their CRC-32 go
// out in parallel (each retried on its own), and a completion with the file's SHA-256 gives the
// stored node. Blocks that the server already holds are not sent again, so the same client upload
// key for the same unchanged file continues an interrupted upload.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/crypto.h"
#include "base/error.h"
#include "client/api_client.h"
#include "client/ratelimit.h"
#include "models/node.h"
#include "models/transfer.h"

namespace sk::files {
class Fd;
}

namespace sk::upload {

// What the caller says about the target; every field is optional.
struct UploadParams {
  std::optional<std::string> parent_id;  // the folder that receives a new file
  std::optional<std::string> name;       // else the path's final component
  std::optional<std::string> node_id;    // the file of which this is a new version
  std::optional<std::string> etag;       // sent as If-Match of the start request
  std::optional<models::OnConflict> on_conflict;
};

struct UploadOutcome {
  models::Node node;
  std::string upload_id;
  std::string sha256;  // of the content that was read
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_skipped = 0;  // held by the server before this call
  std::uint32_t blocks = 0;         // started in this call
};

// The server chooses the block size and the parallel count; these bound what it can make the
// client hold in memory (parallel + 1 blocks at a time).
inline constexpr std::uint64_t kMaxBlockSize = 64u << 20;
inline constexpr std::uint32_t kMaxParallel = 16;

// Two lower-case hex digits per byte.
using crypto::hex;

// Uploads the regular file at `path`, read through one descriptor from start to end. A file that
// is replaced, grown, shrunk or rewritten meanwhile fails the upload with an Io error before the
// completion, so that the server never stores a mix; the caller tries again later. Retry pauses
// and the completion deadline run on `clock`.
Task<Result<UploadOutcome>> send_file(
    std::shared_ptr<client::ApiClient> client, std::filesystem::path path,
    std::string client_upload_key, UploadParams params,
    std::shared_ptr<ratelimit::Clock> clock = ratelimit::monotonic_clock());

// The same for a regular file its caller has opened and checked already: every read goes through
// `file`, never through a new open of `path`, which names it in texts and must still name it at
// the end.
Task<Result<UploadOutcome>> send_opened_file(
    std::shared_ptr<client::ApiClient> client, std::shared_ptr<const files::Fd> file,
    std::filesystem::path path, std::string client_upload_key, UploadParams params,
    std::shared_ptr<ratelimit::Clock> clock = ratelimit::monotonic_clock());

// The regular file at `path` opened for reading without following a link; a folder, a pipe or a
// link is refused before anything is opened. Blocking.
Result<std::shared_ptr<const files::Fd>> open_regular(const std::filesystem::path& path);

// One block, waiting on the upload limiter once, then retried after network failures (3 times),
// conflicts (20 times) and a checksum mismatch (once). The result is the block's length.
Task<Result<std::uint64_t>> send_block_with_retry(std::string upload_id,
                                                  std::shared_ptr<client::ApiClient> client,
                                                  std::shared_ptr<const std::string> bytes,
                                                  std::uint64_t offset,
                                                  std::shared_ptr<ratelimit::Clock> clock);

// The completion, repeated while the server answers 503 (still storing) for up to 120 seconds.
Task<Result<models::Node>> complete_with_retry(std::shared_ptr<client::ApiClient> client,
                                               std::string upload_id, std::string sha256,
                                               std::shared_ptr<ratelimit::Clock> clock);

}  // namespace sk::upload
