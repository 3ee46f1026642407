// Socket addresses of any path length: a path too long for an address is reached through its
// folder, and the socket's file lies where the path says.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/socket_address.h"
#include "support/temp_dir.h"

namespace sk {
namespace {

namespace fs = std::filesystem;

TEST(SocketAddress, BindsAndConnectsAtAnyDepth) {
  const sk::test::TempDir dir("sk-address");
  for (const std::size_t depth : {0u, 150u, 1000u}) {
    const fs::path path = sk::test::deep_folder(dir.path(), depth) / "s.sock";
    SCOPED_TRACE(path.native().size());
    const SocketAddress address(path.native());
    // A failed address converts to false and keeps an errno value in error(), which is why
    // strerror fits here.
    ASSERT_TRUE(address) << std::strerror(address.error());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, address.get(), address.size()), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 1), 0);
    struct stat st {};
    // Asks for the file by its full path, not through the address, to show that the socket was
    // made where the path says.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    // A client has only the path, so it makes an address of its own and must still reach the
    // listener.
    const SocketAddress again(path.native());
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(peer, again.get(), again.size()), 0) << std::strerror(errno);
    ::close(peer);
    ::close(listener);
    // Closing a bound Unix socket leaves its file behind.
    fs::remove(path);
  }
}

TEST(SocketAddress, SaysWhyNoneCanBeMade) {
  const sk::test::TempDir dir("sk-address");
  const fs::path deep = sk::test::deep_folder(dir.path(), 150);
  struct Case {
    std::string path;
    int error;
  };
  // The length 8 keeps the NUL inside the second path. In the fourth, 120 letters and ".sock" make
  // a name of 125 bytes, more than the 108 of Linux's sun_path, so going through the folder cannot
  // help. The last path ends in a slash and names no file.
  const Case cases[] = {
      {"", EINVAL},
      {std::string("/tmp/a\0b", 8), EINVAL},
      {(deep / "missing" / "s.sock").string(), ENOENT},
      {(deep / (std::string(120, 'n') + ".sock")).string(), ENAMETOOLONG},
      {(deep / "").string() + "/", EINVAL},
  };
  for (const auto& c : cases) {
    const SocketAddress address(c.path);
    EXPECT_FALSE(address) << c.path;
    EXPECT_EQ(address.error(), c.error) << c.path;
  }
}

}  // namespace
}  // namespace sk
