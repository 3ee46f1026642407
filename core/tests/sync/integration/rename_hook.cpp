#include "sync/integration/rename_hook.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace sk::sync::test {
namespace {

struct Armed {
  std::mutex mu;
  std::string path;  // empty: disarmed
  int left = 0;
  int ran = 0;
  std::function<void(int)> step;
};

Armed& hook_state() {
  static Armed a;
  return a;
}

int raw_renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, olddir, from, newdir, to, flags));
}

// Runs the armed step when `to` is the armed path (relative names are not watched).
void run_armed_step(int newdir, const char* to) {
  if (newdir != AT_FDCWD || to == nullptr) return;
  std::function<void(int)> step;
  int run = 0;
  {
    std::lock_guard lock(hook_state().mu);
    Armed& a = hook_state();
    if (a.path.empty() || a.left == 0 || a.path != to) return;
    --a.left;
    run = a.ran++;
    step = a.step;
  }
  step(run);
}

}  // namespace

BeforeRenameOnto::BeforeRenameOnto(std::filesystem::path path, int times,
                                   std::function<void(int)> step) {
  std::lock_guard lock(hook_state().mu);
  hook_state().path = path.string();
  hook_state().left = times;
  hook_state().ran = 0;
  hook_state().step = std::move(step);
}

BeforeRenameOnto::~BeforeRenameOnto() {
  std::lock_guard lock(hook_state().mu);
  hook_state().path.clear();
  hook_state().left = 0;
  hook_state().step = nullptr;
}

int BeforeRenameOnto::ran() const {
  std::lock_guard lock(hook_state().mu);
  return hook_state().ran;
}

int raw_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return raw_renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
}

}  // namespace sk::sync::test

extern "C" {

int rename(const char* from, const char* to) noexcept {
  sk::sync::test::run_armed_step(AT_FDCWD, to);
  return sk::sync::test::raw_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int olddir, const char* from, int newdir, const char* to) noexcept {
  sk::sync::test::run_armed_step(newdir, to);
  return sk::sync::test::raw_renameat2(olddir, from, newdir, to, 0);
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) noexcept {
  sk::sync::test::run_armed_step(newdir, to);
  return sk::sync::test::raw_renameat2(olddir, from, newdir, to, flags);
}

}  // extern "C"
