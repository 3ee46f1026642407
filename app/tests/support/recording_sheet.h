#pragma once

// A share sheet that records what it is handed instead of opening the mail program.

#include <QStringList>

#include "files/share_controller.h"

namespace app::test {

class RecordingSheet : public ShareSheet {
 public:
  void share(const QString& text, QObject*, DoneFn done) override {
    shared << text;
    done(Done{});
  }
  QStringList shared;
};

}  // namespace app::test
