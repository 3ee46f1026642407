/*
 * Gathers pieces in one buffer while a pool job writes the other. `write` and `flush` pass a batch
 * on through `hand_over`, which first calls `settle` to wait for the running job. A failed batch
 * therefore shows up in a later call, not in the one that handed it over.
 */
#include "base/pool_writer.h"

#include <system_error>
#include <utility>

namespace sk {

PoolWriter::PoolWriter(boost::asio::any_io_executor pool, Sink sink, std::size_t batch)
    : pool_(std::move(pool)), sink_(std::make_shared<const Sink>(std::move(sink))), batch_(batch) {}

Task<Result<Ok>> PoolWriter::write(std::string_view piece) {
  filling_->bytes += piece;
  if (filling_->bytes.size() < batch_) co_return Ok{};
  co_return co_await hand_over();
}

Task<Result<Ok>> PoolWriter::flush(bool even_empty) {
  if (!filling_->bytes.empty() || even_empty) {
    auto handed = co_await hand_over();
    if (!handed) co_return handed;
  }
  co_return co_await settle();
}

Task<Result<std::string>> PoolWriter::rest() {
  auto settled = co_await settle();
  if (!settled) co_return unexpected(std::move(settled.error()));
  co_return std::exchange(filling_->bytes, {});
}

Task<Result<Ok>> PoolWriter::settle() {
  if (!job_) co_return Ok{};
  const bool done = co_await job_->wait();
  // Cleared on every outcome, so the next `settle` doesn't wait again.
  job_.reset();
  if (!done) co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
  // Taking the failure out reports it once and leaves the buffer fit for reuse.
  if (auto failure = std::exchange(flying_->failure, std::nullopt))
    co_return unexpected(std::move(*failure));
  co_return Ok{};
}

// Batches land in order: the next goes only once the one before it is written.
Task<Result<Ok>> PoolWriter::hand_over() {
  auto settled = co_await settle();
  if (!settled) co_return settled;
  // Safe only after `settle`: until then the job may still be reading `flying_`.
  std::swap(filling_, flying_);
  filling_->bytes.clear();
  std::function<void()> job = [sink = sink_, buffer = flying_] {
    if (auto written = (*sink)(buffer->bytes); !written)
      buffer->failure = std::move(written.error());
  };
  job_.emplace(pool_, std::move(job));
  co_return Ok{};
}

}  // namespace sk
