// Content in and out: chunked uploads (start, blocks with CRC-32, completion
// with SHA-256) and downloads with ranges, checksums and redirects.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "router.h"

namespace sk::fake {

namespace {

// Only a complete run of decimal digits counts: "12x" fails because parsing stops before the end,
// a sign or a space fails at once, and a value beyond 64 bits fails through ec.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A missing key, a value of another type and a body that is not an object all give an empty
// string, so callers test for empty to find an absent field.
std::string text_field(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

// An unknown id and an upload of another user get the same 404, so the answer does not reveal that
// the id exists. The returned reference points into c.m.uploads.
Upload& own_upload(Ctx& c) {
  const auto it = c.m.uploads.find(c.seg(1));
  if (it == c.m.uploads.end() || it->second.user_id != c.me().id) {
    fail(404, "not_found", "Загрузка не найдена");
  }
  return it->second;
}

json upload_json(const Upload& u) {
  return {{"upload_id", u.id},
          {"block_size", u.block_size},
          {"parallel", u.parallel},
          {"received", ranges_json(u.received)},
          {"expires_at", u.expires_at}};
}

// Covers two kinds of upload: new content for an existing file when node_id is set, otherwise a
// name inside a parent folder. Refusing here spares the client from sending blocks in vain. The
// tree can change before completion, so finish_upload tests the etag and the name once more.
void check_target(Ctx& c, const Upload& u) {
  if (!u.node_id.empty()) {
    Node& target = c.m.node_for(c.me(), u.node_id);
    if (target.folder()) fail(400, "not_a_file", "Это папка");
    c.m.require(c.me(), target, "write");
    // The condition may arrive bare or in quotes: for etag abc both abc and "abc" match. An empty
    // if_match means that no header was sent, so nothing is compared.
    if (!u.if_match.empty() && u.if_match != target.etag &&
        u.if_match != "\"" + target.etag + "\"") {
      fail(412, "precondition_failed", "Файл изменился на сервере", {{"etag", target.etag}});
    }
    return;
  }
  Node& parent = c.m.node_for(c.me(), u.parent_id);
  if (!parent.folder()) fail(400, "not_a_folder", "Это не папка");
  c.m.require(c.me(), parent, "create_children");
  const auto taken = c.m.child_named(parent, u.name);
  // An empty or unknown on_conflict falls into the refusal, so a taken name is an error unless the
  // client chose one of the two ways out.
  if (taken && u.on_conflict != "rename" && u.on_conflict != "new_version") {
    fail(409, "name_conflict", "Имя уже занято", {{"node_id", *taken}});
  }
  if (taken && u.on_conflict == "new_version" && c.m.node(*taken).folder()) {
    fail(409, "name_conflict", "Имя занято папкой", {{"node_id", *taken}});
  }
}

// Every refusal comes before the record enters c.m.uploads, so a failed start leaves no upload
// behind. The status tells the client which case it got: 201 for a new upload, 200 for one that is
// being continued.
Response start_upload(Ctx& c) {
  const json body = c.body();
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned()) {
    fail(400, "invalid_request", "Нужен size");
  }
  Upload u;
  u.user_id = c.me().id;
  u.size = body["size"].get<std::uint64_t>();
  u.client_key = text_field(body, "client_upload_key");
  if (u.client_key.empty()) fail(400, "invalid_request", "Нужен client_upload_key");
  u.node_id = text_field(body, "node_id");
  u.parent_id = text_field(body, "parent_id");
  u.name = text_field(body, "name");
  u.on_conflict = text_field(body, "on_conflict");
  u.modified_at = text_field(body, "modified_at");
  u.if_match = c.req.header("If-Match").value_or("");
  if (u.node_id.empty()) {
    if (u.parent_id.empty()) fail(400, "invalid_request", "Нужен parent_id или node_id");
    c.m.check_name(u.name);
  }
  check_target(c, u);

  // The quota belongs to the storage that holds the file being replaced or, for a new name, the
  // parent folder. check_target has already resolved that node for this user.
  const Node& anchor = c.m.node(u.node_id.empty() ? u.parent_id : u.node_id);
  const Storage& st = c.m.storage(anchor.storage_id);
  // Filling the storage exactly is allowed: with a limit of 100 and 90 used, a size of 10 passes
  // and 11 is refused.
  if (st.quota_limit && c.m.storage_used(st.id) + u.size > *st.quota_limit) {
    fail(507, "quota_exceeded", "Недостаточно места в хранилище");
  }
  // A policy without "upload" or without "max_file_size" yields null here, which is not an
  // unsigned number, so no limit applies.
  const json max = c.m.policy.value("upload", json::object()).value("max_file_size", json());
  if (max.is_number_unsigned() && u.size > max.get<std::uint64_t>()) {
    fail(413, "file_too_large", "Файл больше, чем разрешает политика");
  }

  // The same key for the same unchanged file continues the earlier upload.
  for (auto& [id, earlier] : c.m.uploads) {
    // An empty result_node is part of the match: once an upload has produced its file, the same
    // key starts a new one.
    if (earlier.user_id == u.user_id && earlier.client_key == u.client_key &&
        earlier.size == u.size && earlier.node_id == u.node_id &&
        earlier.parent_id == u.parent_id && earlier.name == u.name && earlier.result_node.empty()) {
      return json_answer(200, upload_json(earlier));
    }
  }
  u.id = "up_" + random_token(12);
  u.block_size = c.m.block_size;
  u.parallel = c.m.parallel;
  u.storing_left = c.m.storing_polls;
  u.expires_at = timestamp(Clock::now() + std::chrono::hours(24));
  u.part = c.m.store.scratch_path("up-");
  const int fd = ::open(u.part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The file gets its full length at once, so blocks can be written at their offsets in any order.
  // Its length therefore says nothing about progress; u.received does.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(u.size)) != 0) {
    if (fd >= 0) ::close(fd);
    fail(500, "internal", "Не удалось создать файл загрузки");
  }
  ::close(fd);
  // The answer must be built first, because the next line moves the contents of u into the map.
  const json answer = upload_json(u);
  c.m.uploads.emplace(u.id, std::move(u));
  return json_answer(201, answer);
}

// Blocks may come in any order. A block passes the checks of offset, length, checksum and
// repetition before the part file is touched, and it counts as received only after all its bytes
// are written.
Response put_block(Ctx& c) {
  Upload& u = own_upload(c);
  if (!u.result_node.empty())
    fail(409, "upload_completed", "Загрузка уже завершена",
         {{"received", ranges_json(u.received)}});
  const auto offset = number(c.seg(3));
  // A configured block size of 0 would make the modulo below divide by zero, so it is raised to 1.
  const std::uint64_t block_size = std::max<std::uint64_t>(u.block_size, 1);
  if (!offset || *offset % block_size != 0 || (*offset >= u.size && u.size > 0)) {
    fail(400, "invalid_offset", "Недопустимое смещение блока");
  }
  // The last block may be shorter: with size 10 and block size 4, offsets 0 and 4 need 4 bytes,
  // and offset 8 needs min(4, 10 - 8) = 2.
  const std::uint64_t expected = std::min(block_size, u.size - *offset);
  if (c.req.body.size() != expected) {
    fail(400, "invalid_block_size", "Длина блока не та: нужно " + std::to_string(expected));
  }
  const auto crc = c.req.header("x-sk-crc32");
  if (!crc) fail(400, "crc_required", "Нет заголовка x-sk-crc32");
  if (!is_hex(*crc, 8)) fail(400, "invalid_crc", "x-sk-crc32 не восемь шестнадцатеричных цифр");
  // Only the header is lower-cased, so the comparison relies on crc32_hex giving lower-case
  // digits.
  if (lower(*crc) != crc32_hex(c.req.body)) {
    fail(422, "checksum_mismatch", "Контрольная сумма блока не совпала");
  }
  // The repetition test follows the checksum, so a damaged copy of a block already held gets 422,
  // not 409. The 409 carries the received ranges, from which the client can see what is still
  // needed.
  if (covers(u.received, *offset, *offset + expected)) {
    fail(409, "block_conflict", "Блок уже получен", {{"received", ranges_json(u.received)}});
  }
  const int fd = ::open(u.part.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0;
  // pwrite may store fewer bytes than asked, so the loop goes on from offset + done. A result of 0
  // or -1 ends it as a failure.
  for (std::size_t done = 0; written && done < c.req.body.size();) {
    const auto n = ::pwrite(fd, c.req.body.data() + done, c.req.body.size() - done,
                            static_cast<off_t>(*offset + done));
    written = n > 0;
    done += written ? static_cast<std::size_t>(n) : 0;
  }
  if (fd >= 0) ::close(fd);
  if (!written) fail(500, "internal", "Не удалось записать блок");
  // Recorded last: after a failed write the range stays open and the client can send the block
  // again.
  add_range(u.received, *offset, *offset + expected);
  return json_answer(200, {{"received", ranges_json(u.received)}});
}

// Runs after the whole file has been hashed: place the content.
Response finish_upload(Model& m, const std::string& upload_id, const Digests& digests,
                       const std::string& expected_sha) {
  // Looked up by id because the hashing ran without the lock. The caller in complete_upload now
  // holds the model's guard, so the steps below run as one change.
  Upload& u = m.uploads.at(upload_id);
  // Cleared before any return, so that a refusal below does not leave later completion calls
  // answering 503.
  u.hashing = false;
  if (digests.sha256 != expected_sha) {
    return error_answer(422, "checksum_mismatch", "SHA-256 файла не совпала",
                        {{"sha256", digests.sha256}});
  }
  User& user = m.user(u.user_id);
  Node* target = nullptr;
  if (!u.node_id.empty()) {
    target = &m.node(u.node_id);
    // Same test as in check_target, repeated because the file may have gained a version while the
    // blocks were arriving.
    if (!u.if_match.empty() && u.if_match != target->etag &&
        u.if_match != "\"" + target->etag + "\"") {
      return error_answer(412, "precondition_failed", "Файл изменился на сервере",
                          {{"etag", target->etag}});
    }
  } else {
    Node& parent = m.node(u.parent_id);
    const auto taken = m.child_named(parent, u.name);
    if (taken && u.on_conflict == "new_version" && !m.node(*taken).folder()) {
      target = &m.node(*taken);
    } else if (taken && u.on_conflict != "rename") {
      return error_answer(409, "name_conflict", "Имя уже занято", {{"node_id", *taken}});
    } else {
      // Reached when the name is free or the client asked for "rename"; free_name supplies the
      // name in both cases.
      target = &m.make_node(parent, m.free_name(parent, u.name), "file", user.id);
    }
  }
  // Must be read before add_version: a node just made has no versions yet, and afterwards a new
  // file would look like an updated one.
  const bool created = target->versions.empty();
  m.add_version(*target, m.store.adopt(u.part, digests), user.id, u.modified_at);
  // Marks the upload as finished: put_block then refuses blocks, complete_upload answers with this
  // node, and start_upload no longer continues the record.
  u.result_node = target->id;
  m.record(created ? "created" : "updated", *target);
  m.log_event(*target, created ? "add" : "version", user.id,
              {{"name", target->name}, {"size", digests.size}});
  return json_answer(200, m.node_json(user, *target));
}

// Checks the request, then leaves the slow hashing to r.work, which ends in finish_upload.
Response complete_upload(Ctx& c) {
  Upload& u = own_upload(c);
  // A repeated call after success gets the node again, so a client that lost the first answer can
  // simply retry.
  if (!u.result_node.empty()) {
    return json_answer(200, c.m.node_json(c.me(), c.m.node(u.result_node)));
  }
  const std::string sha = lower(text_field(c.body(), "sha256"));
  if (!is_hex(sha, 64)) fail(400, "invalid_request", "Нужен sha256 из 64 шестнадцатеричных цифр");
  // An empty file needs no blocks, so coverage is demanded only for a size above 0.
  if (!covers(u.received, 0, u.size) && u.size > 0) {
    fail(409, "upload_incomplete", "Получены не все блоки",
         {{"received", ranges_json(u.received)}});
  }
  // Each call uses up one storing poll: starting from 2, the first two calls get 503 and the third
  // starts hashing. The hashing flag gives the same answer while work is under way, so one upload
  // is not hashed twice at the same time.
  if (u.hashing || u.storing_left > 0) {
    if (u.storing_left > 0) --u.storing_left;
    fail(503, "storing", "Сервер ещё сохраняет файл", {{"retry_after_s", 1}});
  }
  u.hashing = true;
  Response r;
  // The work captures copies of the id, path and checksum instead of the reference u, which might
  // not outlive this handler. The model itself must still exist when the work runs.
  r.work = [m = &c.m, id = u.id, part = u.part, sha] {
    Digests digests;
    // Reading the file comes before taking the lock, so a large upload does not block other users
    // of the model while it is hashed.
    const bool read = digest_file(part, digests);
    std::lock_guard lock(*m->guard);
    ++m->writes;
    if (!read) {
      m->uploads.at(id).hashing = false;
      return error_answer(500, "internal", "Не удалось прочитать загрузку");
    }
    try {
      return finish_upload(*m, id, digests, sha);
    } catch (const ApiError& e) {
      // An exception skips the rest of finish_upload, so the flag is cleared here too and the
      // error becomes an ordinary answer.
      m->uploads.at(id).hashing = false;
      return error_answer(e.status, e.code, e.message, e.extra);
    }
  };
  return r;
}

// Byte range of a "Range" header; none when absent or not one simple range.
struct Range {
  // Both ends are inclusive. When satisfiable is false, the two numbers carry no meaning.
  std::uint64_t first = 0, last = 0;
  bool satisfiable = true;
};

// No value means "send the whole file", while an unsatisfiable range leads to 416. For size 100,
// "bytes=10-19" gives 10 to 19, "bytes=90-" gives 90 to 99, "bytes=90-500" is cut to 90 to 99, and
// "bytes=100-" is unsatisfiable.
std::optional<Range> parse_range(const std::optional<std::string>& header, std::uint64_t size) {
  if (!header || header->rfind("bytes=", 0) != 0 || header->find(',') != std::string::npos) {
    return std::nullopt;
  }
  const std::string spec = header->substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const auto a = number(std::string_view(spec).substr(0, dash));
  const auto b = number(std::string_view(spec).substr(dash + 1));
  Range r;
  if (!a && b) {  // the last b bytes
    if (*b == 0) return Range{0, 0, false};
    r.first = *b >= size ? 0 : size - *b;
    // For an empty file this wraps around, but satisfiable becomes false on the next line and
    // content_answer refuses before using it.
    r.last = size - 1;
    r.satisfiable = size > 0;
    return r;
  }
  // The middle test separates "10-", an open end, from "10-x", where text after the dash is not a
  // number.
  if (!a || (dash + 1 < spec.size() && !b) || (b && *b < *a)) return std::nullopt;
  // This also catches every start in an empty file, so size - 1 below cannot wrap.
  if (*a >= size) return Range{0, 0, false};
  r.first = *a;
  r.last = b ? std::min(*b, size - 1) : size - 1;
  return r;
}

// Shared by download and blob. The order matters: an unchanged version ends in 304 before any
// content is chosen, and transformed content leaves before ranges are considered.
Response content_answer(Model& m, const Request& req, Node& node, const Version& v) {
  const std::string etag = "\"" + v.id + "\"";
  if (const auto inm = req.header("If-None-Match"); inm && (*inm == etag || *inm == v.id)) {
    Response r;
    r.status = 304;
    r.headers.emplace_back("ETag", etag);
    return r;
  }
  Response r;
  r.headers.emplace_back("Content-Type", m.mime_of(node.name));
  r.headers.emplace_back("ETag", etag);
  // Compares addresses, so v must be a reference into node.versions, as pick_version returns it; a
  // copy would never match.
  if (node.transformed && &v == node.current()) {
    // Transformed content is made per download: whole, and without the stored digests.
    r.file = node.transformed;
    r.length = node.transformed->size;
    r.headers.emplace_back("x-sk-transformed", node.transformed_label);
    return r;
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("x-sk-sha256", v.blob->sha256);
  r.headers.emplace_back("x-sk-crc32", v.blob->crc32);
  r.file = v.blob;
  const std::uint64_t size = v.blob->size;
  auto range = parse_range(req.header("Range"), size);
  // A range under a validator that no longer holds gets the whole current file instead.
  if (const auto if_range = req.header("If-Range"); range && if_range && *if_range != etag)
    range.reset();
  // Tested after If-Range, so a stale validator with a range outside the file gets the whole file
  // rather than 416.
  if (range && !range->satisfiable) {
    Response refused = error_answer(416, "range_not_satisfiable", "Диапазон вне файла");
    refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  if (range) {
    r.status = 206;
    r.offset = range->first;
    // The end is inclusive, hence the 1: bytes 10 to 19 are 10 bytes.
    r.length = range->last - range->first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" +
                                                std::to_string(size));
  } else {
    r.length = size;
  }
  return r;
}

// The result refers to an element of node.versions and is valid only while that list is unchanged.
const Version& pick_version(Node& node, const std::optional<std::string>& version_id) {
  if (!version_id) {
    if (!node.current()) fail(404, "not_found", "У файла нет содержимого");
    return *node.current();
  }
  for (const auto& v : node.versions) {
    if (v.id == *version_id) return v;
  }
  fail(404, "not_found", "Версия не найдена");
}

Response download(Ctx& c) {
  Node& node = c.m.node_for(c.me(), c.seg(1));
  if (node.folder()) fail(400, "not_a_file", "Это папка");
  c.m.require(c.me(), node, "download");
  const Version& v = pick_version(node, c.req.param("version_id"));
  if (c.m.redirect != DownloadRedirect::none) {
    const std::string token = random_token(18);
    // The token fixes the version at this moment: a version added before the client follows the
    // redirect does not change what it receives.
    c.m.blob_tokens[token] = {node.id, v.id};
    const std::string origin = c.m.redirect == DownloadRedirect::same_origin
                                   ? c.m.base_url
                                   : std::string("https://files.example.invalid");
    Response r;
    r.status = 302;
    r.headers.emplace_back("Location", origin + "/blobs/" + token);
    return r;
  }
  // Requests with a Range are not counted, so fetching one file in many pieces does not add a view
  // for each piece.
  if (!c.req.header("Range")) c.m.add_views(node, c.me().id, 1, now_text());
  return content_answer(c.m, c.req, node, v);
}

// The token alone grants access; no user is consulted. It stays in the table after use, so one
// link serves several range requests.
Response blob(Ctx& c) {
  const auto it = c.m.blob_tokens.find(c.seg(1));
  if (it == c.m.blob_tokens.end()) fail(404, "not_found", "Ссылка на содержимое недействительна");
  Node* node = c.m.find(it->second.first);
  if (!node) fail(404, "not_found", "Файл удалён");
  return content_answer(c.m, c.req, *node, pick_version(*node, it->second.second));
}

}  // namespace

void add_transfer_routes(Routes& routes) {
  routes.add("POST uploads", start_upload);
  routes.add("PUT uploads/*/blocks/*", put_block);
  routes.add("POST uploads/*/complete", complete_upload);
  routes.add("GET files/*/content", download);
  routes.add("GET /blobs/*", blob, false);
}

}  // namespace sk::fake
