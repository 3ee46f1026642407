#include "ipc.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/socket_address.h"

namespace app {

namespace {

constexpr const char* kUnknownError = "неизвестная ошибка службы";
// A core whose queue of connections is full is tried again this often, for this long.
constexpr int kConnectRetryMs = 10;
constexpr int kConnectLimitMs = 30 * 1000;

// One call: lives from the connect to the end of its connection, then deletes itself. A plain
// non-blocking Unix socket watched by the event loop.
class IpcCall : public QObject {
 public:
  // A call still waiting when the application quits goes with it.
  IpcCall(QByteArray request, int timeoutMs, QObject* context, ReplyFn done)
      : QObject(QCoreApplication::instance()),
        request_(std::move(request)),
        context_(context),
        done_(std::move(done)) {
    timer_.setSingleShot(true);
    timer_.setInterval(timeoutMs);
    connect(&timer_, &QTimer::timeout, this, [this, timeoutMs] {
      finish(
          Failure::of(Failure::Kind::Timeout,
                      QStringLiteral("служба Skerry не ответила за %1 с").arg(timeoutMs / 1000)));
    });
    retry_.setSingleShot(true);
    retry_.setInterval(kConnectRetryMs);
    connect(&retry_, &QTimer::timeout, this, &IpcCall::tryConnect);
  }

  ~IpcCall() override { close(); }

  void start(const QString& path) {
    // A path too long for a socket address is reached through its folder, held while connecting.
    address_.emplace(QFile::encodeName(path).toStdString());
    if (!*address_) return finish(Failure::ipc(QString::fromUtf8(kNotRunning)));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return finish(Failure::ipc(QString::fromUtf8(kNotRunning)));
    connectSince_.start();
    tryConnect();
  }

 private:
  void tryConnect() {
    if (finished_) return;
    if (::connect(fd_, address_->get(), address_->size()) == 0 || errno == EISCONN) return send();
    // Full queue: the core is busy accepting, not gone.
    if (errno == EAGAIN && connectSince_.elapsed() < kConnectLimitMs) return retry_.start();
    finish(Failure::ipc(QString::fromUtf8(kNotRunning)));
  }

  void send() {
    reader_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(reader_, &QSocketNotifier::activated, this, &IpcCall::read);
    writer_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
    writer_->setEnabled(false);
    connect(writer_, &QSocketNotifier::activated, this, &IpcCall::write);
    // Out now, not when the event loop next runs: a start-up builds and paints its window before
    // that, and the core could have answered meanwhile.
    write();
  }

  void write() {
    while (!finished_ && written_ < request_.size()) {
      const ssize_t n = ::send(fd_, request_.constData() + written_,
                               size_t(request_.size() - written_), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return writer_->setEnabled(true);
      if (n < 0) return failed(errno);
      written_ += n;
    }
    if (finished_) return;
    writer_->setEnabled(false);
    if (!timer_.isActive()) timer_.start();
  }

  void read() {
    char chunk[64 * 1024];
    while (!finished_) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) return failed(errno);
      if (n == 0) return ended();
      // Only the new bytes are searched: a long reply comes in many reads, and searching from
      // the start each time would cost the square of its length.
      const qsizetype from = buffer_.size();
      buffer_.append(chunk, n);
      // A line ends at "\n", "\r\n" or "\r"; only the first one is ever looked at.
      const char* begin = buffer_.constData();
      const char* end = std::find_if(begin + from, begin + buffer_.size(),
                                     [](char c) { return c == '\n' || c == '\r'; });
      if (end != begin + buffer_.size())
        finish(IpcClient::decodeReply(buffer_.left(end - begin), QString::fromUtf8(kUnknownError)));
    }
  }

  void ended() {
    if (!buffer_.isEmpty()) {
      // The last line of a stream needs no line feed.
      finish(IpcClient::decodeReply(buffer_, QString::fromUtf8(kUnknownError)));
      return;
    }
    finish(Failure::ipc(QString::fromUtf8(kDropped), QString::fromUtf8(kDroppedCode)));
  }

  // A reset or a broken pipe is the core gone: what it said before counts.
  void failed(int error) {
    if (error == ECONNRESET || error == EPIPE) return ended();
    finish(Failure::of(Failure::Kind::Other, QString::fromLocal8Bit(std::strerror(error))));
  }

  // The notifiers are only stopped: one may be the sender of the signal being handled.
  void close() {
    if (reader_) reader_->setEnabled(false);
    if (writer_) writer_->setEnabled(false);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The connection is destroyed before the caller hears of the outcome.
  void finish(Reply reply) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    retry_.stop();
    close();
    QTimer::singleShot(0, this, [this, reply = std::move(reply)]() mutable {
      if (context_) done_(std::move(reply));
      deleteLater();
    });
  }

  QByteArray request_;
  QPointer<QObject> context_;
  ReplyFn done_;
  std::optional<sk::SocketAddress> address_;
  int fd_ = -1;
  QSocketNotifier* reader_ = nullptr;
  QSocketNotifier* writer_ = nullptr;
  QTimer timer_;
  QTimer retry_;
  QElapsedTimer connectSince_;
  QByteArray buffer_;
  qsizetype written_ = 0;
  bool finished_ = false;
};

}  // namespace

std::optional<qint64> retryAfter(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double whole = std::trunc(value.toDouble());
  // Beyond the range of a whole number the value means nothing a caller could wait for.
  if (std::fabs(whole) > 9.0e18) return std::nullopt;
  return static_cast<qint64>(whole);
}

IpcClient::IpcClient(Instance instance, int replyTimeoutMs)
    : instance_(std::move(instance)), replyTimeoutMs_(replyTimeoutMs) {}

QByteArray IpcClient::requestLine(const QString& command, const Params& params) {
  OrderedJson request;
  request.set(QStringLiteral("cmd"), command);
  for (const auto& [key, value] : params) request.set(key, value);
  return request.bytes() + '\n';
}

Reply IpcClient::decodeReply(const QByteArray& line, const QString& unknownError) {
  auto parsed = parseObject(line);
  if (!parsed) return parsed.failure();
  const QJsonObject& reply = *parsed;
  const QJsonValue ok = reply.value(QStringLiteral("ok"));
  if (!(ok.isBool() && ok.toBool())) {
    const QJsonValue error = reply.value(QStringLiteral("error"));
    const QJsonValue code = reply.value(QStringLiteral("code"));
    const QJsonValue retry = reply.value(QStringLiteral("retry_after_s"));
    return Failure::ipc(error.isUndefined() || error.isNull() ? unknownError : textForm(error),
                        code.isString() ? std::optional<QString>(code.toString()) : std::nullopt,
                        retryAfter(retry));
  }
  const QJsonValue result = reply.value(QStringLiteral("result"));
  if (result.isObject()) return result.toObject();
  return QJsonObject{{QStringLiteral("value"), result.isUndefined() ? QJsonValue() : result}};
}

void IpcClient::call(const QString& command, const Params& params, QObject* context, ReplyFn done) {
  auto* call = new IpcCall(requestLine(command, params), replyTimeoutMs_, context, std::move(done));
  call->start(instance_.socketPath());
}

void IpcClient::ping(QObject* context, std::function<void(bool)> done) {
  call(QStringLiteral("ping"), {}, context,
       [done = std::move(done)](const Reply& reply) { done(reply.ok()); });
}

}  // namespace app
