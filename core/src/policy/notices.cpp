/*
 * Builds the list of policy notices that hold at a given moment, in a fixed order: the app
 * version, disk encryption, access limits, work hours and the device's expiry. The policy is
 * fetched once and handed to helpers, of which those for access and expiry may return nothing.
 * Whether files are blocked is also asked once, since it both raises the encryption notice and
 * holds back the read-only one. Without a policy the list is empty and no further check runs.
 */
#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "models/policy.h"
#include "policy/state.h"

namespace sk::policy {

namespace {

constexpr std::string_view kBlock = "block";
constexpr std::string_view kWarn = "warn";
constexpr std::string_view kInfo = "info";

constexpr std::string_view kDiskEncryption =
    "Организация требует шифрование диска, а на этом устройстве оно не включено. Файлы не "
    "скачиваются и не хранятся на устройстве. Включите {} или обратитесь к администратору.";
constexpr std::string_view kDiskEncryptionName =
    "FileVault (Системные настройки, Конфиденциальность и безопасность)";
// The placeholder takes the reasons together with their leading colon, or nothing, so the sentence
// reads well either way.
constexpr std::string_view kAccessDenied = "Доступ с этого устройства закрыт{}";
constexpr std::string_view kAccessStepUp =
    "Подтвердите устройство в браузере, чтобы продолжить работу{}";
constexpr std::string_view kAccessReadOnly =
    "Можно только просматривать файлы, изменения не отправляются{}";
constexpr std::string_view kReadOnlyMode =
    "Режим «только просмотр»: изменения с этого устройства не отправляются";
// The placeholders are, in order, the days, start, end, time zone and the rule outside the hours.
// The zone brings its own space and brackets, which is why none stand here.
constexpr std::string_view kWorkHours = "Приложение работает {} с {} до {}{}; {}";
constexpr std::string_view kEveryDay = "каждый день";
constexpr std::string_view kWeekdays = "по будням";
constexpr std::string_view kWeekend = "по выходным";
// Monday is at index 0, so day number d is found at d - 1.
constexpr std::array<std::string_view, 7> kDayNames = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};
constexpr std::string_view kOutsideReadOnly = "вне этих часов — только просмотр";
constexpr std::string_view kOutsideClosed = "вне этих часов доступ закрыт";
constexpr std::string_view kDeviceExpires =
    "Подключение этого устройства истекает {}: после этого нужно будет войти заново";

// Three days, 259200 seconds.
constexpr std::int64_t kExpiryWarningSeconds = 3 * 24 * 3600;

// 1 is Monday, 7 Sunday; other numbers are left out.
std::string days_text(std::vector<std::uint8_t> days) {
  // unique drops only neighbouring repeats, so the sort must come first. After both steps {5, 1,
  // 3, 2, 4, 1} is {1, 2, 3, 4, 5} and matches the weekdays, whatever order the days came in.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  const auto is = [&](std::initializer_list<std::uint8_t> set) {
    return std::equal(days.begin(), days.end(), set.begin(), set.end());
  };
  // An empty list means no limit on days, the same as all seven.
  if (days.empty() || is({1, 2, 3, 4, 5, 6, 7})) return std::string(kEveryDay);
  if (is({1, 2, 3, 4, 5})) return std::string(kWeekdays);
  if (is({6, 7})) return std::string(kWeekend);
  std::string out;
  for (auto d : days) {
    // Keeps the lookup below within the array: {1, 3, 9} gives "пн, ср".
    if (d < 1 || d > 7) continue;
    if (!out.empty()) out += ", ";
    out += kDayNames[d - 1];
  }
  return out;
}

