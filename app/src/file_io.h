#pragma once

// The interface's own file operations: a descriptor closed when it goes, a file written whole,
// an instance folder deleted without following links.

#include <QByteArray>
#include <QString>

#include <unistd.h>

#include <utility>

#include "result.h"

namespace app {

// A file descriptor of its own, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes the file whole: a new file of its own beside it (0600), synced, renamed over the path,
// the folder synced. A failure leaves the old file and no part behind.
Result<Done> writeFileAtomically(const QString& path, const QByteArray& bytes, int mode = 0600);

// "default" or "s" followed by digits: the only ids whose folders the interface ever deletes.
bool validInstanceId(const QString& id);

// Deletes the folder named id inside parent with all it holds, never following a link (a link
// in its place is removed itself). Refuses an invalid id or parent before touching anything.
Result<Done> removeInstanceFolder(const QString& parent, const QString& id);

}  // namespace app
