#pragma once

// The core's one error type. Every fallible operation returns it as a value; it carries a kind, a
// Russian text for people and, for a refused request, the server's error record and status.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_detail.h"
#include "base/expected.h"

namespace sk {

enum class ErrorKind {
  server,
  network,
  io,
  contract,
  invalid_address,
  not_signed_in,
  checksum,
  signin_incomplete,
  message,
};

// A failure of the HTTP layer (connection, TLS, time limit) before it becomes an Error.
struct TransportFailure {
  std::string text;
  std::vector<std::string> causes;  // outermost first
  bool timed_out = false;
  bool connect_failed = false;  // name lookup, connect, proxy tunnel or TLS handshake
};

class Error {
 public:
  static Error server(ErrorDetail detail, std::uint16_t status);
  static Error network(std::string text);
  static Error io(std::error_code code);
  static Error contract(std::string text);
  static Error invalid_address(std::string text);
  static Error not_signed_in(std::string text);
  static Error checksum(std::string text);
  static Error signin_incomplete(std::string text);
  static Error message(std::string text);
  static Error from_transport(const TransportFailure& failure);

  ErrorKind kind() const { return kind_; }
  // The kind's template filled with its text; for the server kind "{message} ({code}, HTTP
  // {status})".
  std::string display() const;
  // For the server kind its message alone, else the display text.
  std::string human() const;
  // Whether the error means this device's sign-in is gone (the tokens must go).
  bool signin_gone() const;
  // A connection failure because this device does not trust the server's certificate.
  bool untrusted_certificate() const;

  // The kind's own text (for the io kind, the system's text); empty for the server kind.
  const std::string& text() const { return text_; }
  // Server kind only.
  const ErrorDetail& detail() const { return detail_; }
  // The HTTP status of the answer the error was decoded from, whatever its kind; 0 otherwise.
  std::uint16_t status() const { return status_; }
  // The same error, marked with the status of the answer it came from.
  Error with_status(std::uint16_t status) && {
    status_ = status;
    return std::move(*this);
  }
  bool is_server_code(std::string_view code) const {
    return kind_ == ErrorKind::server && detail_.code == code;
  }

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  ErrorDetail detail_;
  std::uint16_t status_ = 0;
};

template <class T>
using Result = Expected<T, Error>;

// Success without a value.
struct Ok {};

}  // namespace sk
