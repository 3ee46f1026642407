/*
 * Checks usage events, keeps them as JSON lines in one journal file and sends them to the server
 * in batches. `record` validates an event, turns it into one line and appends it; `flush` later
 * reads the lines back, parses and sends them, and rewrites the file without the answered ones.
 * `record`, `pending` and `flush` each hold `mu_` to their end and do their file work on the
 * blocking pool. `read_lines` and `write_lines` rely on that lock instead of taking it, and the
 * cached line count `count_` lives under it too.
 */
#include "diagnostics/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"
#include "client/api_client.h"

namespace sk::telemetry {

namespace fs = std::filesystem;

namespace {

// Both `event` and `validate` test against this list, so a type missing here can be neither made
// nor recorded.
constexpr std::array<std::string_view, 6> kTypes = {"print",    "export",   "offline_open",
                                                    "conflict", "sync_add", "sync_delete"};
constexpr std::array<std::string_view, 3> kTargets = {"share_sheet", "save_outside", "open_in"};
constexpr std::uint64_t kMaxWindow = 86400;
constexpr std::size_t kMaxName = 255;
// Files are created 0666 and left to the process mask, like any other file the user owns.
constexpr unsigned kFileMode = 0666;

// Whether the journal open at `fd` is empty or ends with a line feed.
bool ends_line(int fd) {
  // A failed `fstat` or `pread` counts as a finished line, so no extra line feed is added. `pread`
  // needs a readable descriptor, which is why `record` opens the journal with O_RDWR.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n';
}

bool one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// UTC with exactly three fraction digits and "Z".
std::string event_time(Timestamp now) {
  // Whole seconds are formatted first, then the fraction goes in before the final "Z". Nanoseconds
  // are cut, not rounded, and padded to three digits: 7900000 gives ".007".
  std::string text = time::format_z({now.seconds, 0});
  text.insert(text.size() - 1, fmt::format(".{:03}", now.nanos / 1'000'000));
  return text;
}

Result<Ok> make_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected(Error::io(ec));
  return Ok{};
}

}  // namespace

Telemetry::Telemetry(fs::path path, std::uint64_t cap, boost::asio::any_io_executor blocking)
    : path_(std::move(path)), cap_(cap), blocking_(std::move(blocking)) {}

Result<models::TelemetryEvent> Telemetry::event(std::string_view type) {
  if (!one_of(type, kTypes)) {
    return unexpected(Error::message(fmt::format("неизвестный вид события: {}", type)));
  }
  models::TelemetryEvent e;
  e.event_id = crypto::uuid_v4();
  e.ts = event_time(utc_now());
  e.type = std::string(type);
  return e;
}

Result<Ok> Telemetry::validate(const models::TelemetryEvent& event) {
  const auto refuse = [&](std::string_view reason) -> Result<Ok> {
    return unexpected(Error::message(fmt::format("событие {}: {}", event.type, reason)));
  };
  if (!one_of(event.type, kTypes)) return refuse("неизвестный вид");
  if (event.type == "export" && !(event.target && one_of(*event.target, kTargets))) {
    return refuse("нужен target: share_sheet, save_outside или open_in");
  }
  // Both numbers must be present and in range: a `window_s` of 86400 passes, 86401 does not. The
  // types not named in this method's conditions have no field rules.
  if (event.type == "sync_add" || event.type == "sync_delete") {
    const bool count_ok = event.count && *event.count >= 1;
    const bool window_ok = event.window_s && *event.window_s >= 1 && *event.window_s <= kMaxWindow;
    if (!count_ok || !window_ok) return refuse("нужны count от 1 и window_s от 1 до 86400");
    if (event.node_id) return refuse("у итогов синхронизации нет node_id");
  }
  return Ok{};
}

