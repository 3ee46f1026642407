#pragma once

// A temporary home folder for one test: $HOME points at it while the object lives.

#include <QByteArray>
#include <QTemporaryDir>

namespace app::test {

class TempHome {
 public:
  TempHome() : old_(qgetenv("HOME")), hadHome_(qEnvironmentVariableIsSet("HOME")) {
    qputenv("HOME", dir_.path().toUtf8());
  }
  ~TempHome() {
    if (hadHome_)
      qputenv("HOME", old_);
    else
      qunsetenv("HOME");
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  QString path() const { return dir_.path(); }
  // The folder of every instance and of servers.json.
  QString skerry() const {
    return dir_.path() + QStringLiteral("/Library/Application Support/Skerry");
  }

 private:
  QTemporaryDir dir_;
  QByteArray old_;
  bool hadHome_;
};

}  // namespace app::test
