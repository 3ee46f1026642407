#include "base/process.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/files.h"

extern char** environ;

namespace sk::process {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// One running child. Its parts (the writer of the input, the two readers, the watcher of the end
// and the deadline) run on one strand and own the state together, so that they go on after the
// waiter has left at the deadline: the child is still drained and reaped.
struct Run {
  explicit Run(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)),
        in(strand),
        out(strand),
        err(strand),
        end(strand),
        timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  // A socket rather than a pipe: writes to it never raise SIGPIPE in this process.
  asio::local::stream_protocol::socket in;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  asio::posix::stream_descriptor end;  // the child's pidfd: readable once it has ended
  asio::steady_timer timer;
  pid_t pid = -1;
  std::string input;

  // Strand only.
  Outcome outcome;
  std::optional<Error> failure;
  int pending = 0;
  bool answered = false;

  // Written once on the strand before `done` counts; read by the waiter after it.
  std::optional<Result<Outcome>> answer;
  Notifier done;

  void fail(const Error& error) {
    if (!failure) failure = error;
  }
  void fail(const error_code& ec) { fail(Error::io(ec)); }

  void answer_now(bool ended) {
    if (answered) return;
    answered = true;
    if (failure) {
      answer.emplace(unexpected(*failure));
    } else {
      Outcome copy = outcome;
      copy.ended = ended;
      answer.emplace(std::move(copy));
    }
    done.notify();
  }

  void part_done() {
    if (--pending > 0) return;
    timer.cancel();
    answer_now(true);
  }
};

Task<void> write_input(std::shared_ptr<Run> run) {
  auto [ec, n] = co_await asio::async_write(run->in, asio::buffer(run->input), as_value);
  if (ec) run->fail(ec);
  error_code ignored;
  run->in.close(ignored);
  run->part_done();
}

Task<void> drain(std::shared_ptr<Run> run, asio::posix::stream_descriptor* from,
                 std::string* into) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), as_value);
    into->append(buffer.data(), n);
    if (ec) {
      if (ec != asio::error::eof) run->fail(ec);
      break;
    }
  }
  error_code ignored;
  from->close(ignored);
  run->part_done();
}

Task<void> reap(std::shared_ptr<Run> run) {
  for (;;) {
    auto [ec] = co_await run->end.async_wait(asio::posix::descriptor_base::wait_read, as_value);
    if (ec) {
      run->fail(ec);
      break;
    }
    // The reactor may wake a wait without cause (a stale event of a descriptor closed earlier),
    // so the end is checked without blocking.
    int status = 0;
    pid_t got;
    do got = ::waitpid(run->pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got == 0) continue;
    if (got < 0) {
      run->fail(files::errno_error(errno));
    } else if (WIFEXITED(status)) {
      run->outcome.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      run->outcome.code = -1;
      run->outcome.signal = WTERMSIG(status);
    }
    break;
  }
  run->part_done();
}

Task<void> watch_deadline(std::shared_ptr<Run> run) {
  auto [ec] = co_await run->timer.async_wait(as_value);
  if (!ec) run->answer_now(false);
}

// A descriptor of this function's own until it is handed over.
class Owned {
 public:
  explicit Owned(int fd = -1) : fd_(fd) {}
  ~Owned() {
    if (fd_ >= 0) ::close(fd_);
  }
  Owned(Owned&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Both ends closed on exec; the child gets its end through dup2, which clears that.
Result<std::pair<Owned, Owned>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(files::errno_error(errno));
  return std::pair{Owned(fds[0]), Owned(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// This process's environment with `extra` on top: a name given there replaces the inherited one.
std::vector<char*> environment_with(std::vector<std::string>& extra) {
  std::vector<char*> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view inherited(*e);
    const auto name = inherited.substr(0, inherited.find('=') + 1);
    const bool replaced = std::ranges::any_of(
        extra, [&](const std::string& v) { return std::string_view(v).starts_with(name); });
    if (!replaced) out.push_back(*e);
  }
  for (auto& v : extra) out.push_back(v.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with its ends of the pipes and hands this side's ends to `run`.
Result<Ok> start(Run& run, std::vector<std::string>& argv, bool with_input,
                 std::vector<std::string>& environment,
                 const std::optional<std::filesystem::path>& directory) {
  if (argv.empty()) return unexpected(files::errno_error(EINVAL));
  auto out = make_pipe();
  if (!out) return unexpected(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return unexpected(std::move(err.error()));
  Owned in_parent, in_child;
  if (with_input) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return unexpected(files::errno_error(errno));
    in_parent = Owned(fds[0]);
    in_child = Owned(fds[1]);
  }

  SpawnActions actions;
  int rc =
      with_input
          ? posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), STDIN_FILENO)
          : posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out->second.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), err->second.get(), 2);
  if (rc == 0 && directory)
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), directory->c_str());
  if (rc != 0) return unexpected(files::errno_error(rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env = environment_with(environment);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, args[0], actions.get(), nullptr, args.data(), env.data());
  if (rc != 0) return unexpected(files::errno_error(rc));

  // Called directly: Debian 12's <sys/pidfd.h> declares the wrapper without C linkage.
  Owned pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Without a way to wait for it, the child must not run on unwatched.
    const int code = errno;
    kill_and_reap(pid);
    return unexpected(files::errno_error(code));
  }
  error_code ec;
  run.end.assign(pidfd.get(), ec);
  if (!ec) pidfd.release();
  if (!ec && with_input) {
    run.in.assign(asio::local::stream_protocol(), in_parent.get(), ec);
    if (!ec) in_parent.release();
  }
  if (!ec) {
    run.out.assign(out->first.get(), ec);
    if (!ec) out->first.release();
  }
  if (!ec) {
    run.err.assign(err->first.get(), ec);
    if (!ec) err->first.release();
  }
  if (ec) {
    kill_and_reap(pid);
    return unexpected(Error::io(ec));
  }
  run.pid = pid;
  return Ok{};
}

Task<void> keep(Task<Result<Outcome>> task, std::optional<Result<Outcome>>& out,
                asio::io_context& context) {
  out.emplace(co_await std::move(task));
  // Parts left running after a deadline go with the context.
  context.stop();
}

}  // namespace

Task<Result<Outcome>> run_command(std::vector<std::string> argv, RunOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>(executor);
  run->pending = options.input ? 4 : 3;
  if (options.input) run->input = std::move(*options.input);
  auto started =
      start(*run, argv, options.input.has_value(), options.environment, options.directory);
  if (!started) co_return unexpected(std::move(started.error()));

  const auto seen = run->done.epoch();
  if (options.input) asio::co_spawn(run->strand, write_input(run), asio::detached);
  asio::co_spawn(run->strand, drain(run, &run->out, &run->outcome.out), asio::detached);
  asio::co_spawn(run->strand, drain(run, &run->err, &run->outcome.err), asio::detached);
  asio::co_spawn(run->strand, reap(run), asio::detached);
  if (options.deadline) {
    run->timer.expires_after(*options.deadline);
    asio::co_spawn(run->strand, watch_deadline(run), asio::detached);
  }
  const bool woke = co_await run->done.wait(seen);
  if (!woke) co_return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
  co_return std::move(*run->answer);
}

Result<Outcome> run_command_blocking(std::vector<std::string> argv, RunOptions options) {
  asio::io_context context;
  std::optional<Result<Outcome>> out;
  auto task = run_command(std::move(argv), std::move(options));
  asio::co_spawn(context, keep(std::move(task), out, context), asio::detached);
  context.run();
  if (!out) return unexpected(Error::io(std::make_error_code(std::errc::operation_canceled)));
  return std::move(*out);
}

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace sk::process
