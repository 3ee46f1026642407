/*
 * Checks what map_err makes of an Error: the FsError returned and the exact text written to
 * stderr. The helpers build server errors with a chosen status, code and message, and run one
 * mapping under capture. The tests then cover the status table, the log line of each error kind,
 * and the refusals the drive makes itself, which must pass through the same mapping as a server's.
 */
#include "webdav/fs/errors.h"
#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <utility>

namespace sk::webdav::fs {
namespace {

using dav::FsError;

// Sets only the code and message. It serves both to build errors and as the expected value in
// comparisons, so any other member must be at its default there.
ErrorDetail detail(std::string code, std::string message) {
  ErrorDetail d;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

Error refused(std::uint16_t status, std::string code = "some_code", std::string message = "текст") {
  return Error::server(detail(std::move(code), std::move(message)), status);
}

// The kind and the log lines of one mapping.
std::pair<FsError, std::string> mapped(Error error) {
  ::testing::internal::CaptureStderr();
  // GoogleTest allows one stderr capture at a time, so the capture begun above must be ended
  // before the next mapping starts.
  const FsError kind = map_err(std::move(error));
  return {kind, test::without_times(::testing::internal::GetCapturedStderr())};
}

// Several statuses share a kind: 409 and 412 both mean exists. Near neighbours do not: 410 is not
// treated like 404, nor 411 like 413. Status 0 falls to the general failure too.
TEST(MapErr, ServerStatusChoosesKind) {
  const std::pair<std::uint16_t, FsError> cases[] = {
      {401, FsError::forbidden},
      {403, FsError::forbidden},
      {404, FsError::not_found},
      {409, FsError::exists},
      {412, FsError::exists},
      {413, FsError::too_large},
      {507, FsError::insufficient_storage},
      {400, FsError::general_failure},
      {410, FsError::general_failure},
      {411, FsError::general_failure},
      {500, FsError::general_failure},
      {502, FsError::general_failure},
      {503, FsError::general_failure},
      {0, FsError::general_failure},
  };
  for (const auto& [status, kind] : cases) {
    EXPECT_EQ(mapped(refused(status)).first, kind) << status;
  }
}

// Each log is compared whole, so a second line, another level or a changed field fails the test.
TEST(MapErr, LogsEachFailureOnceByKind) {
  auto [server, server_log] = mapped(refused(409, "name_conflict", "Имя уже занято"));
  EXPECT_EQ(server, FsError::exists);
  EXPECT_EQ(
      server_log,
      " INFO sk_core::webdav::fs: сервер отказал: Имя уже занято code=name_conflict status=409\n");

  auto [network, network_log] = mapped(Error::network("соединение сброшено"));
  EXPECT_EQ(network, FsError::general_failure);
  EXPECT_EQ(network_log, " WARN sk_core::webdav::fs: сеть: соединение сброшено\n");

  // Signed out: refused quietly, never as 401 (that belongs to the drive's own sign-in).
  auto [signed_out, signed_out_log] = mapped(Error::not_signed_in("нет токенов"));
  EXPECT_EQ(signed_out, FsError::forbidden);
  EXPECT_EQ(signed_out_log, "");

  auto [io, io_log] = mapped(Error::io(std::make_error_code(std::errc::no_space_on_device)));
  // A full local disk stays a general failure; insufficient_storage is expected for a server's
  // 507.
  EXPECT_EQ(io, FsError::general_failure);
  // The system's own message is asked for at run time, because its wording differs between
  // platforms.
  EXPECT_EQ(io_log, " WARN sk_core::webdav::fs: ошибка файловой системы: ввод-вывод: " +
                        std::make_error_code(std::errc::no_space_on_device).message() + "\n");

  auto [contract, contract_log] = mapped(Error::contract("не JSON"));
  EXPECT_EQ(contract, FsError::general_failure);
  EXPECT_EQ(contract_log,
            " WARN sk_core::webdav::fs: ошибка файловой системы: ответ сервера не соответствует "
            "контракту: не JSON\n");
}

TEST(MapErr, DriveRefusalsAreServerShaped) {
  const Error read_only = read_only_error();
  EXPECT_EQ(read_only.kind(), ErrorKind::server);
  EXPECT_EQ(read_only.status(), 403);
  EXPECT_EQ(read_only.detail(), detail("read_only", "Папка поиска и версий — только для чтения"));
  // The error is passed as a copy, and its status 403 leads to forbidden just as in the table
  // above.
  auto [read_only_kind, read_only_log] = mapped(read_only);
  EXPECT_EQ(read_only_kind, FsError::forbidden);
  EXPECT_EQ(read_only_log,
            " INFO sk_core::webdav::fs: сервер отказал: Папка поиска и версий — только для чтения "
            "code=read_only "
            "status=403\n");

  const Error not_a_folder = not_a_folder_error();
  EXPECT_EQ(not_a_folder.status(), 400);
  EXPECT_EQ(not_a_folder.detail(), detail("not_a_folder", "Это файл, а не папка"));
  EXPECT_EQ(mapped(not_a_folder).first, FsError::general_failure);
}

}  // namespace
}  // namespace sk::webdav::fs
