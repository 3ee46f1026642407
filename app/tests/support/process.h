#pragma once

// A program a test starts and stops itself (the real core, the fake company server).

#include <sys/prctl.h>

#include <QProcess>
#include <QStringList>

#include <csignal>

#include "support/hang_limit.h"

namespace app::test {

class Program {
 public:
  Program(const QString& path, const QStringList& args) {
    process_.setProgram(path);
    process_.setArguments(args);
    // It goes with the test even when the test dies: left running it would keep the test's output
    // (and the web engine's helpers, whose sockets it inherited) open, and ctest would wait for its
    // time limit instead of reporting the crash.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start();
  }
  ~Program() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(limit())) {
        process_.kill();
        process_.waitForFinished(limit());
      }
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads standard output until a line equal to `last`; the lines before it.
  QStringList readUntil(const QString& last) {
    QStringList lines;
    while (process_.waitForReadyRead(limit()) || process_.canReadLine()) {
      while (process_.canReadLine()) {
        const QString line = QString::fromUtf8(process_.readLine()).trimmed();
        if (line == last) return lines;
        lines << line;
      }
    }
    return lines;
  }
  QString errors() { return QString::fromUtf8(process_.readAllStandardError()); }
  QProcess& process() { return process_; }

 private:
  static int limit() { return int(kHangLimit.count()); }

  QProcess process_;
};

}  // namespace app::test
