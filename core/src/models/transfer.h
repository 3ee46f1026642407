#pragma once

// Upload records: the opened upload, block acknowledgements with the byte ranges the server
// holds, and the request bodies the upload path and the node requests send.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_detail.h"
#include "base/json_record.h"
#include "base/time.h"
#include "models/request_body.h"

namespace sk::models {

// Whether one range covers the whole block [begin, end); ranges that cover it only together do not
// count, so such a block is sent again.
bool is_held(const std::vector<ByteRange>& received, std::uint64_t begin, std::uint64_t end);

struct Upload {
  std::string upload_id;
  std::uint64_t block_size = 0;
  std::uint32_t parallel = 0;
  std::vector<ByteRange> received;
  Timestamp expires_at;

  friend bool operator==(const Upload&, const Upload&) = default;
};

struct BlockAck {
  std::vector<ByteRange> received;

  friend bool operator==(const BlockAck&, const BlockAck&) = default;
};

// What the server does when the target name is taken.
enum class OnConflict { fail, rename, new_version };

struct UploadStart {
  std::optional<std::string> parent_id;
  std::optional<std::string> name;
  std::optional<std::string> node_id;
  std::uint64_t size = 0;
  std::optional<Timestamp> modified_at;
  std::string client_upload_key;
  std::optional<std::string> sha256;
  std::optional<OnConflict> on_conflict;
};

Body upload_start_body(const UploadStart& s);
Body upload_complete_body(std::string sha256);
// The bodies of the node requests; members without a value are left out.
Body folder_create_body(std::string parent_id, std::string name,
                        std::optional<OnConflict> on_conflict);
Body node_copy_body(std::string parent_id, std::optional<std::string> name,
                    std::optional<OnConflict> on_conflict);
Body node_update_body(std::optional<std::string> parent_id, std::optional<std::string> name,
                      std::optional<OnConflict> on_conflict);
// Sent after a remote wipe; "kept_unsent_files" only when some were kept.
Body wipe_report_body(const std::vector<std::string>& errors, std::uint64_t removed_files,
                      std::uint64_t removed_bytes, std::uint64_t kept_unsent_files);

}  // namespace sk::models

namespace sk::json {

template <>
struct WordTraits<models::OnConflict> {
  static constexpr std::array<std::string_view, 3> words{"fail", "rename", "new_version"};
};
template <>
struct RecordTraits<ByteRange> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::Upload> {
  static const RecordDesc& desc();
};
template <>
struct RecordTraits<models::BlockAck> {
  static const RecordDesc& desc();
};

}  // namespace sk::json
