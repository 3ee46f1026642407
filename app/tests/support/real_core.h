#pragma once

// The real core of the instance "default" (`sk-core serve --no-mount` in a temporary home), the
// in-process fake company server with its demo data, and an AppState of that core on a fake clock
// with a quiet console. The views each test builds over the state stay in the test.

#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "skfake/fake_server.h"
#include "state.h"
#include "support/fake_clock.h"
#include "support/process.h"
#include "support/state_fixture.h"
#include "support/temp_home.h"

namespace app::test {

// How the core reaches the fake server: plain HTTP, or HTTPS with the server's own throwaway CA,
// which the core does not trust.
enum class Transport { http, https };

// A preparation of the fake server: the places as it lists them when it gives none, the built-in
// list (every "GET places" fails).
void builtInPlaces(sk::fake::FakeServer& fake);

class RealCore {
 public:
  // Starts the server (prepare runs on it before the core starts), then the core, and waits until
  // the core answers (or has exited, with its errors as the failure).
  // A port of 0 is an ephemeral one.
  explicit RealCore(const std::function<void(sk::fake::FakeServer&)>& prepare = {},
                    Transport transport = Transport::http, std::uint16_t port = 0);
  // Disposes of the state and has the core quit.
  ~RealCore();
  RealCore(const RealCore&) = delete;
  RealCore& operator=(const RealCore&) = delete;

  // Adds the fake server and signs in with its demo user by password; `key` is the storage's and
  // `login` the user's.
  void signIn();
  // A command of the test's own to the same core, beside the state's channel.
  Reply direct(const QString& command, const Params& params = {});
  // Runs a refresh of the state to its end.
  bool refresh();

  TempHome home;
  std::unique_ptr<sk::fake::FakeServer> server;
  std::unique_ptr<Program> core;
  FakeClock clock;
  RecordingHost host;
  std::unique_ptr<AppState> state;
  QString key;
  std::string login;
};

}  // namespace app::test
