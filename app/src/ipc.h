#pragma once

// The control-socket client: one command per connection to the core of an instance.

#include <QJsonObject>
#include <QObject>

#include <functional>

#include "instance.h"
#include "json_text.h"
#include "result.h"

namespace app {

using Reply = Result<QJsonObject>;
using ReplyFn = std::function<void(Reply)>;

// Texts the client produces itself; Russian in both interface languages.
inline constexpr const char* kNotRunning = "служба Skerry не запущена";
inline constexpr const char* kDropped =
    "Служба Skerry прервала соединение, не ответив. Состояние обновлено; если действие не "
    "выполнилось, повторите его.";
inline constexpr const char* kDroppedCode = "service_dropped";

// What sends a control command and hands back its result: the socket client in the window, the
// in-process channel in the background.
class CommandChannel {
 public:
  virtual ~CommandChannel() = default;
  // done runs later on the event loop, never inside call, and not at all once context is gone.
  virtual void call(const QString& command, const Params& params, QObject* context,
                    ReplyFn done) = 0;
};

// "retry_after_s" of a failure reply: a number truncated to whole seconds, else none.
std::optional<qint64> retryAfter(const QJsonValue& value);

class IpcClient : public CommandChannel {
 public:
  static constexpr int kReplyTimeoutMs = 120 * 1000;

  explicit IpcClient(Instance instance, int replyTimeoutMs = kReplyTimeoutMs);

  const Instance& instance() const { return instance_; }

  // Fails with kind Ipc (not running, dropped, the core's error), Timeout, Decode, or Other for a
  // connect failure that is no socket error.
  void call(const QString& command, const Params& params, QObject* context, ReplyFn done) override;
  // True when "ping" succeeds; false on any failure.
  void ping(QObject* context, std::function<void(bool)> done);

  // {"cmd": command, parameters in order (a "cmd" among them replaces the name)} and "\n".
  static QByteArray requestLine(const QString& command, const Params& params);
  // The outcome of one reply line of the control protocol; unknownError is the text for a failure
  // reply without "error".
  static Reply decodeReply(const QByteArray& line, const QString& unknownError);

 private:
  Instance instance_;
  int replyTimeoutMs_;
};

}  // namespace app
