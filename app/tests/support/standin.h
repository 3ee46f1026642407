#pragma once

// The stand-in core executable: where it records its runs, and stopping the servers it leaves.

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <signal.h>

namespace app::test {

class StandIn {
 public:
  // Points SK_CORE_BIN at the stand-in and its log into a folder of its own.
  StandIn() {
    qputenv("SK_CORE_BIN", SK_STANDIN_BIN);
    qputenv("SK_STANDIN_LOG", log().toUtf8());
    for (const char* name : {"SK_STANDIN_INSTALL_EXIT", "SK_STANDIN_INSTALL_SERVES",
                             "SK_STANDIN_VERSION", "SK_STANDIN_EXIT"})
      qunsetenv(name);
  }
  ~StandIn() {
    // Servers the stand-in left running are ours to stop.
    for (const QString& line : runs())
      if (line.startsWith(QStringLiteral("served\t")))
        ::kill(line.section('\t', 1).toInt(), SIGKILL);
    qunsetenv("SK_CORE_BIN");
    qunsetenv("SK_STANDIN_LOG");
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  QString log() const { return dir_.path() + QStringLiteral("/runs.log"); }
  // One line per run: the arguments, tab-separated; "served\t<pid>" when a server came up.
  QStringList runs() const {
    QFile file(log());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  }
  QStringList commands() const {
    QStringList out;
    for (const QString& line : runs())
      if (!line.startsWith(QStringLiteral("served\t"))) out << line;
    return out;
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace app::test
