/*
 * Describes upload records and byte ranges for JSON, decides whether a block is already held by
 * the server, and builds the bodies of upload, node and wipe-report requests. The folder, copy and
 * update bodies share placement_body and differ only in which arguments their signatures make
 * mandatory. Optional members are left out of a body instead of being sent as null.
 */
#include "models/transfer.h"

#include <utility>

namespace sk::json {

using models::BlockAck;
using models::Upload;

const RecordDesc& RecordTraits<ByteRange>::desc() {
  static const RecordDesc d{"ByteRange",
                            {
                                required<&ByteRange::start>("start"),
                                required<&ByteRange::end>("end"),
                            }};
  return d;
}

// "received" may be missing, which gives an empty list, but it stands before the required
// expires_at, so an array form cannot simply stop ahead of it.
const RecordDesc& RecordTraits<Upload>::desc() {
  static const RecordDesc d{"Upload",
                            {
                                required<&Upload::upload_id>("upload_id"),
                                required<&Upload::block_size>("block_size"),
                                required<&Upload::parallel>("parallel"),
                                defaulted<&Upload::received>("received"),
                                required<&Upload::expires_at>("expires_at"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<BlockAck>::desc() {
  static const RecordDesc d{"BlockAck", {defaulted<&BlockAck::received>("received")}};
  return d;
}

}  // namespace sk::json

namespace sk::models {

namespace {

// Kept apart from put_present because the enum has to be turned into its word first.
void put_conflict(Body& body, std::optional<OnConflict> on_conflict) {
  if (on_conflict) body["on_conflict"] = json::word_of(*on_conflict);
}

// Where a node goes: the folder, the name and what to do when the name is taken.
Body placement_body(std::optional<std::string> parent_id, std::optional<std::string> name,
                    std::optional<OnConflict> on_conflict) {
  Body body = Body::object();
  put_present(body, "parent_id", parent_id);
  put_present(body, "name", name);
  put_conflict(body, on_conflict);
  return body;
}

}  // namespace

// With ranges 0 to 100 and 100 to 200, the block 0 to 100 is held, but 50 to 150 is not: the first
// range ends too early and the second starts too late. An empty list holds no block that is asked
// about. Range ends must follow the same exclusive convention as the block's end.
bool is_held(const std::vector<ByteRange>& received, std::uint64_t begin, std::uint64_t end) {
  for (const auto& r : received)
    if (r.start <= begin && r.end >= end) return true;
  return false;
}

// Size and upload key are written without a check, so an empty file sends "size" 0. The rest
// depends on what the caller has set.
Body upload_start_body(const UploadStart& s) {
  Body body = Body::object();
  body["size"] = s.size;
  body["client_upload_key"] = s.client_upload_key;
  put_present(body, "parent_id", s.parent_id);
  put_present(body, "name", s.name);
  put_present(body, "node_id", s.node_id);
  // The time needs formatting as text first, hence its own test for presence.
  if (s.modified_at) body["modified_at"] = time::format_offset(*s.modified_at);
  put_present(body, "sha256", s.sha256);
  put_conflict(body, s.on_conflict);
  return body;
}

Body upload_complete_body(std::string sha256) {
  return Body{{"sha256", std::move(sha256)}};
}

Body folder_create_body(std::string parent_id, std::string name,
                        std::optional<OnConflict> on_conflict) {
  return placement_body(std::move(parent_id), std::move(name), on_conflict);
}

Body node_copy_body(std::string parent_id, std::optional<std::string> name,
                    std::optional<OnConflict> on_conflict) {
  return placement_body(std::move(parent_id), std::move(name), on_conflict);
}

// Both the folder and the name are optional here: a rename passes only the name, a move only the
// folder. With no argument set the body is an empty object.
Body node_update_body(std::optional<std::string> parent_id, std::optional<std::string> name,
                      std::optional<OnConflict> on_conflict) {
  return placement_body(std::move(parent_id), std::move(name), on_conflict);
}

// The error list and both removal counts are sent even when empty or zero; only the last count is
// dropped at 0.
Body wipe_report_body(const std::vector<std::string>& errors, std::uint64_t removed_files,
                      std::uint64_t removed_bytes, std::uint64_t kept_unsent_files) {
  Body body = Body::object();
  body["errors"] = errors;
  body["removed_files"] = removed_files;
  body["removed_bytes"] = removed_bytes;
  if (kept_unsent_files != 0) body["kept_unsent_files"] = kept_unsent_files;
  return body;
}

}  // namespace sk::models
