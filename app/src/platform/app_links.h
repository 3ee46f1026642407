#pragma once

// The links of the application's own scheme ("skerry://…") that the desktop opens with it. The
// host hands each one over as it comes; whoever listens takes it from there.

#include <QObject>
#include <QUrl>

namespace app {

class AppLinks : public QObject {
  Q_OBJECT
 public:
  // The one source of the process.
  static AppLinks& shared();

  void deliver(const QUrl& link) { Q_EMIT arrived(link); }

 Q_SIGNALS:
  void arrived(const QUrl& link);
};

}  // namespace app
