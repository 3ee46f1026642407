#include "hand_over.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "base/socket_address.h"
#include "file_io.h"
#include "host_channels.h"
#include "platform/app_links.h"

namespace runner {

namespace {

using app::Fd;

using app::Failure;

// A start that has not said its arguments in this time is dropped; a running application that
// has not taken them is given up on. Long enough for a busy machine, short enough for the user.
constexpr int kWaitMs = 15000;
// After an accept that failed.
constexpr int kRetryMs = 200;

const char* const kVerbs[] = {"--share", "--link", "--colleague-link", "--info"};

Failure failure(const QString& what, int number) {
  return Failure::of(Failure::Kind::Other,
                     what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(number)));
}

Failure failure(const QString& text) {
  return Failure::of(Failure::Kind::Other, text);
}

bool sendAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// One line: the arguments as a JSON list of texts.
QByteArray messageOf(const QStringList& arguments) {
  return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QStringList> argumentsOf(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QStringList arguments;
  for (const QJsonValue& item : document.array()) {
    if (!item.isString()) return std::nullopt;
    arguments << item.toString();
  }
  return arguments;
}

// Gives the arguments to the application on the other end, which answers "ok" once it has them.
app::Result<app::Done> handTo(int fd, const QStringList& arguments) {
  const timeval wait{kWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const QString what = QStringLiteral("запущенное приложение не приняло аргументы");
  if (!sendAll(fd, messageOf(arguments))) return failure(what, errno);
  QByteArray answer;
  char buffer[16];
  while (!answer.contains('\n') && answer.size() < qsizetype(sizeof buffer)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(what, errno);
    if (n == 0) break;
    answer.append(buffer, n);
  }
  if (answer != "ok\n") return failure(what);
  return app::Done{};
}

// The connection of one start, from its accept: its one message is read as it comes, answered,
// and the connection closed; closed as well on a fault or when its time is up.
class Connection : public QObject {
 public:
  Connection(int fd, QObject* parent, std::function<void(const QStringList&)> received)
      : QObject(parent),
        fd_(fd),
        reader_(new QSocketNotifier(fd, QSocketNotifier::Read, this)),
        received_(std::move(received)) {
    connect(reader_, &QSocketNotifier::activated, this, &Connection::read);
    // A start that says nothing, or never its end, does not hold the socket open.
    QTimer::singleShot(kWaitMs, this, &Connection::close);
  }
  ~Connection() override { ::close(fd_); }

 private:
  void read() {
    char chunk[4096];
    while (reader_->isEnabled()) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close();
      const qsizetype from = buffer_.size();
      buffer_.append(chunk, n);
      const qsizetype end = buffer_.indexOf('\n', from);
      if (end < 0) {
        if (buffer_.size() > HandOver::kMaxMessage) close();
        continue;
      }
      // One message a connection: what follows the first is not read.
      const auto arguments =
          argumentsOf(buffer_.left(std::min(end + 1, HandOver::kMaxMessage + 1)));
      if (!arguments) return close();
      // Answered first: whatever the window does with them, the start has handed them over.
      sendAll(fd_, "ok\n");
      close();
      received_(*arguments);
    }
  }

  // The descriptor goes with the object; the notifier stops now, as it may be what called.
  void close() {
    reader_->setEnabled(false);
    deleteLater();
  }

  int fd_;
  QSocketNotifier* reader_;
  std::function<void(const QStringList&)> received_;
  QByteArray buffer_;
};

}  // namespace

app::Result<QString> handOverFolder(const QString& runtimeFolder) {
  if (runtimeFolder.isEmpty() || !QDir::isAbsolutePath(runtimeFolder))
    return failure(QStringLiteral("XDG_RUNTIME_DIR не задан"));
  const QString folder = runtimeFolder + QStringLiteral("/skerry");
  const QByteArray name = QFile::encodeName(folder);
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) return failure(folder, errno);
  // lstat: a link at the name is refused as what it is, never followed.
  struct stat status {};
  if (::lstat(name.constData(), &status) != 0) return failure(folder, errno);
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0700)
    return failure(folder + QStringLiteral(": не свой каталог с правами 0700"));
  return folder;
}

