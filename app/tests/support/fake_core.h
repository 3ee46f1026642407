#pragma once

// A stand-in for the core's control socket: a real Unix socket that answers each request line
// with a scripted answer and records every request line byte for byte.

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QString>

#include <memory>
#include <optional>

class QLocalSocket;
namespace sk {
class SocketAddress;
}

namespace app::test {

struct Answer {
  enum class Kind { Bytes, Close, Hold };
  Kind kind = Kind::Bytes;
  QByteArray bytes;  // written as they are, then the connection is closed

  static Answer raw(QByteArray bytes) { return {Kind::Bytes, std::move(bytes)}; }
  static Answer ok(const QJsonValue& result);
  static Answer error(const QString& text, const QString& code = {});
  // Reads the request and closes without a reply.
  static Answer close() { return {Kind::Close, {}}; }
  // Reads the request and keeps the connection open until the test releases it.
  static Answer hold() { return {Kind::Hold, {}}; }
};

class FakeCore : public QObject {
  Q_OBJECT
 public:
  explicit FakeCore(QString socketPath, QObject* parent = nullptr);
  ~FakeCore() override;

  // Creates the socket's folder and listens; false when that fails.
  bool listen();
  void stop();

  // Answers for one command, one per request; the last one repeats.
  void script(const QString& command, QList<Answer> answers);
  // The answer for commands without a script; by default an error reply.
  void setFallback(Answer answer) { fallback_ = std::move(answer); }

  // Every request line as received, with its line feed.
  const QList<QByteArray>& requests() const { return requests_; }
  // The "cmd" of every request, in order.
  QStringList commands() const;
  int count(const QString& command) const;
  // The connections held open, oldest first; answering one closes it.
  int held() const { return held_.size(); }
  void answerHeld(int index, const Answer& answer);
  // Answers the oldest held request of the command; false when none is held.
  bool answerHeld(const QString& command, const Answer& answer);

 Q_SIGNALS:
  void requestArrived(const QString& command);

 private:
  void accept();
  void respond(QLocalSocket* socket, const QString& command, const Answer& answer);

  QString path_;
  // Held while the server listens: a long path is reached through its folder.
  std::unique_ptr<sk::SocketAddress> address_;
  QLocalServer server_;
  QHash<QString, QList<Answer>> scripts_;
  Answer fallback_;
  QList<QByteArray> requests_;
  struct Held {
    QLocalSocket* socket;
    QString command;
  };
  QList<Held> held_;
};

// Scripts the core as a window's start meets it with nothing added: it answers the ping, and its
// status has no storages.
void scriptEmptyCore(FakeCore& core);

}  // namespace app::test

Q_DECLARE_METATYPE(app::test::Answer)
