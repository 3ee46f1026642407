#pragma once

// Bytes that arrive in pieces, written by jobs on the blocking pool in batches while the next batch
// gathers, so that the disk keeps pace with the network instead of taking turns with it. At most
// two batches are held, the one gathering and the one being written, and the pieces are kept as
// they came, never copied into one buffer.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/error.h"

namespace sk {

class PoolWriter {
 public:
  // Writes one batch; runs on the pool, one batch at a time and in order. It owns whatever it
  // touches: a cancelled caller may leave while it runs.
  using Sink = std::function<Result<Ok>(std::span<const std::string> pieces)>;

  // `batch`: the bytes gathered before they go to the pool.
  PoolWriter(boost::asio::any_io_executor pool, Sink sink, std::size_t batch);

  // Keeps the piece; once the batch is full, hands it over as soon as the one before it is
  // written. Fails with the failure of an earlier batch.
  Task<Result<Ok>> write(std::string piece);

  // Hands over what is held and waits until everything is written. `even_empty`: the sink runs
  // even when nothing is held.
  Task<Result<Ok>> flush(bool even_empty = false);

  // Waits until the batch handed over is written, and takes the pieces still held: for a last job
  // of the caller's own.
  Task<Result<std::vector<std::string>>> rest();

 private:
  struct Batch {
    std::vector<std::string> pieces;
    std::optional<Error> failure;
  };

  Task<Result<Ok>> settle();
  Task<Result<Ok>> hand_over();

  boost::asio::any_io_executor pool_;
  std::shared_ptr<const Sink> sink_;
  std::size_t batch_;
  std::size_t held_ = 0;
  std::vector<std::string> gathering_;
  std::shared_ptr<Batch> flying_;  // the batch handed over last, until it is settled
  std::optional<BlockingJob> job_;
};

}  // namespace sk
