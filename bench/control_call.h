#pragma once

// How the baselines of the interface's benchmarks talk to the core: one command on a connection
// of its own, as the interface's client sends it, answered on the event loop.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QString>

#include <functional>
#include <memory>
#include <variant>

namespace sk::bench {

// The result of a command, or the text of its failure.
using Outcome = std::variant<QJsonValue, QString>;

inline void call(const QString& socketPath, const QJsonObject& request,
                 std::function<void(Outcome)> done) {
  auto* socket = new QLocalSocket;
  auto buffer = std::make_shared<QByteArray>();
  auto finish = [socket, done](Outcome result) {
    socket->disconnect();
    socket->deleteLater();
    done(std::move(result));
  };
  QObject::connect(socket, &QLocalSocket::connected, socket, [socket, request] {
    socket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
  });
  QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer, finish] {
    // Only the new bytes are searched for the line's end: a reply can be megabytes long.
    const auto from = buffer->size();
    *buffer += socket->readAll();
    const auto end = buffer->indexOf('\n', from);
    if (end < 0) return;
    const QJsonObject reply = QJsonDocument::fromJson(buffer->left(end)).object();
    if (reply.value(QStringLiteral("ok")).toBool())
      finish(reply.value(QStringLiteral("result")));
    else
      finish(reply.value(QStringLiteral("error")).toString());
  });
  QObject::connect(
      socket, &QLocalSocket::errorOccurred, socket,
      [socket, finish](QLocalSocket::LocalSocketError) { finish(socket->errorString()); });
  socket->connectToServer(socketPath);
}

}  // namespace sk::bench
