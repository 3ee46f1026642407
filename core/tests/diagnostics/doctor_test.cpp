/*
 * Exercises the checks that need no server: cache, disk, cursor, synced folders, drive mount, disk
 * encryption, and what a policy asks of the device. Most tests fill a LocalCheckInputs, pass it to
 * run_local and compare the outcome as text lines of id, status, message and, if there is one, a
 * fix after a slash. An input left unset adds no line, so each test sees only the checks it set
 * up. Folders and tools are real files in temporary directories, and the policy checks get the
 * current time as an argument. The last test covers how a report sums up its lines.
 */
#include "diagnostics/doctor.h"
#include "diagnostics/support/check_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/support/other_user.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/mount_tools.h"
#include "support/temp_dir.h"
#include "support/undeletable.h"

namespace sk::doctor {
namespace {

namespace fs = std::filesystem;

using test::line;
using test::lines;

TEST(LocalChecks, CacheSaysFixedOnlyForAnEvictionThatWasMade) {
  // Sizes are shown in whole units of 2^20 bytes, rounded down: a limit of 5 * MiB - 1 reads as 4
  // МБ.
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    CacheFigures figures;
    std::string check;
  };
  // Figures are the size, the limit and the outcome of an eviction. A cache exactly at its limit
  // is ok. Above it the outcome decides: none tried is a warning, a successful one is fixed, and a
  // failed one is a failure that carries the error's text.
  const std::vector<Case> cases{
      {{5 * MiB, 5 * MiB, std::nullopt}, "cache ok Кеш 5 МБ из 5 МБ"},
      {{0, 2048 * MiB, std::nullopt}, "cache ok Кеш 0 МБ из 2048 МБ"},
      {{5 * MiB, 5 * MiB - 1, Ok{}}, "cache fixed Кеш 5 МБ превысил предел 4 МБ и вытеснен /evict"},
      {{5 * MiB, 5 * MiB - 1, std::nullopt}, "cache warn Кеш 5 МБ превысил предел 4 МБ"},
      {{9 * MiB, 1 * MiB, unexpected(Error::message("диск занят"))},
       "cache fail Кеш 9 МБ превысил предел 1 МБ, вытеснить не удалось: диск занят"},
  };
  for (const auto& c : cases) {
    LocalCheckInputs in;
    in.cache = c.figures;
    EXPECT_EQ(lines(run_local(in)), std::vector<std::string>{c.check});
  }
  // With nothing given there is nothing to report, not a row of warnings.
  EXPECT_TRUE(run_local(LocalCheckInputs{}).empty());
}

TEST(LocalChecks, DiskAndCursor) {
  sk::test::TempDir dir("sk-doctor");
  LocalCheckInputs in;
  in.disk_path = dir.path();
  in.cursor_reset = true;
  const auto checks = run_local(in);
  ASSERT_EQ(checks.size(), 2u);
  // How full the machine's disk is cannot be known beforehand, so the expected line is worked out
  // from the same function the check is measured against.
  const auto free = free_space(dir.path());
  ASSERT_TRUE(free);
  EXPECT_EQ(line(checks[0]),
            *free >= (500u << 20)
                ? fmt::format("disk ok Свободно {} ГБ", *free >> 30)
                : fmt::format("disk fail На диске осталось {} МБ: освободите место, иначе файлы "
                              "не скачаются",
                              *free >> 20));
  EXPECT_EQ(line(checks[1]),
            "cursor fixed Курсор ленты изменений устарел, выполнена сверка обходом /reconcile");

  in = {};
  in.disk_path = dir / "missing";
  EXPECT_EQ(lines(run_local(in)),
            std::vector<std::string>{"disk warn Не удалось узнать свободное место"});
  // The explicit length keeps the zero byte inside the string. A system call would stop at it and
  // answer for the path "a", so such a path has to be refused.
  EXPECT_FALSE(free_space(std::string("a\0b", 3)));
}

TEST(LocalChecks, PairsInOrderEachWithItsFirstProblem) {
  sk::test::TempDir dir("sk-doctor");
  for (const char* name : {"ok", "paused", "failed", "locked"}) fs::create_directory(dir / name);
  sk::test::write_file(dir / "file", "x");
  // Where locking has no effect, p4 would be writable and its line wrong, so the test is skipped.
  sk::test::Undeletable locked(dir / "locked");
  if (!locked.works()) GTEST_SKIP() << "no way to lock a folder here";

  LocalCheckInputs in;
  // Each pair has an id, a folder, a reason for a pause, a last error and whether its database is
  // sound. Several have two problems at once to fix the order: a damaged database comes before a
  // missing folder (p1), a folder that cannot be written to before a pause (p4), and a pause
  // before the last error (p5). A plain file in place of the folder counts as unavailable (p3).
  in.pairs = {
      {"p1", dir / "missing", std::nullopt, std::nullopt, false},
      {"p2", dir / "missing", std::nullopt, std::nullopt, true},
      {"p3", dir / "file", std::nullopt, std::nullopt, true},
      {"p4", dir / "locked", "ручная пауза", std::nullopt, true},
      {"p5", dir / "paused", "ручная пауза", "сеть", true},
      {"p6", dir / "failed", std::nullopt, "сеть: нет ответа", true},
      {"p7", dir / "ok", std::nullopt, std::nullopt, true},
  };
  const std::string d = dir.path().string();
  EXPECT_EQ(lines(run_local(in)),
            (std::vector<std::string>{
                fmt::format("sync:p1 fail База синхронизации {}/missing повреждена", d),
                fmt::format("sync:p2 fail Папка синхронизации {}/missing недоступна", d),
                fmt::format("sync:p3 fail Папка синхронизации {}/file недоступна", d),
                fmt::format("sync:p4 fail Нет прав на запись в {}/locked", d),
                "sync:p5 warn Синхронизация остановлена: ручная пауза",
                "sync:p6 warn Последняя ошибка: сеть: нет ответа",
                fmt::format("sync:p7 ok Папка {}/ok синхронизируется", d),
            }));
  // The probe file goes again.
  EXPECT_TRUE(fs::is_empty(dir / "ok"));
}

// Another user who may write in a pair's folder leaves a link (to a file of the owner's) and a
// pipe where the write probe used to be made: the check follows neither, waits for neither, and
// the owner's file stays as it was.
TEST(LocalChecks, TheWriteProbeOpensNothingAnotherUserLeftInThePairFolder) {
  sk::test::TempDir dir("sk-doctor");
  const fs::path victim = dir / "victim.txt";
  sk::test::write_file(victim, "the owner's own text");
  const fs::path linked = dir / "linked", piped = dir / "piped";
  for (const auto& folder : {linked, piped}) {
    fs::create_directory(folder);
    // Everyone may write here, which the other user needs in order to leave something behind.
    fs::permissions(folder, fs::perms::all);
  }
  // The folders are opened before the change of user. Creating entries relative to a descriptor
  // needs rights on that folder only, not on the directories above it.
  const auto linked_fd = service::test::open_folder(linked);
  const auto piped_fd = service::test::open_folder(piped);
  ASSERT_TRUE(service::test::as_other_user({linked, piped}, [&] {
    // Opening the link for writing would reach the victim's text; opening the pipe for writing
    // would block until somebody reads from it.
    return ::symlinkat(victim.c_str(), linked_fd.get(), ".skerry-write-test") == 0 &&
           ::mkfifoat(piped_fd.get(), ".skerry-write-test", 0666) == 0;
  }));

  LocalCheckInputs in;
  in.pairs = {{"p1", linked, std::nullopt, std::nullopt, true},
              {"p2", piped, std::nullopt, std::nullopt, true}};
  // The check runs in its own thread because a blocked open never returns by itself. Waiting for
  // the future with a limit turns a hang into a failed test.
  std::promise<std::vector<std::string>> checked;
  auto answer = checked.get_future();
  std::thread checking([&] { checked.set_value(lines(run_local(in))); });
  const bool answered = answer.wait_for(sk::test::kHangLimit) == std::future_status::ready;
  if (!answered) {
    // A reader lets the blocked writer go, so that the thread can end.
    const int reader = ::open((piped / ".skerry-write-test").c_str(), O_RDONLY | O_NONBLOCK);
    checking.join();
    ::close(reader);
  }
  // The thread is joined on both paths before the ASSERT below can return; destroying a joinable
  // std::thread would end the whole test program.
  if (answered) checking.join();
  EXPECT_EQ(sk::test::read_file(victim), "the owner's own text");
  ASSERT_TRUE(answered) << "the check waits on the pipe";
  EXPECT_EQ(answer.get(),
            (std::vector<std::string>{
                fmt::format("sync:p1 ok Папка {} синхронизируется", linked.string()),
                fmt::format("sync:p2 ok Папка {} синхронизируется", piped.string())}));
  // What the other user left is theirs and stays; the probes went.
  for (const auto& folder : {linked, piped}) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    // Comparing the full list also shows that no probe file under another name was left in the
    // folder.
    EXPECT_EQ(names, std::vector<std::string>{".skerry-write-test"}) << folder;
  }
  EXPECT_TRUE(fs::is_symlink(linked / ".skerry-write-test"));
}

