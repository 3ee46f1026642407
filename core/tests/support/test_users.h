#pragma once

// The two users of the fake server that the client and service tests sign in as: alice with a
// password, bob with a second factor as well.

#include "skfake/fake_server.h"

namespace sk::test {

inline constexpr char kAlice[] = "alice";
inline constexpr char kAlicePassword[] = "correct horse";
inline constexpr char kBob[] = "bob";
inline constexpr char kBobPassword[] = "battery staple";
inline constexpr char kBobCode[] = "424242";

inline void add_test_users(fake::FakeServer& server) {
  fake::UserSpec alice;
  alice.login = kAlice;
  alice.password = kAlicePassword;
  alice.display_name = "Алиса";
  server.add_user(alice);
  fake::UserSpec bob;
  bob.login = kBob;
  bob.password = kBobPassword;
  bob.display_name = "Боб";
  bob.second_factor = kBobCode;
  server.add_user(bob);
}

}  // namespace sk::test
