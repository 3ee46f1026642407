#include "ipc.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <optional>

#include "base/socket_address.h"

namespace app {

namespace {

constexpr const char* kUnknownError = "неизвестная ошибка службы";

// One call: lives from the connect to the end of its connection, then deletes itself.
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
    connect(&socket_, &QLocalSocket::connected, this, &IpcCall::send);
    connect(&socket_, &QLocalSocket::bytesWritten, this, &IpcCall::written);
    connect(&socket_, &QLocalSocket::readyRead, this, &IpcCall::read);
    connect(&socket_, &QLocalSocket::disconnected, this, &IpcCall::ended);
    connect(&socket_, &QLocalSocket::errorOccurred, this, &IpcCall::failed);
  }

  // Deleted with the application while under way: the closing socket's signals must not reach a
  // call whose members are already gone.
  ~IpcCall() override { socket_.disconnect(); }

  void start(const QString& path) {
    // A path too long for a socket address is reached through its folder, held while connecting.
    address_.emplace(QFile::encodeName(path).toStdString());
    if (!*address_) return finish(Failure::ipc(QString::fromUtf8(kNotRunning)));
    socket_.connectToServer(QFile::decodeName(address_->path()));
  }

 private:
  void send() {
    connected_ = true;
    socket_.write(request_);
    // Out now, not when the event loop next runs: a start-up builds and paints its window before
    // that, and the core could have answered meanwhile.
    socket_.flush();
  }

  void written(qint64 bytes) {
    written_ += bytes;
    if (written_ >= request_.size() && !timer_.isActive() && !finished_) timer_.start();
  }

  void read() {
    if (finished_) return;
    buffer_ += socket_.readAll();
    // A line ends at "\n", "\r\n" or "\r"; only the first one is ever looked at.
    const qsizetype end = [&] {
      const qsizetype lf = buffer_.indexOf('\n');
      const qsizetype cr = buffer_.indexOf('\r');
      if (lf < 0) return cr;
      if (cr < 0) return lf;
      return std::min(lf, cr);
    }();
    if (end >= 0)
      finish(IpcClient::decodeReply(buffer_.left(end), QString::fromUtf8(kUnknownError)));
  }

  void ended() {
    if (finished_) return;
    buffer_ += socket_.readAll();
    if (!buffer_.isEmpty()) {
      // The last line of a stream needs no line feed.
      finish(IpcClient::decodeReply(buffer_, QString::fromUtf8(kUnknownError)));
      return;
    }
    finish(Failure::ipc(QString::fromUtf8(kDropped), QString::fromUtf8(kDroppedCode)));
  }

  void failed(QLocalSocket::LocalSocketError error) {
    if (finished_) return;
    if (!connected_) {
      finish(Failure::ipc(QString::fromUtf8(kNotRunning)));
      return;
    }
    if (error == QLocalSocket::PeerClosedError) {
      ended();
      return;
    }
    finish(Failure::of(Failure::Kind::Other, socket_.errorString()));
  }

  // The connection is destroyed before the caller hears of the outcome.
  void finish(Reply reply) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    socket_.abort();
    QTimer::singleShot(0, this, [this, reply = std::move(reply)]() mutable {
      if (context_) done_(std::move(reply));
      deleteLater();
    });
  }

  QByteArray request_;
  QPointer<QObject> context_;
  ReplyFn done_;
  std::optional<sk::SocketAddress> address_;
  QLocalSocket socket_;
  QTimer timer_;
  QByteArray buffer_;
  qint64 written_ = 0;
  bool connected_ = false;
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
