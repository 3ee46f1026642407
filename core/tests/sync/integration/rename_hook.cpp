/*
 * Puts the test binary's own rename and unlink calls in front of the C library's and lets armed
 * steps run just before the kernel is asked. Each wrapper turns its target into a path, looks for
 * a matching hook in a mutex-guarded map keyed by the address of the owning object, runs that
 * hook's step and then makes the system call. Constructors add the entry and destructors erase it,
 * so a hook lives exactly as long as its owner, which can be neither copied nor moved.
 */
#include "sync/integration/rename_hook.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace sk::sync::test {
namespace {

// One armed hook.
struct Armed {
  bool unlink = false;  // an unlink in the folder `path`, else a rename onto `path`
  std::string path;
  // Runs still to come; at 0 the entry stays in the map, so the count of runs can still be read,
  // but it matches nothing more.
  int left = 0;
  int ran = 0;
  std::function<void(int)> step;
};

// The armed hooks, by their owner.
struct Hooks {
  std::mutex mu;
  std::map<const void*, Armed> armed;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// The path a name relative to `dir` stands for; "" when it cannot tell.
std::string resolved(int dir, const char* name) {
  if (name == nullptr) return {};
  if (dir == AT_FDCWD || name[0] == '/') return name;
  char folder[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(link.c_str(), folder, sizeof folder);
  if (n <= 0) return {};
  return std::string(folder, static_cast<std::size_t>(n)) + "/" + name;
}

// Runs the step of the first hook of the kind armed on `path`.
void run_if_armed(bool unlink, const std::string& path) {
  std::function<void(int)> step;
  int run = 0;
  {
    std::lock_guard lock(hooks().mu);
    for (auto& [owner, a] : hooks().armed) {
      if (a.unlink != unlink || a.left == 0 || a.path != path) continue;
      // With times 2, the first match leaves 1 and runs step(0), the second leaves 0 and runs
      // step(1), and a third call passes straight through.
      --a.left;
      run = a.ran++;
      step = a.step;
      break;
    }
  }
  // Called on a copy and outside the lock, so the step may rename, unlink or arm hooks itself. A
  // plain rename onto the armed path would use up another run, which raw_rename avoids.
  if (step) step(run);
}

void arm(const void* owner, bool unlink, const std::filesystem::path& path, int times,
         std::function<void(int)> step) {
  std::lock_guard lock(hooks().mu);
  // Links in the path are resolved at arming, because /proc/self/fd names folders by their real
  // path; the weak form also accepts a target that does not exist yet.
  hooks().armed[owner] =
      Armed{unlink, std::filesystem::weakly_canonical(path).string(), times, 0, std::move(step)};
}

void disarm(const void* owner) {
  std::lock_guard lock(hooks().mu);
  hooks().armed.erase(owner);
}

int ran_of(const void* owner) {
  std::lock_guard lock(hooks().mu);
  const auto it = hooks().armed.find(owner);
  return it == hooks().armed.end() ? 0 : it->second.ran;
}

int raw_renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, olddir, from, newdir, to, flags));
}

// Runs the armed step when `to` is the armed path.
void run_armed_step(int newdir, const char* to) {
  run_if_armed(false, resolved(newdir, to));
}

// Runs the armed unlink step when the file `name` lies in the armed folder.
void run_unlink_step(int dir, const char* name, int flags) {
  // Removing a folder goes through unlinkat too, but only files count here.
  if ((flags & AT_REMOVEDIR) != 0) return;
  const std::string path = resolved(dir, name);
  // Only the direct parent is compared: /p/a.txt matches a hook on /p, while /p/sub/a.txt looks
  // for one on /p/sub.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  run_if_armed(true, path.substr(0, slash));
}

}  // namespace

BeforeRenameOnto::BeforeRenameOnto(std::filesystem::path path, int times,
                                   std::function<void(int)> step) {
  arm(this, false, path, times, std::move(step));
}

BeforeRenameOnto::~BeforeRenameOnto() {
  disarm(this);
}

int BeforeRenameOnto::ran() const {
  return ran_of(this);
}

BeforeUnlinkIn::BeforeUnlinkIn(std::filesystem::path folder, int times,
                               std::function<void(int)> step) {
  arm(this, true, folder, times, std::move(step));
}

BeforeUnlinkIn::~BeforeUnlinkIn() {
  disarm(this);
}

int BeforeUnlinkIn::ran() const {
  return ran_of(this);
}

int raw_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return raw_renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0);
}

}  // namespace sk::sync::test

extern "C" {

// The step runs inside a noexcept function, so an exception leaving it ends the process.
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

int unlink(const char* path) noexcept {
  sk::sync::test::run_unlink_step(AT_FDCWD, path, 0);
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int dir, const char* path, int flags) noexcept {
  sk::sync::test::run_unlink_step(dir, path, flags);
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}

}  // extern "C"
