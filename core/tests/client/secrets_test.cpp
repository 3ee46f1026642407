/*
 * Drives the in-memory secret store through one coroutine: a missing account, a replaced value,
 * and two accounts of which one is removed.
 */
#include "secrets.h"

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
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto none = co_await store->get("tokens:a");
        // The outer result says whether the lookup worked, the inner optional whether it found
        // something.
        EXPECT_TRUE(none && !*none);
        EXPECT_TRUE(co_await store->remove("tokens:a"));  // removing nothing succeeds
        EXPECT_TRUE(co_await store->set("tokens:a", "one"));
        EXPECT_TRUE(co_await store->set("tokens:a", "two"));
        EXPECT_TRUE(co_await store->set("tokens:b", "other"));
        auto got = co_await store->get("tokens:a");
        EXPECT_EQ(got.value(), "two");
        EXPECT_TRUE(co_await store->remove("tokens:a"));
        EXPECT_EQ((co_await store->get("tokens:a")).value(), std::nullopt);
        EXPECT_EQ((co_await store->get("tokens:b")).value(), "other");
      },
      asio::detached);
  // The coroutine refers to the local store, so it has to end in here.
  io.run();
}

}  // namespace
}  // namespace sk::secrets
