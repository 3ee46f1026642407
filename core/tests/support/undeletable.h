#pragma once

// A folder whose entries cannot be made or removed: no write bit for an ordinary user, the
// immutable flag for root (who ignores the bits). Undone when the test ends.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace sk::test {

class Undeletable {
 public:
  explicit Undeletable(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::permissions(
        dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() == 0) immutable_ = set_flag(true);
  }
  ~Undeletable() {
    if (immutable_) set_flag(false);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  bool works() const { return ::geteuid() != 0 || immutable_; }

 private:
  bool set_flag(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::filesystem::path dir_;
  bool immutable_ = false;
};

}  // namespace sk::test
