/*
 * Drives an in-memory secret store through one coroutine on an io_context, checking that a missing
 * key reads as success without a value, that a second set overwrites the first, and that removing
 * one key leaves the other alone. The steps share one store, so their order matters.
 */
#include "platform/secrets.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace sk::secrets {
namespace {

namespace asio = boost::asio;

TEST(MemorySecretStore, GetSetRemove) {
  auto store = MemorySecretStore::create();
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const std::string a = "tokens:a", b = "tokens:b";
        auto none = co_await store->get(a);
        // The outer result says the read worked, the inner optional says the key was not there.
        EXPECT_TRUE(none && !*none);
        auto removed = co_await store->remove(a);
        EXPECT_TRUE(removed);  // removing nothing succeeds
        auto set = co_await store->set(a, "one");
        EXPECT_TRUE(set);
        set = co_await store->set(a, "two");
        EXPECT_TRUE(set);
        set = co_await store->set(b, "other");
        EXPECT_TRUE(set);
        auto got = co_await store->get(a);
        EXPECT_EQ(got.value(), "two");
        removed = co_await store->remove(a);
        EXPECT_TRUE(removed);
        got = co_await store->get(a);
        EXPECT_EQ(got.value(), std::nullopt);
        got = co_await store->get(b);
        EXPECT_EQ(got.value(), "other");
        finished = true;
      },
      asio::detached);
  io.run();
  // The checks above count only if the coroutine went through all of them.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace sk::secrets
