#pragma once

// A temporary home folder for one test: $HOME points at it while the object lives.

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

namespace app::test {

class TempHome {
 public:
  TempHome() : old_(qgetenv("HOME")), hadHome_(qEnvironmentVariableIsSet("HOME")) {
    qputenv("HOME", path_.toUtf8());
  }
  // A home at least `length` characters deep inside the temporary folder: its sockets lie past
  // what a socket address holds, as under the homes of domain-joined machines.
  explicit TempHome(qsizetype length) : TempHome() {
    while (path_.size() < length) path_ += QStringLiteral("/deeper-than-a-socket-address");
    QDir().mkpath(path_);
    qputenv("HOME", path_.toUtf8());
  }
  ~TempHome() {
    if (hadHome_)
      qputenv("HOME", old_);
    else
      qunsetenv("HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  QString path() const { return path_; }
  // The folder of every instance and of servers.json.
  QString skerry() const { return path_ + QStringLiteral("/Library/Application Support/Skerry"); }

 private:
  QTemporaryDir dir_;
  QString path_ = dir_.path();
  QByteArray old_;
  bool hadHome_;
};

}  // namespace app::test
