/*
 * Plays the core's side of the control socket for tests, one request per connection. A new
 * connection gathers bytes until a line feed; the line is recorded, its "cmd" picks a scripted
 * answer or the fallback, and respond() writes it, closes, or parks the socket in the held list.
 * Parked sockets wait for answerHeld() or stop(). Everything runs from Qt signals, so the thread
 * that owns the object needs a running event loop.
 */
#include "fake_core.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include "base/socket_address.h"
#include "json_text.h"

namespace app::test {

Answer Answer::ok(const QJsonValue& result) {
  return raw("{\"ok\":true,\"result\":" + compactJson(result) + "}\n");
}

Answer Answer::error(const QString& text, const QString& code) {
  OrderedJson reply;
  reply.set(QStringLiteral("ok"), false).set(QStringLiteral("error"), text);
  if (!code.isEmpty()) reply.set(QStringLiteral("code"), code);
  return raw(reply.bytes() + '\n');
}

FakeCore::FakeCore(QString socketPath, QObject* parent)
    : QObject(parent),
      path_(std::move(socketPath)),
      fallback_(Answer::error(QStringLiteral("неизвестная команда"))) {
  connect(&server_, &QLocalServer::newConnection, this, &FakeCore::accept);
}

FakeCore::~FakeCore() {
  stop();
}

bool FakeCore::listen() {
  // Closing first lets a test call this again after stop(); scripts and recorded requests survive.
  // A socket file left at the path would make the bind fail, so it is removed before listening.
  server_.close();
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QLocalServer::removeServer(path_);
  address_ = std::make_unique<sk::SocketAddress>(QFile::encodeName(path_).toStdString());
  return *address_ && server_.listen(QFile::decodeName(address_->path()));
}

void FakeCore::stop() {
  for (const Held& held : held_) held.socket->abort();
  held_.clear();
  server_.close();
}

void FakeCore::script(const QString& command, QList<Answer> answers) {
  scripts_[command] = std::move(answers);
}

QStringList FakeCore::commands() const {
  QStringList out;
  // A line that is not a JSON object yields an empty string, so positions still match requests().
  for (const QByteArray& line : requests_)
    out << QJsonDocument::fromJson(line).object().value(QStringLiteral("cmd")).toString();
  return out;
}

int FakeCore::count(const QString& command) const {
  return commands().count(command);
}

void FakeCore::answerHeld(int index, const Answer& answer) {
  // Taken out before responding: a Hold answer appends the connection again, now as the newest.
  const Held held = held_.takeAt(index);
  respond(held.socket, held.command, answer);
}

bool FakeCore::answerHeld(const QString& command, const Answer& answer) {
  for (qsizetype i = 0; i < held_.size(); ++i) {
    if (held_[i].command != command) continue;
    answerHeld(int(i), answer);
    return true;
  }
  return false;
}

void FakeCore::accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto* buffer = new QByteArray;
    connect(socket, &QLocalSocket::disconnected, socket, [buffer, socket] {
      delete buffer;
      socket->deleteLater();
    });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      *buffer += socket->readAll();
      // A request may arrive in pieces, so nothing is recorded until its line feed is there. Bytes
      // after it are dropped.
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0) return;
      const QByteArray line = buffer->left(end + 1);
      buffer->clear();
      requests_.append(line);
      const QString command =
          QJsonDocument::fromJson(line).object().value(QStringLiteral("cmd")).toString();
      Answer answer = fallback_;
      // With {A, B} scripted, the first request gets A and each later one B. An empty list counts
      // as no script.
      if (auto found = scripts_.find(command); found != scripts_.end() && !found->isEmpty())
        answer = found->size() > 1 ? found->takeFirst() : found->first();
      // The answer is already chosen here, so a slot that calls script() affects only later
      // requests.
      Q_EMIT requestArrived(command);
      respond(socket, command, answer);
    });
  }
}

void FakeCore::respond(QLocalSocket* socket, const QString& command, const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::Hold:
      held_.append({socket, command});
      return;
    case Answer::Kind::Close:
      socket->disconnectFromServer();
      return;
    case Answer::Kind::Bytes:
      socket->write(answer.bytes);
      socket->disconnectFromServer();  // after the pending bytes are written
      return;
  }
}

void scriptEmptyCore(FakeCore& core) {
  core.script(QStringLiteral("ping"), {Answer::ok(QJsonObject{{"pong", true}})});
  core.script(QStringLiteral("status"),
              {Answer::ok(QJsonObject{{"version", "0.1.95"}, {"storages", QJsonArray{}}})});
}

}  // namespace app::test
