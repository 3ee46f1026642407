// The self-check's local half, the checks of the held policy, the report's summaries and the
// whole run.

#include "diagnostics/doctor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "policy/version.h"
#include "sync/watcher.h"

namespace sk::doctor {

namespace {

// In bytes: 500 MiB, or 524288000. Exactly this much free space still passes disk_check.
constexpr std::uint64_t kLowSpace = 500ull << 20;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// A native path is any run of bytes, so ill-formed UTF-8 is replaced before the path enters a
// message.
std::string path_text(const std::filesystem::path& path) {
  return utf8::lossy(path.native());
}

std::optional<CheckResult> disk_check(const LocalCheckInputs& in) {
  if (!in.disk_path) return std::nullopt;
  const auto free = free_space(*in.disk_path);
  // Failing to read the figure is only a warning, as it says nothing about how much space there
  // is.
  if (!free) return check_result("disk", CheckStatus::warn, "Не удалось узнать свободное место");
  if (*free >= kLowSpace)
    return check_result("disk", CheckStatus::ok, fmt::format("Свободно {} ГБ", *free / kGiB));
  return check_result(
      "disk", CheckStatus::fail,
      fmt::format("На диске осталось {} МБ: освободите место, иначе файлы не скачаются",
                  *free / kMiB));
}

// The verdict compares bytes and only the message uses whole MiB, so a cache a few bytes over its
// limit can be reported with two equal numbers. Over the limit, the eviction result decides: none
// given is a warning, an error is a failure, success is reported as fixed.
std::optional<CheckResult> cache_check(const LocalCheckInputs& in) {
  if (!in.cache) return std::nullopt;
  const auto& c = *in.cache;
  const std::uint64_t usage = c.usage / kMiB, limit = c.limit / kMiB;
  if (c.limit >= c.usage)
    return check_result("cache", CheckStatus::ok, fmt::format("Кеш {} МБ из {} МБ", usage, limit));
  if (!c.eviction)
    return check_result("cache", CheckStatus::warn,
                        fmt::format("Кеш {} МБ превысил предел {} МБ", usage, limit));
  // The first dereference opens the optional, and the negation then tests the result inside it.
  if (!*c.eviction)
    return check_result("cache", CheckStatus::fail,
                        fmt::format("Кеш {} МБ превысил предел {} МБ, вытеснить не удалось: {}",
                                    usage, limit, c.eviction->error().human()));
  return check_result("cache", CheckStatus::fixed,
                      fmt::format("Кеш {} МБ превысил предел {} МБ и вытеснен", usage, limit),
                      "evict");
}

// mount_expected matters only when the drive is missing: it decides whether the absence is a
// failure or something not worth reporting. In file provider mode a given path is enough, while
// WebDAV mode goes on to the server, its probe and the mount table.
std::optional<CheckResult> mount_check(const LocalCheckInputs& in,
                                       const webdav::MountTools& tools) {
  switch (in.drive) {
    case DriveMode::not_given:
      return std::nullopt;
    case DriveMode::file_provider:
      if (in.file_provider_path)
        return check_result("mount", CheckStatus::ok,
                            fmt::format("Диск подключён: {}", *in.file_provider_path));
      if (!in.mount_expected) return std::nullopt;
      return check_result("mount", CheckStatus::fail,
                          "Диск не подключён: войдите заново или перезапустите приложение");
    case DriveMode::webdav:
      break;
  }
  if (!in.webdav_url) {
    if (!in.mount_expected) return std::nullopt;
    return check_result("mount", CheckStatus::fail, "Локальный WebDAV-сервер не запущен");
  }
  // The probe is judged before the mount table is asked, because a drive may still be listed as
  // mounted while the server behind it has stopped answering.
  switch (in.webdav_probe) {
    case DriveProbe::silent:
      return check_result("mount", CheckStatus::fail,
                          "Локальный WebDAV-сервер не отвечает: перезапустите службу");
    case DriveProbe::not_probed:
      return check_result("mount", CheckStatus::warn, "Локальный WebDAV-сервер не проверен");
    case DriveProbe::answered:
      break;
  }
  if (webdav::mount_point(*in.webdav_url, tools))
    return check_result("mount", CheckStatus::ok, "Диск смонтирован и отвечает");
  // The server answers but nothing is mounted from its URL, which is a failure only if a mount was
  // wanted.
  if (in.mount_expected)
    return check_result("mount", CheckStatus::fail,
                        "Диск не смонтирован: перемонтируйте в меню приложения");
  return check_result("mount", CheckStatus::ok, "Локальный диск отвечает, монтирование выключено");
}

// Creates and removes a probe file of a fresh name, both through the folder's descriptor. Others
// may write in a pair's folder: nothing they leave there (a link, a pipe) is opened, followed or
// waited for. A probe that cannot be removed stays and still counts.
bool writable(const std::filesystem::path& folder) {
  // O_DIRECTORY refuses anything but a folder. Holding the descriptor makes creation and removal
  // act on the same folder even if its path is renamed or replaced in between.
  const files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  // Eight random bytes give sixteen hex digits, so parallel checks of one folder do not meet on a
  // name.
  const std::string name =
      std::string(sync::kSelfCheckProbe) + crypto::hex(crypto::random_bytes(8));
  // O_EXCL makes the call fail if the name exists in any form, so success means this call created
  // the file.
  const files::Fd probe(::openat(dir.get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                 0600));
  if (!probe) return false;
  ::unlinkat(dir.get(), name.c_str(), 0);
  return true;
}

// The first problem found is the only one reported, so each pair yields one result. The order runs
// from failures that stop the pair from working to the warnings about a pause or an earlier error.
CheckResult pair_check(const PairCheck& pair) {
  const std::string id = "sync:" + pair.id;
  const std::string path = path_text(pair.local_path);
  // Nothing rebuilds or drops a damaged database: the report says what is, not what will be.
  if (!pair.db_ok)
    return check_result(id, CheckStatus::fail,
                        fmt::format("База синхронизации {} повреждена", path));
  struct stat info {};
  // stat follows links, so a link to a folder is accepted. Listing the folder needs read
  // permission and reaching its entries needs execute permission.
  if (::stat(pair.local_path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      ::access(pair.local_path.c_str(), R_OK | X_OK) != 0)
    return check_result(id, CheckStatus::fail,
                        fmt::format("Папка синхронизации {} недоступна", path));
  // Write access is tried by really creating a file, which also notices obstacles that permission
  // bits do not show, such as a full disk.
  if (!writable(pair.local_path))
    return check_result(id, CheckStatus::fail, fmt::format("Нет прав на запись в {}", path));
  if (pair.paused_reason)
    return check_result(id, CheckStatus::warn,
                        fmt::format("Синхронизация остановлена: {}", *pair.paused_reason));
  if (pair.last_error)
    return check_result(id, CheckStatus::warn,
                        fmt::format("Последняя ошибка: {}", *pair.last_error));
  return check_result(id, CheckStatus::ok, fmt::format("Папка {} синхронизируется", path));
}

// RFC 3339 only; the lenient forms of server records do not apply to this member.
std::optional<Timestamp> instant(const nlohmann::json& value) {
  // get_ref requires a string, so other types are turned away first. The caller treats them, like
  // unreadable text, as no confirmation at all.
  if (!value.is_string()) return std::nullopt;
  auto read = time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!read) return std::nullopt;
  return *read;
}

// Yields nothing unless the policy demands a second factor. After that a missing confirmation or a
// passed deadline is a warning, never a failure.
std::optional<CheckResult> mfa_check(const models::Policy& policy, Timestamp now) {
  if (!policy.mfa || !policy.mfa->is_object()) return std::nullopt;
  const auto& mfa = *policy.mfa;
  const auto required = mfa.find("required");
  // The comparison is with a JSON value, so only a literal true counts: 1 and "true" do not.
  if (required == mfa.end() || *required != true) return std::nullopt;
  const auto confirmed_at = mfa.find("confirmed_at");
  const auto confirmed =
      confirmed_at == mfa.end() ? std::optional<Timestamp>() : instant(*confirmed_at);
  if (!confirmed)
    return check_result(
        "mfa", CheckStatus::warn,
        "Организация требует второй фактор, с этого устройства он ещё не подтверждён");
  // A count past 2^63 - 1, a negative one or a fraction counts as none.
  std::uint64_t days = 0;
  if (const auto it = mfa.find("reverify_days"); it != mfa.end()) {
    // The unsigned case is tested first because is_number_integer is also true for unsigned
    // numbers, and reading a huge one as signed would change its value.
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) days = n;
    } else if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
      days = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  }
  // Zero means there is no period to repeat, so no deadline is worked out or shown.
  if (days == 0)
    return check_result("mfa", CheckStatus::ok,
                        fmt::format("Второй фактор подтверждён {}", time::format_day(*confirmed)));
  // A deadline past the calendar's end is as good as never.
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  Timestamp deadline = *confirmed;
  // Dividing the seconds that remain, instead of multiplying the days first, keeps the arithmetic
  // from overflowing. An ordinary period of 30 days passes the test and adds 2592000 seconds.
  if (days > static_cast<std::uint64_t>((kLastSecond - confirmed->seconds) / 86400))
    deadline = Timestamp{kLastSecond, 0};
  else
    deadline.seconds += static_cast<std::int64_t>(days) * 86400;
  // The comparison is strict, so a confirmation is still good at the very instant of its deadline.
  if (deadline < now)
    return check_result("mfa", CheckStatus::warn,
                        fmt::format("Срок подтверждения второго фактора истёк {}: сервер попросит "
                                    "войти заново",
                                    time::format_day(deadline)));
  return check_result("mfa", CheckStatus::ok,
                      fmt::format("Второй фактор подтверждён {}, повторить до {}",
                                  time::format_day(*confirmed), time::format_day(deadline)));
}

}  // namespace

