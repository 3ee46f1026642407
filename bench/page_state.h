#pragma once

// The interface's state of the instance "default" (whose core runs) as the window has it once it
// has started: refreshed once and signed in. The page sides of the benchmarks start from it.

#include <QString>

#include "files_side.h"
#include "platform_bridge.h"
#include "state.h"

namespace sk::bench::files {

struct PageState {
  PageState() : state(app::Instance(QStringLiteral("default")), host, quiet()) {}

  // Refreshes once; false (and said) when no storage is signed in.
  bool signedIn() {
    bool refreshed = false;
    state.refresh([&](app::Result<app::Done>) { refreshed = true; });
    if (until([&] { return refreshed; }) && state.loggedIn()) return true;
    say(QStringLiteral("error the state has no signed-in storage"));
    return false;
  }

  app::HostBridge host;
  app::AppState state;

 private:
  static app::AppState::Options quiet() {
    app::AppState::Options options;
    options.console = [](const QString&) {};
    return options;
  }
};

}  // namespace sk::bench::files