TEST(LocalChecks, DriveByModeProbeAndMountTable) {
  sk::test::FakeMountTools tools;
  const std::string url = "http://127.0.0.1:4711/Skerry/";
  // Runs the drive check alone, with the mount table coming from the fake tools. The table is a
  // state of the test: until it is set below, nothing counts as mounted.
  const auto drive = [&](DriveMode mode, std::optional<std::string> webdav, DriveProbe probe,
                         bool expected, std::optional<std::string> fp) {
    LocalCheckInputs in;
    in.drive = mode;
    in.webdav_url = std::move(webdav);
    in.webdav_probe = probe;
    in.mount_expected = expected;
    in.file_provider_path = std::move(fp);
    return lines(run_local(in, tools.paths));
  };
  using V = std::vector<std::string>;
  const auto W = DriveMode::webdav;
  const auto F = DriveMode::file_provider;
  // Without a mode the other drive inputs are ignored, even when all of them are given.
  EXPECT_EQ(drive(DriveMode::not_given, url, DriveProbe::answered, true, "/x"), V{});
  // A server that does not run is a failure only if a mount is expected; otherwise there is no
  // line at all.
  EXPECT_EQ(drive(W, std::nullopt, DriveProbe::not_probed, true, std::nullopt),
            V{"mount fail Локальный WebDAV-сервер не запущен"});
  EXPECT_EQ(drive(W, std::nullopt, DriveProbe::not_probed, false, std::nullopt), V{});
  // A server that should answer and is silent fails even with mounting switched off.
  EXPECT_EQ(drive(W, url, DriveProbe::silent, false, std::nullopt),
            V{"mount fail Локальный WebDAV-сервер не отвечает: перезапустите службу"});
  EXPECT_EQ(drive(W, url, DriveProbe::not_probed, true, std::nullopt),
            V{"mount warn Локальный WebDAV-сервер не проверен"});
  // The probe was answered but the URL is not in the table yet, so the drive is not mounted. The
  // same inputs pass once the table has its entry, which is why that entry is set only afterwards.
  EXPECT_EQ(drive(W, url, DriveProbe::answered, true, std::nullopt),
            V{"mount fail Диск не смонтирован: перемонтируйте в меню приложения"});
  EXPECT_EQ(drive(W, url, DriveProbe::answered, false, std::nullopt),
            V{"mount ok Локальный диск отвечает, монтирование выключено"});
  tools.set("table", url + " on /Users/u/Skerry (webdav, nodev, noexec, nosuid, mounted by u)\n");
  EXPECT_EQ(drive(W, url, DriveProbe::answered, true, std::nullopt),
            V{"mount ok Диск смонтирован и отвечает"});
  // In this mode the path decides alone: with a path the drive is connected, whether it is
  // expected or not.
  EXPECT_EQ(drive(F, std::nullopt, DriveProbe::not_probed, false, "/Users/u/Skerry"),
            V{"mount ok Диск подключён: /Users/u/Skerry"});
  EXPECT_EQ(drive(F, std::nullopt, DriveProbe::not_probed, true, std::nullopt),
            V{"mount fail Диск не подключён: войдите заново или перезапустите приложение"});
  EXPECT_EQ(drive(F, std::nullopt, DriveProbe::not_probed, false, std::nullopt), V{});
}

