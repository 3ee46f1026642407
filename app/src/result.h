#pragma once

// Failures as values: every asynchronous operation of the interface hands its caller a Result.

#include <QString>

#include <optional>
#include <utility>

namespace app {

struct Failure {
  enum class Kind {
    Ipc,      // a control call failed: the core's error or the client's own (the caller shows text)
    Timeout,  // no reply line in time
    Decode,   // a reply that is not UTF-8, not JSON or not an object
    Process,  // a program could not be started
    Host,     // the host reported an error on a channel (code, message, details)
    Other,
  };
  Kind kind = Kind::Other;
  QString text;  // the failure's text form, what a screen shows
  std::optional<QString> code;
  std::optional<qint64> retryAfterS;

  bool isIpc() const { return kind == Kind::Ipc; }
  static Failure ipc(QString text, std::optional<QString> code = std::nullopt,
                     std::optional<qint64> retryAfterS = std::nullopt) {
    return {Kind::Ipc, std::move(text), std::move(code), retryAfterS};
  }
  static Failure of(Kind kind, QString text) { return {kind, std::move(text), {}, {}}; }
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT: implicit on purpose
  Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return &*value_; }
  const Failure& failure() const { return failure_; }

 private:
  std::optional<T> value_;
  Failure failure_;
};

// The value of an operation that gives nothing back.
struct Done {};

}  // namespace app
