/*
 * Checks three things derived from a sync action: a rank that orders the kinds, a text with the
 * kind and its quoted paths, and a Russian sentence for a person when the action failed. Each test
 * runs a table of rows through one function; the failure sentence also takes the error, which
 * supplies the closing reason. A new action kind needs its own rows, as nothing here walks the
 * enum.
 */
#include "sync/types.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace sk::sync {
namespace {

// Only the two move kinds pass a second path; for the others it stays empty and does not appear in
// the text.
SyncAction sync_action(ActionKind kind, std::string path, std::string to = {}) {
  return {kind, std::move(path), std::move(to)};
}

TEST(SyncAction, RankOrdersCreationsMovesConflictsTransfersDeletionsForgets) {
  struct Case {
    ActionKind kind;
    int rank;
  };
  // Kinds of one group share a rank, so rank alone leaves their order open: download and upload
  // both give 3.
  const Case cases[] = {
      {ActionKind::mkdir_local, 0},     {ActionKind::mkdir_remote, 0},
      {ActionKind::move_local, 1},      {ActionKind::move_remote, 1},
      {ActionKind::conflict, 2},        {ActionKind::download, 3},
      {ActionKind::upload, 3},          {ActionKind::upload_new_version, 3},
      {ActionKind::accept_snapshot, 3}, {ActionKind::delete_local, 4},
      {ActionKind::delete_remote, 4},   {ActionKind::forget, 5},
  };
  // The kind's number is printed because a shared rank would not tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(rank(c.kind), c.rank) << static_cast<int>(c.kind);
}

TEST(SyncAction, TextNamesTheKindAndQuotesPathsWithEscapes) {
  struct Case {
    SyncAction action;
    std::string text;
  };
  // Printable text, Cyrillic included, stays as it is. In the say row the input holds a real
  // backslash followed by n, so the backslash is doubled, unlike the row with a true newline. The
  // NUL row passes its length of 3, or the string would end after a. The bytes c2 85 are one valid
  // control character and are written by code point, while the invalid byte ff is written as a
  // byte.
  const Case cases[] = {
      {sync_action(ActionKind::mkdir_local, "a"), R"(MkdirLocal("a"))"},
      {sync_action(ActionKind::mkdir_remote, "a/b"), R"(MkdirRemote("a/b"))"},
      {sync_action(ActionKind::download, "Отчёт.docx"), R"(Download("Отчёт.docx"))"},
      {sync_action(ActionKind::upload, "x"), R"(Upload("x"))"},
      {sync_action(ActionKind::upload_new_version, "x"), R"(UploadNewVersion("x"))"},
      {sync_action(ActionKind::delete_local, "x"), R"(DeleteLocal("x"))"},
      {sync_action(ActionKind::delete_remote, "x"), R"(DeleteRemote("x"))"},
      {sync_action(ActionKind::conflict, "x"), R"(Conflict("x"))"},
      {sync_action(ActionKind::accept_snapshot, "x"), R"(AcceptSnapshot("x"))"},
      {sync_action(ActionKind::forget, "x"), R"(Forget("x"))"},
      {sync_action(ActionKind::move_local, "a/old.txt", "b/new.txt"),
       R"(MoveLocal { from: "a/old.txt", to: "b/new.txt" })"},
      {sync_action(ActionKind::move_remote, "a", "b"), R"(MoveRemote { from: "a", to: "b" })"},
      {sync_action(ActionKind::upload, R"(say "hi"\now)"), R"(Upload("say \"hi\"\\now"))"},
      {sync_action(ActionKind::upload, "a\nb\tc\rd"), R"(Upload("a\nb\tc\rd"))"},
      {sync_action(ActionKind::upload, std::string("a\0b", 3)), R"(Upload("a\0b"))"},
      {sync_action(ActionKind::upload, "\x1b[1m\x7f"), R"(Upload("\u{1b}[1m\u{7f}"))"},
      {sync_action(ActionKind::upload, "\xc2\x85"), R"(Upload("\u{85}"))"},
      {sync_action(ActionKind::upload, "bad\xff"), R"(Upload("bad\xff"))"},
      {sync_action(ActionKind::move_remote, "\"", "\\"), R"(MoveRemote { from: "\"", to: "\\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.action), c.text);
}

// What a person reads of a failed action: the item, what failed, and why in Russian; the library
// detail of system and network errors is left out.
TEST(SyncAction, FailureLineNamesTheItemAndSaysWhyInWords) {
  ErrorDetail refused;
  refused.code = "name_conflict";
  refused.message = "Имя уже занято";
  // The third field selects the timeout wording and the fourth the failed connection; the
  // Error::network rows get the general wording of a broken link.
  TransportFailure timeout{"Timeout was reached", {"Operation timed out after 60000 ms"}, true};
  TransportFailure refused_connect{"Couldn't connect to server", {}, false, true};
  struct Case {
    SyncAction action;
    Error error;
    std::string line;
  };
  // Several errno values have their own words, while EXDEV gets only the general read or write
  // failure. Texts given to io_error, Error::message or the server's detail end the line
  // unchanged, without the server's code or the 409. A move is listed under its source path, with
  // the target inside the sentence.
  const Case cases[] = {
      {sync_action(ActionKind::upload, "b.txt"), Error::from_transport(timeout),
       "b.txt: не удалось отправить на сервер: сеть: превышено время ожидания"},
      {sync_action(ActionKind::download, "a/отчёт.docx"), Error::from_transport(refused_connect),
       "a/отчёт.docx: не удалось скачать: сеть: не удалось соединиться"},
      {sync_action(ActionKind::upload_new_version, "x"), Error::network("Recv failure"),
       "x: не удалось отправить на сервер: сеть: связь с сервером прервалась"},
      {sync_action(ActionKind::download, "x"), files::errno_error(ENOSPC),
       "x: не удалось скачать: на диске не хватает места"},
      {sync_action(ActionKind::delete_local, "d/f"), files::errno_error(EACCES),
       "d/f: не удалось удалить на компьютере: нет прав доступа"},
      {sync_action(ActionKind::mkdir_local, "d"), files::errno_error(ENAMETOOLONG),
       "d: не удалось создать папку на компьютере: имя или путь длиннее, чем позволяет система"},
      {sync_action(ActionKind::conflict, "x"), files::errno_error(EXDEV),
       "x: не удалось сохранить правки с обеих сторон: сбой чтения или записи"},
      {sync_action(ActionKind::download, "x"), files::io_error("файл x уже скачивается"),
       "x: не удалось скачать: файл x уже скачивается"},
      {sync_action(ActionKind::mkdir_remote, "clash"), Error::server(refused, 409),
       "clash: не удалось создать папку на сервере: Имя уже занято"},
      {sync_action(ActionKind::delete_remote, "x"), Error::message("узла нет в снимке сервера"),
       "x: не удалось удалить на сервере: узла нет в снимке сервера"},
      {sync_action(ActionKind::move_local, "a/old.txt", "b/new.txt"), files::errno_error(ENOENT),
       "a/old.txt: не удалось переместить в b/new.txt на компьютере: файла или папки нет"},
      {sync_action(ActionKind::move_remote, "a", "b"), Error::server(refused, 409),
       "a: не удалось переместить в b на сервере: Имя уже занято"},
      {sync_action(ActionKind::accept_snapshot, "a"), files::errno_error(EROFS),
       "a: не удалось записать состояние синхронизации: диск доступен только для чтения"},
      // One line whatever the name holds.
      {sync_action(ActionKind::upload, "a\nb\xff"), Error::network("x"),
       "a\uFFFDb\uFFFD: не удалось отправить на сервер: сеть: связь с сервером прервалась"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_line(c.action, c.error), c.line) << c.line;
}

}  // namespace
}  // namespace sk::sync