TEST(DiskEncryption, ByTheToolsWordUnknownOtherwise) {
  sk::test::TempDir dir("sk-fde");
  // Writes a shell script in place of the system's tool and makes it executable; each call
  // replaces the last one.
  const auto tool = [&](const std::string& body) {
    const fs::path path = dir / "fdesetup";
    sk::test::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  // The argument is exactly "isactive"; the exit status is not looked at.
  EXPECT_EQ(line(disk_encryption(tool("[ \"$*\" = isactive ] && echo ' true '\n"))),
            "disk_encryption ok Диск зашифрован");
  EXPECT_EQ(line(disk_encryption(tool("echo false; exit 3\n"))),
            "disk_encryption fail Диск не зашифрован: если организация требует шифрование, "
            "файлы не будут выдаваться");
  const std::string unknown = "disk_encryption warn Не удалось узнать, зашифрован ли диск";
  // The word has to match in lower case. Anything else, like a tool that cannot be started, is a
  // warning and never a claim about the disk.
  EXPECT_EQ(line(disk_encryption(tool("echo TRUE\n"))), unknown);
  EXPECT_EQ(line(disk_encryption(dir / "none")), unknown);
  // This system has no such tool: the stand-in cannot tell.
  if (!fs::exists(encryption::kProbeTool)) {
    EXPECT_EQ(line(disk_encryption(std::string(encryption::kProbeTool))), unknown);
  }
}

TEST(PolicyChecks, DeviceLockOnMobileAndTheSecondFactor) {
  // A fixed now, so that the deadlines below fall on known days.
  const Timestamp now = *Timestamp::from_civil(2025, 3, 10, 12, 0, 0);
  const auto checks = [&](nlohmann::json mfa, platform::Platform p = platform::Platform::macos,
                          std::optional<bool> lock = std::nullopt) {
    models::Policy policy;
    // A null argument leaves the policy without any mfa entry, which is different from an entry
    // that holds null.
    if (!mfa.is_null()) policy.mfa = std::move(mfa);
    policy.require_device_lock = lock;
    return lines(policy_checks(policy, p, now));
  };
  using V = std::vector<std::string>;
  using J = nlohmann::json;
  const std::string lock_text =
      "device_lock ok Организация требует блокировку: приложение спрашивает код или биометрию при "
      "открытии";
  // The lock line needs both a platform that the check counts as mobile and a demand that is true;
  // a false demand or macOS gives no line.
  EXPECT_EQ(checks(nullptr, platform::Platform::ios, true), V{lock_text});
  EXPECT_EQ(checks(nullptr, platform::Platform::zoreru, true), V{lock_text});
  EXPECT_EQ(checks(nullptr, platform::Platform::android, false), V{});
  EXPECT_EQ(checks(nullptr, platform::Platform::macos, true), V{});

  const std::string missing =
      "mfa warn Организация требует второй фактор, с этого устройства он ещё не подтверждён";
  // A required factor whose confirmation is absent, is not a date or is not even text counts as
  // not confirmed.
  EXPECT_EQ(checks(J{{"required", true}}), V{missing});
  EXPECT_EQ(checks(J{{"required", true}, {"confirmed_at", "вчера"}}), V{missing});
  EXPECT_EQ(checks(J{{"required", true}, {"confirmed_at", 5}}), V{missing});
  // Only the boolean true makes the factor required. Text that says "true", or an mfa value that
  // is no object, is read as no demand.
  EXPECT_EQ(checks(J{{"required", "true"}}), V{});
  EXPECT_EQ(checks(J::array({true})), V{});
  // 1 March + 9 days is the 10th at 10:00, before now; + 10 days is after it.
  const J confirmed{{"required", true}, {"confirmed_at", "2025-03-01T10:00:00Z"}};
  auto with = [&](J days) {
    J m = confirmed;
    m["reverify_days"] = std::move(days);
    return checks(m);
  };
  EXPECT_EQ(with(9), V{"mfa warn Срок подтверждения второго фактора истёк 10.03.2025: сервер "
                       "попросит войти заново"});
  EXPECT_EQ(with(10), V{"mfa ok Второй фактор подтверждён 01.03.2025, повторить до 11.03.2025"});
  // Only a positive whole number that fits a signed 64-bit integer sets a deadline. Zero, a
  // negative, a fraction, text and 2^63 are passed over: the confirmation then stands without an
  // end.
  for (const J& none : {J(0), J(-3), J(1.5), J("7"), J(std::uint64_t{1} << 63)})
    EXPECT_EQ(with(none), V{"mfa ok Второй фактор подтверждён 01.03.2025"}) << none;
  EXPECT_EQ(checks(confirmed), V{"mfa ok Второй фактор подтверждён 01.03.2025"});
  // Far past the calendar's end the run still ends.
  EXPECT_EQ(with((std::uint64_t{1} << 63) - 1),
            V{"mfa ok Второй фактор подтверждён 01.03.2025, повторить до 31.12.9999"});
  // A deadline equal to now is not past.
  J exact = {
      {"required", true}, {"confirmed_at", "2025-03-09T12:00:00+00:00"}, {"reverify_days", 1}};
  EXPECT_EQ(checks(exact),
            V{"mfa ok Второй фактор подтверждён 09.03.2025, повторить до 10.03.2025"});
}

TEST(Report, OverallSkipsDiskEncryptionAndCountsFixedAsOk) {
  // Builds a report from ids and statuses alone and returns the word for its result, which reads
  // better in a failure than a number.
  const auto overall = [](std::vector<std::pair<std::string, CheckStatus>> checks) {
    DoctorReport r;
    for (auto& [id, s] : checks) r.checks.push_back({id, s, std::nullopt, std::nullopt});
    return json::word_of(r.overall());
  };
  using S = CheckStatus;
  EXPECT_EQ(overall({}), "ok");
  // The failed encryption check does not count, since not every organisation asks for encryption,
  // and fixed weighs the same as ok.
  EXPECT_EQ(overall({{"network", S::ok}, {"cache", S::fixed}, {"disk_encryption", S::fail}}), "ok");
  EXPECT_EQ(overall({{"network", S::ok}, {"disk_encryption", S::warn}}), "ok");
  EXPECT_EQ(overall({{"clock", S::warn}, {"cache", S::fixed}}), "warn");
  // The worst status wins wherever it stands; the warning after the failure does not lower it.
  EXPECT_EQ(overall({{"clock", S::warn}, {"token", S::fail}, {"x", S::warn}}), "fail");

  DoctorReport r;
  r.checks = {{"token", S::fixed, "Токен истекал и обновлён; вход: Иван", "refresh"}};
  // The checks are copied over unchanged beside the version and the system. The queue and the end
  // of the log are not part of a report and stay empty.
  const auto d = r.to_diagnostics(platform::Platform::linux);
  EXPECT_EQ(d.app_version, "0.1.95");
  EXPECT_EQ(d.platform, platform::Platform::linux);
  EXPECT_EQ(d.os_version, platform::os_version());
  EXPECT_EQ(d.checks, r.checks);
  EXPECT_FALSE(d.queue);
  EXPECT_FALSE(d.log_tail);
}

}  // namespace
}  // namespace sk::doctor