std::optional<PolicyNotice> access_notice(const models::Policy& p, std::string_view sync_mode,
                                          bool files_blocked) {
  // A restriction ends in one of the returns below and so replaces the read-only notice. "deny"
  // blocks, "step_up" warns and asks for confirmation, and a missing or other mode falls through
  // to the view-only text.
  if (const auto& ca = p.conditional_access; ca && ca->restricted) {
    std::string reasons;
    if (!ca->reasons.empty()) reasons = fmt::format(": {}", fmt::join(ca->reasons, "; "));
    const std::string_view mode = ca->mode ? std::string_view(*ca->mode) : std::string_view{};
    if (mode == "deny")
      return PolicyNotice{
          fmt::format(kAccessDenied, reasons), {}, "conditional_access", kBlock, {}};
    if (mode == "step_up") {
      PolicyNotice n{fmt::format(kAccessStepUp, reasons), {}, "conditional_access", kWarn, {}};
      // The action is set only together with a usable link; when the address is missing or not a
      // string, the notice goes out as plain text.
      if (p.mfa && p.mfa->is_object()) {
        const auto url = p.mfa->find("step_up_url");
        if (url != p.mfa->end() && url->is_string()) {
          n.url = url->get<std::string>();
          n.action = "open_url";
        }
      }
      return n;
    }
    return PolicyNotice{fmt::format(kAccessReadOnly, reasons), {}, "conditional_access", kWarn, {}};
  }
  // Held back while files are blocked, since the encryption notice already says that nothing is
  // downloaded.
  if (sync_mode == "download_only" && !files_blocked)
    return PolicyNotice{std::string(kReadOnlyMode), {}, "read_only", kWarn, {}};
  return std::nullopt;
}

PolicyNotice work_hours_notice(const models::WorkHours& wh) {
  const std::string zone = wh.timezone ? fmt::format(" ({})", *wh.timezone) : std::string();
  // A missing or unknown value is announced as closed access, the stricter of the two.
  const std::string_view outside =
      wh.outside && *wh.outside == "read_only" ? kOutsideReadOnly : kOutsideClosed;
  return PolicyNotice{fmt::format(kWorkHours, days_text(wh.days), wh.start, wh.end, zone, outside),
                      {},
                      "work_hours",
                      kInfo,
                      {}};
}

std::optional<PolicyNotice> expiry_notice(std::string_view text, Timestamp now) {
  // Only the strict form with "T" (or "t") between date and time; the space that the common
  // reader also takes does not count here.
  if (text.size() > 10 && text[10] == ' ') return std::nullopt;
  const auto expires = time::parse_rfc3339(text);
  if (!expires) return std::nullopt;
  // Also when the instant has already passed.
  if (now.seconds <= std::numeric_limits<std::int64_t>::max() - kExpiryWarningSeconds &&
      *expires > Timestamp{now.seconds + kExpiryWarningSeconds, now.nanos})
    return std::nullopt;
  const auto seconds = static_cast<std::time_t>(expires->seconds);
  // localtime_r fills this local buffer, whereas localtime would share one between threads. The
  // time shown is in the device's own zone.
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return std::nullopt;
  char when[64];
  // Zero means the text did not fit, and the buffer's contents are then unspecified, so no notice
  // is made from it.
  if (std::strftime(when, sizeof when, "%d.%m.%Y %H:%M", &local) == 0) return std::nullopt;
  return PolicyNotice{fmt::format(kDeviceExpires, when), {}, "device_expires", kWarn, {}};
}

}  // namespace

std::vector<PolicyNotice> PolicyState::notices(Timestamp now) const {
  const auto p = get();
  if (!p) return {};
  std::vector<PolicyNotice> out;
  if (auto message = app_too_old())
    out.push_back({std::move(*message), {}, "app_version", kBlock, "update_app"});
  const bool blocked = files_blocked();
  if (blocked)
    out.push_back(
        {fmt::format(kDiskEncryption, kDiskEncryptionName), {}, "disk_encryption", kBlock, {}});
  if (auto n = access_notice(*p, sync_mode(), blocked)) out.push_back(std::move(*n));
  if (p->work_hours) out.push_back(work_hours_notice(*p->work_hours));
  if (p->device_expires_at) {
    if (auto n = expiry_notice(*p->device_expires_at, now)) out.push_back(std::move(*n));
  }
  return out;
}

}  // namespace sk::policy