CheckResult check_result(std::string id, CheckStatus status, std::string message,
                         std::optional<std::string> fixed_by) {
  return CheckResult{std::move(id), status, std::move(message), std::move(fixed_by)};
}

// A failure settles the answer at once, whereas a warning has to wait for the rest of the list in
// case a failure follows. Fixed checks count as ok, and so does an empty report. The
// disk_encryption entry is skipped: a report whose only failure is that one is still ok overall.
CheckStatus DoctorReport::overall() const {
  bool warned = false;
  for (const auto& c : checks) {
    if (c.id == "disk_encryption") continue;
    if (c.status == CheckStatus::fail) return CheckStatus::fail;
    warned = warned || c.status == CheckStatus::warn;
  }
  return warned ? CheckStatus::warn : CheckStatus::ok;
}

models::Diagnostics DoctorReport::to_diagnostics(platform::Platform platform) const {
  models::Diagnostics d = models::Diagnostics::of_this_device(std::string(version::kText), checks);
  // Set after of_this_device so that the caller's platform is the one reported.
  d.platform = platform;
  return d;
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  // c_str would end at an embedded zero byte, and the space of some other, shorter path would be
  // measured.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. It is widened
  // first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Checks that do not apply return nothing and leave no entry, so the length of the list varies
// while its order is fixed. The calls block on the file system, and pair_check writes a probe
// file, which is why run sends this to the blocking pool.
std::vector<CheckResult> run_local(const LocalCheckInputs& inputs,
                                   const webdav::MountTools& tools) {
  std::vector<CheckResult> out;
  if (auto c = disk_check(inputs)) out.push_back(std::move(*c));
  if (auto c = cache_check(inputs)) out.push_back(std::move(*c));
  if (auto c = mount_check(inputs, tools)) out.push_back(std::move(*c));
  for (const auto& pair : inputs.pairs) out.push_back(pair_check(pair));
  if (inputs.cursor_reset)
    out.push_back(check_result("cursor", CheckStatus::fixed,
                               "Курсор ленты изменений устарел, выполнена сверка обходом",
                               "reconcile"));
  return out;
}

// Both an explicit unknown and a probe that settles nothing end as a warning. The status never
// changes the overall verdict, since overall passes over this id.
CheckResult disk_encryption(const std::filesystem::path& tool) {
  switch (encryption::probe(tool)) {
    case encryption::DiskEncryption::on:
      return check_result("disk_encryption", CheckStatus::ok, "Диск зашифрован");
    case encryption::DiskEncryption::off:
      return check_result("disk_encryption", CheckStatus::fail,
                          "Диск не зашифрован: если организация требует шифрование, файлы не будут "
                          "выдаваться");
    case encryption::DiskEncryption::unknown:
      break;
  }
  return check_result("disk_encryption", CheckStatus::warn,
                      "Не удалось узнать, зашифрован ли диск");
}

// Judges only the policy and time it is given, without touching disk or network. run does not call
// it, so a caller that wants these results must add them to the report itself.
std::vector<CheckResult> policy_checks(const models::Policy& policy, platform::Platform platform,
                                       Timestamp now) {
  std::vector<CheckResult> out;
  const bool mobile = platform == platform::Platform::ios ||
                      platform == platform::Platform::android ||
                      platform == platform::Platform::zoreru;
  // Comparing with true keeps an unset requirement from producing an entry.
  if (mobile && policy.require_device_lock == true)
    out.push_back(check_result(
        "device_lock", CheckStatus::ok,
        "Организация требует блокировку: приложение спрашивает код или биометрию при открытии"));
  if (auto c = mfa_check(policy, now)) out.push_back(std::move(*c));
  return out;
}

// Runs the three stages one after another, so the report lists the server's checks first, then the
// local ones, then disk encryption. A failed check is an entry in the report and does not stop the
// later stages.
Task<DoctorReport> run(std::shared_ptr<client::ApiClient> client, std::optional<std::string> tenant,
                       LocalCheckInputs inputs, Tools tools) {
  const auto blocking = client->executors().blocking;
  auto checking = check_server(client, std::move(tenant));
  DoctorReport report = co_await std::move(checking);

  // The job owns its inputs and a copy of the mount tools because it runs on another executor. The
  // inputs are moved out here and must not be read afterwards.
  auto local = run_blocking<std::vector<CheckResult>>(
      blocking,
      [inputs = std::move(inputs), mount = tools.mount] { return run_local(inputs, mount); });
  for (auto& c : co_await std::move(local)) report.checks.push_back(std::move(c));

  // The probe blocks as well, so it gets its own job on the pool with its own copy of the tool
  // path.
  auto probing = run_blocking<CheckResult>(
      blocking, [tool = tools.encryption_tool] { return disk_encryption(tool); });
  report.checks.push_back(co_await std::move(probing));
  co_return report;
}

}  // namespace sk::doctor