Task<Result<Ok>> Telemetry::record(models::TelemetryEvent event) {
  if (auto valid = validate(event); !valid) co_return unexpected(std::move(valid.error()));
  if (event.name) event.name = std::string(utf8::prefix(*event.name, kMaxName));
  std::string line = json::to_json(event);

  auto guard = co_await mu_.lock();
  // The caller waits for the job, so the journal and the line outlive it.
  std::function<Result<Ok>()> append = [this, &line]() -> Result<Ok> {
    // The file is counted only while `count_` is empty, as on the first record or after a `flush`;
    // otherwise the cached number spares a read of the whole journal.
    const std::uint64_t count = count_ ? *count_ : read_lines().size();
    if (count + 1 > cap_) {
      // At the cap the journal is rewritten with the new line last and the front cut off. With a
      // cap of 10000 and as many lines stored, the list grows to 10001, `keep` is 10000 and the
      // oldest line goes. A cap of 0 leaves an empty file.
      auto lines = read_lines();
      lines.push_back(std::move(line));
      const std::size_t keep =
          static_cast<std::size_t>(std::min<std::uint64_t>(cap_, lines.size()));
      lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
      if (auto written = write_lines(lines); !written) return written;
      count_ = lines.size();
      return Ok{};
    }
    if (auto made = make_parent(path_); !made) return made;
    auto fd = files::open(path_, O_RDWR | O_CREAT | O_APPEND, kFileMode);
    if (!fd) return unexpected(std::move(fd.error()));
    // A line cut short by a crash is ended first, so that it does not swallow this one.
    if (!ends_line(fd->get())) line.insert(line.begin(), '\n');
    line += '\n';
    if (auto written = files::write_all(fd->get(), line); !written) return written;
    if (auto closed = fd->close(); !closed) return closed;
    count_ = count + 1;
    return Ok{};
  };
  auto appending = run_blocking(blocking_, std::move(append));
  co_return co_await std::move(appending);
}

Task<std::uint64_t> Telemetry::pending() {
  auto guard = co_await mu_.lock();
  std::function<std::uint64_t()> count = [this] { return std::uint64_t{read_lines().size()}; };
  auto counting = run_blocking(blocking_, std::move(count));
  co_return co_await std::move(counting);
}

Task<Result<FlushSummary>> Telemetry::flush(client::ApiClient& client) {
  auto guard = co_await mu_.lock();
  // The rewrites below change how many lines the file holds, so the cached count is dropped first,
  // however the send ends; the next `record` counts afresh.
  count_.reset();
  std::function<std::vector<std::string>()> reading = [this] { return read_lines(); };
  auto read = run_blocking(blocking_, std::move(reading));
  std::vector<std::string> lines = co_await std::move(read);

  FlushSummary summary;
  std::size_t done = 0;  // lines of `lines` already answered for or passed over
  // With 250 lines the batches end at 100, 200 and 250. A batch is a run of lines, so it may hold
  // fewer than `kBatch` events.
  while (done < lines.size()) {
    const std::size_t end = std::min(lines.size(), done + kBatch);
    std::vector<models::TelemetryEvent> events;
    for (std::size_t i = done; i < end; ++i) {
      // A line that is no event is never sent; it goes with its batch.
      if (auto event = json::from_json<models::TelemetryEvent>(lines[i])) {
        events.push_back(std::move(*event));
      }
    }
    // A batch without a readable event causes no request and no rewrite; its lines leave the file
    // when a later batch is answered, since `rest` starts at `done`.
    if (events.empty()) {
      done = end;
      continue;
    }
    auto sending = client.send_events(std::move(events));
    auto answer = co_await std::move(sending);
    if (!answer) {
      const auto status = answer.error().status();
      if (status == 404 || status == 501) {
        // Batches answered earlier are already out of the file: of 250 lines with 100 answered,
        // `left` is 150.
        summary.left = lines.size() - done;
        co_return summary;
      }
      co_return unexpected(std::move(answer.error()));
    }
    summary.accepted += answer->accepted;
    summary.duplicates += answer->duplicates;
    summary.rejected += answer->rejected.size();
    // The answer's record carries no message, so the line ends after the reason.
    for (const auto& rejected : answer->rejected) {
      log_warn(log::telemetry, fmt::format("телеметрия: сервер отверг событие {}: ",
                                           rejected.reason.value_or("?")));
    }
    done = end;
    // The file is cut down before the next batch goes out; otherwise a crash would resend batches
    // the server had already answered.
    std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(done), lines.end());
    std::function<Result<Ok>()> writing = [this, &rest] { return write_lines(rest); };
    auto rewriting = run_blocking(blocking_, std::move(writing));
    if (auto written = co_await std::move(rewriting); !written) {
      co_return unexpected(std::move(written.error()));
    }
  }
  co_return summary;
}

// A journal that cannot be read gives no lines, the same as an empty one.
std::vector<std::string> Telemetry::read_lines() const {
  std::string text;
  auto read = files::read_pieces(path_, 64 * 1024, [&](std::string_view piece) { text += piece; });
  if (!read) return {};
  // A line cut inside a character spoils that line alone, not the journal.
  text = utf8::lossy(text);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!blank(line)) lines.emplace_back(line);
  }
  return lines;
}

// The last line gets its line feed too, so the next append starts on a fresh line. An empty list
// leaves an empty file, not a missing one.
Result<Ok> Telemetry::write_lines(const std::vector<std::string>& lines) const {
  if (auto made = make_parent(path_); !made) return made;
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return files::replace_whole(path_.string() + ".part", path_, text, kFileMode);
}

}  // namespace sk::telemetry