app::Result<std::unique_ptr<HandOver>> HandOver::claim(const QString& folder,
                                                       const QStringList& arguments) {
  const QString path = folder + QLatin1Char('/') + QLatin1String(kSocketName);
  const sk::SocketAddress address(QFile::encodeName(path).toStdString());
  if (!address) return failure(path, address.error());

  // Starts claim one after the other: of two starting together only one listens, and none
  // removes a socket that another has just bound as if it were left over.
  const QString lockPath = folder + QStringLiteral("/hand-over.lock");
  Fd lock(::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (lock.get() < 0) return failure(lockPath, errno);
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return failure(lockPath, errno);

  {
    Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer.get() < 0) return failure(path, errno);
    if (::connect(peer.get(), address.get(), address.size()) == 0) {
      auto handed = handTo(peer.get(), arguments);
      if (!handed) return handed.failure();
      return std::unique_ptr<HandOver>();
    }
    const int refused = errno;
    if (refused != ENOENT && refused != ECONNREFUSED) return failure(path, refused);
    // Refused: the socket of an application that is gone.
    if (refused == ECONNREFUSED && ::unlink(QFile::encodeName(path).constData()) != 0)
      return failure(path, errno);
  }

  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return failure(path, errno);
  if (::bind(listener.get(), address.get(), address.size()) != 0 ||
      ::listen(listener.get(), 16) != 0)
    return failure(path, errno);
  struct stat status {};
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return failure(path, errno);
  return std::unique_ptr<HandOver>(new HandOver(listener.release(), path, status.st_ino));
}

HandOver::HandOver(int listener, QString path, ino_t inode)
    : listener_(listener), path_(std::move(path)), inode_(inode) {
  notifier_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &HandOver::acceptAll);
}

HandOver::~HandOver() {
  ::close(listener_);
  const QByteArray name = QFile::encodeName(path_);
  struct stat status {};
  if (::lstat(name.constData(), &status) == 0 && status.st_ino == inode_)
    ::unlink(name.constData());
}

void HandOver::acceptAll() {
  for (;;) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors, say: the waiting start stays queued, and the socket, still
        // readable, would wake this at once again and again.
        notifier_->setEnabled(false);
        QTimer::singleShot(kRetryMs, notifier_,
                           [notifier = notifier_] { notifier->setEnabled(true); });
      }
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid()) {
      std::fprintf(stderr, "Skerry: соединение чужого пользователя (uid %u) отклонено\n",
                   unsigned(peer.uid));
      ::close(connection);
      continue;
    }
    serve(connection);
  }
}

void HandOver::serve(int connection) {
  new Connection(connection, this,
                 [this](const QStringList& arguments) { Q_EMIT received(arguments); });
}

QList<QUrl> schemeLinks(const QStringList& arguments) {
  QList<QUrl> links;
  for (const QString& argument : arguments) {
    const QUrl link(argument, QUrl::StrictMode);
    if (link.isValid() && link.scheme() == QStringLiteral("skerry")) links << link;
  }
  return links;
}

QStringList takeSchemeArguments(int& argc, char** argv) {
  QStringList taken;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    // Loosely: what would not parse as a link may hold a code all the same.
    if (!argument.trimmed().startsWith(QLatin1String("skerry:"), Qt::CaseInsensitive)) {
      argv[kept++] = argv[i];
      continue;
    }
    taken << argument;
    std::memset(argv[i], 0, std::strlen(argv[i]));
  }
  argc = kept;
  argv[argc] = nullptr;
  return taken;
}

void receive(const QStringList& arguments, ShellServices& services, app::AppLinks& links,
             QWidget& window) {
  // A start of its own brings back the window it finds running.
  if (arguments.isEmpty()) return raiseWindow(window);
  for (const QUrl& link : schemeLinks(arguments)) {
    raiseWindow(window);
    links.deliver(link);
  }
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const auto verb = std::find_if(std::begin(kVerbs), std::end(kVerbs), [&](const char* name) {
      return arguments[i] == QLatin1String(name);
    });
    if (verb == std::end(kVerbs)) continue;
    QStringList items;
    for (qsizetype j = i + 1; j < arguments.size() && !arguments[j].startsWith(QLatin1Char('-'));
         ++j)
      items << arguments[j];
    deliver(arguments[i], items, services, window);
    return;
  }
}

bool deliver(const QString& verb, const QStringList& items, ShellServices& services,
             QWidget& window) {
  for (const QString& item : items) {
    // As the system's Services hand over files only: a folder, a relative or a missing path is
    // not one.
    if (!QDir::isAbsolutePath(item) || !QFileInfo(item).isFile()) continue;
    raiseWindow(window);
    services.store(verb, item);
    return true;
  }
  return false;
}

void raiseWindow(QWidget& window) {
  window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
  window.show();
  window.raise();
  window.activateWindow();
}

}  // namespace runner
