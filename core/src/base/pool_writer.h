#pragma once

// Bytes that arrive in pieces, written by jobs on the blocking pool in batches while the next batch
// fills, so that the disk keeps pace with the network instead of taking turns with it. Two buffers
// serve for the whole stream, the one filling and the one being written; each keeps its memory
// from batch to batch.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/error.h"

namespace sk {

class PoolWriter {
 public:
  // Writes one batch; runs on the pool, one batch at a time and in order. It owns whatever it
  // touches: a cancelled caller may leave while it runs.
  using Sink = std::function<Result<Ok>(std::string_view batch)>;

  // `batch`: the bytes gathered before they go to the pool.
  PoolWriter(boost::asio::any_io_executor pool, Sink sink, std::size_t batch);

  // Adds the piece; once the batch is full, hands it over as soon as the one before it is
  // written. Fails with the failure of an earlier batch.
  Task<Result<Ok>> write(std::string_view piece);

  // Hands over what is held and waits until everything is written. `even_empty`: the sink runs
  // even when nothing is held.
  Task<Result<Ok>> flush(bool even_empty = false);

  // Waits until the batch handed over is written, and takes the bytes still held: for a last job
  // of the caller's own.
  Task<Result<std::string>> rest();

 private:
  // Shared with the job that writes it, which may outlive a cancelled caller.
  struct Buffer {
    std::string bytes;
    std::optional<Error> failure;
  };

  Task<Result<Ok>> settle();
  Task<Result<Ok>> hand_over();

  boost::asio::any_io_executor pool_;
  std::shared_ptr<const Sink> sink_;
  std::size_t batch_;
  std::shared_ptr<Buffer> filling_ = std::make_shared<Buffer>();
  std::shared_ptr<Buffer> flying_ = std::make_shared<Buffer>();
  std::optional<BlockingJob> job_;
};

}  // namespace sk
