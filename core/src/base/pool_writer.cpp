#include "base/pool_writer.h"

#include <system_error>
#include <utility>

namespace sk {

PoolWriter::PoolWriter(boost::asio::any_io_executor pool, Sink sink, std::size_t batch)
    : pool_(std::move(pool)), sink_(std::make_shared<const Sink>(std::move(sink))), batch_(batch) {}

Task<Result<Ok>> PoolWriter::write(std::string piece) {
  held_ += piece.size();
  gathering_.push_back(std::move(piece));
  if (held_ < batch_) co_return Ok{};
  co_return co_await hand_over();
}

Task<Result<Ok>> PoolWriter::flush(bool even_empty) {
  if (held_ > 0 || even_empty) {
    auto handed = co_await hand_over();
    if (!handed) co_return handed;
  }
  co_return co_await settle();
}

Task<Result<std::vector<std::string>>> PoolWriter::rest() {
  auto settled = co_await settle();
  if (!settled) co_return unexpected(std::move(settled.error()));
  held_ = 0;
  co_return std::exchange(gathering_, {});
}

Task<Result<Ok>> PoolWriter::settle() {
  if (!job_) co_return Ok{};
  const bool done = co_await job_->wait();
  job_.reset();
  if (!done) co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
  auto batch = std::exchange(flying_, nullptr);
  if (batch->failure) co_return unexpected(std::move(*batch->failure));
  co_return Ok{};
}

// Batches land in order: the next goes only once the one before it is written.
Task<Result<Ok>> PoolWriter::hand_over() {
  auto settled = co_await settle();
  if (!settled) co_return settled;
  flying_ = std::make_shared<Batch>();
  flying_->pieces = std::exchange(gathering_, {});
  held_ = 0;
  std::function<void()> job = [sink = sink_, batch = flying_] {
    if (auto written = (*sink)(batch->pieces); !written)
      batch->failure = std::move(written.error());
  };
  job_.emplace(pool_, std::move(job));
  co_return Ok{};
}

}  // namespace sk
