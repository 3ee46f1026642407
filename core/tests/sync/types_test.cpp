#include "sync/types.h"

#include <gtest/gtest.h>

#include <string>

namespace sk::sync {
namespace {

SyncAction sync_action(ActionKind kind, std::string path, std::string to = {}) {
  return {kind, std::move(path), std::move(to)};
}

TEST(SyncAction, RankOrdersCreationsMovesConflictsTransfersDeletionsForgets) {
  struct Case {
    ActionKind kind;
    int rank;
  };
  const Case cases[] = {
      {ActionKind::MkdirLocal, 0},     {ActionKind::MkdirRemote, 0},
      {ActionKind::MoveLocal, 1},      {ActionKind::MoveRemote, 1},
      {ActionKind::Conflict, 2},       {ActionKind::Download, 3},
      {ActionKind::Upload, 3},         {ActionKind::UploadNewVersion, 3},
      {ActionKind::AcceptSnapshot, 3}, {ActionKind::DeleteLocal, 4},
      {ActionKind::DeleteRemote, 4},   {ActionKind::Forget, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(rank(c.kind), c.rank) << static_cast<int>(c.kind);
}

TEST(SyncAction, TextNamesTheKindAndQuotesPathsWithEscapes) {
  struct Case {
    SyncAction action;
    std::string text;
  };
  const Case cases[] = {
      {sync_action(ActionKind::MkdirLocal, "a"), R"(MkdirLocal("a"))"},
      {sync_action(ActionKind::MkdirRemote, "a/b"), R"(MkdirRemote("a/b"))"},
      {sync_action(ActionKind::Download, "Отчёт.docx"), R"(Download("Отчёт.docx"))"},
      {sync_action(ActionKind::Upload, "x"), R"(Upload("x"))"},
      {sync_action(ActionKind::UploadNewVersion, "x"), R"(UploadNewVersion("x"))"},
      {sync_action(ActionKind::DeleteLocal, "x"), R"(DeleteLocal("x"))"},
      {sync_action(ActionKind::DeleteRemote, "x"), R"(DeleteRemote("x"))"},
      {sync_action(ActionKind::Conflict, "x"), R"(Conflict("x"))"},
      {sync_action(ActionKind::AcceptSnapshot, "x"), R"(AcceptSnapshot("x"))"},
      {sync_action(ActionKind::Forget, "x"), R"(Forget("x"))"},
      {sync_action(ActionKind::MoveLocal, "a/old.txt", "b/new.txt"),
       R"(MoveLocal { from: "a/old.txt", to: "b/new.txt" })"},
      {sync_action(ActionKind::MoveRemote, "a", "b"), R"(MoveRemote { from: "a", to: "b" })"},
      {sync_action(ActionKind::Upload, R"(say "hi"\now)"), R"(Upload("say \"hi\"\\now"))"},
      {sync_action(ActionKind::Upload, "a\nb\tc\rd"), R"(Upload("a\nb\tc\rd"))"},
      {sync_action(ActionKind::Upload, std::string("a\0b", 3)), R"(Upload("a\0b"))"},
      {sync_action(ActionKind::Upload, "\x1b[1m\x7f"), R"(Upload("\u{1b}[1m\u{7f}"))"},
      {sync_action(ActionKind::Upload, "\xc2\x85"), R"(Upload("\u{85}"))"},
      {sync_action(ActionKind::Upload, "bad\xff"), R"(Upload("bad\xff"))"},
      {sync_action(ActionKind::MoveRemote, "\"", "\\"), R"(MoveRemote { from: "\"", to: "\\" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.action), c.text);
}

}  // namespace
}  // namespace sk::sync
