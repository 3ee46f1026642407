#pragma once

// The control protocol: one JSON request line in, one JSON reply line out, over "control.sock" in
// the instance folder and over the extension socket in the shared container. Requests and replies,
// the two socket servers and the core's own client of the protocol.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/async.h"
#include "base/error.h"
#include "base/json.h"
#include "models/response.h"

namespace sk::files {
class Fd;
}
namespace sk::service {
class Service;
}

namespace sk::service::ipc {

// One control request: the command's name and its parameters by key.
struct Request {
  std::string cmd;
  nlohmann::json params = nlohmann::json::object();  // an object; keys in byte order
  // Opened by the check of the extension's path: the file to upload, which the command reads, or
  // the folder a download goes in, where the command writes; neither opens the path again. Never
  // on the line.
  std::shared_ptr<const files::Fd> file = nullptr;

  // A request with that name and no parameters.
  static Request make(std::string cmd);
  // Adds (or replaces) a parameter; calls chain.
  Request param_string(std::string key, std::string value) &&;
  Request param_bool(std::string key, bool value) &&;

  // The parameter when it is a JSON string (the empty string counts).
  std::optional<std::string> str(std::string_view key) const;
  // The parameter when it is JSON true or false.
  std::optional<bool> boolean(std::string_view key) const;
  // The parameter's value as sent, whatever its type; null pointer when absent.
  const nlohmann::json* raw(std::string_view key) const;

  // One request line (without its line feed): a JSON object with the text "cmd"; any key order,
  // any JSON whitespace. The error is the reader's description with its position.
  static Expected<Request, json::DecodeError> from_json(std::string_view line);
  // The compact line the core's own client writes: "cmd" first, then the parameters in key
  // order, then a line feed.
  std::string to_line() const;
};

// The failure reply for an error: the server's code and waiting time, the fixed texts of a
// refused certificate and of a lost connection (whose own text goes only to the log), else the
// error's display text.
models::Response from_error(const Error& error);

// --- the service's side

// The path of "control.sock" of an instance folder.
std::filesystem::path control_socket(const std::filesystem::path& instance_root);

// Serves "control.sock" for the life of the service; returns with the listener's error, or with
// success once the service stops. `listening` runs once the socket listens.
Task<Result<Ok>> serve(std::shared_ptr<Service> service, std::function<void()> listening = {});

// Serves the extension socket in the shared container, setting it up again every `retry` until it
// can; returns only once the service stops.
Task<void> serve_extension_channel(std::shared_ptr<Service> service,
                                   std::chrono::milliseconds retry = std::chrono::seconds(10));

// --- the core's own client

// One connection to a running service; calls on it take turns.
class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One request and its reply: the reply's "result" (null when absent), or its failure as an Error
// (the server kind when the reply carries a code, so callers see the service's code).
Task<Result<nlohmann::json>> call(Connection& connection, const Request& request);
// The same call with the result left as the compact text it came in ("null" when absent), for a
// long answer read without building its value, handed to `piece` in order as it arrives: pieces
// of any length that each end on a whole UTF-8 sequence, so that the answer is read while the rest
// is on its way. A success in the form the service writes is not scanned here (the caller reads
// the text strictly); a reply in another form is read whole and handed over as one piece.
Task<Result<Ok>> call_text(Connection& connection, const Request& request,
                           std::function<void(std::string_view)> piece);

// Connects to the socket; a missing socket or nobody listening is "служба Skerry не запущена".
Task<Result<Connection>> connect(std::filesystem::path socket);

// Whether a service answers "ping" there; never fails, never logs.
Task<bool> ping(std::filesystem::path socket);

// The error for a failed connect: "служба Skerry не запущена" when nobody listens, else the I/O
// error.
Error not_running(std::error_code code);

}  // namespace sk::service::ipc
