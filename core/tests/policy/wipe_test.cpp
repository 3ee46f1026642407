#include "policy/wipe.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/undeletable.h"

namespace sk::policy {
namespace {

namespace fs = std::filesystem;
using sk::test::read_file;
using sk::test::Undeletable;
using sk::test::write_file;

TEST(LocalWipe, RemovesTheTreeAndCountsExactlyWithoutFollowingLinks) {
  sk::test::TempDir tmp("sk-wipe");
  const fs::path outside = tmp / "outside";
  write_file(outside / "secret", std::string(100, 's'));
  write_file(outside / "dir" / "keep", std::string(7, 'k'));

  const fs::path root = tmp / "instance";
  write_file(root / "cache" / "a", std::string(10, 'a'));
  write_file(root / "cache" / "sub" / "b", std::string(20, 'b'));
  write_file(root / "sync" / "p.sqlite", std::string(30, 'p'));
  fs::create_directories(root / "sync" / "deep" / "deeper");
  write_file(root / "sync" / "deep" / "deeper" / "c", std::string(3, 'c'));
  // Links inside the tree: to a file and to a folder outside it, and one that leads nowhere.
  fs::create_symlink(outside / "secret", root / "sync" / "to-secret");
  fs::create_directory_symlink(outside / "dir", root / "sync" / "deep" / "to-dir");
  fs::create_symlink(tmp / "nowhere", root / "cache" / "dangling");
  fs::create_directories(root / "tmp" / "empty");

  const fs::path pair = tmp / "pair";
  write_file(pair / "synced.txt", std::string(5, 'x'));
  write_file(pair / "unsent.txt", std::string(9, 'u'));
  fs::create_directories(pair / "folder");
  fs::create_symlink(outside / "secret", pair / "linked");

  WipePlan plan;
  plan.pairs = {{pair, {"synced.txt", "synced.txt", "linked", "missing", "folder"}}};
  plan.folders = {root / "cache", root / "sync", root / "tmp", root / "favorites", root / "recent"};
  plan.kept_unsent_files = 1;

  const WipeResult result = wipe_local(plan);

  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  // synced.txt once (5) and the listed link with its target's size (100); in the folders the
  // regular files only: 10 + 20 + 30 + 3.
  EXPECT_EQ(result.removed_files, 2u + 4u);
  EXPECT_EQ(result.removed_bytes, 105u + 63u);
  EXPECT_EQ(result.kept_unsent_files, 1u);

  for (const char* gone : {"cache", "sync", "tmp"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
  EXPECT_FALSE(fs::exists(pair / "synced.txt"));
  EXPECT_FALSE(fs::is_symlink(pair / "linked"));
  EXPECT_EQ(read_file(pair / "unsent.txt"), std::string(9, 'u'));
  EXPECT_TRUE(fs::is_directory(pair / "folder"));
  // Nothing the links pointed at was touched.
  EXPECT_EQ(read_file(outside / "secret"), std::string(100, 's'));
  EXPECT_EQ(read_file(outside / "dir" / "keep"), std::string(7, 'k'));
}

// A pair's files are reached from its folder: one of its folders swapped for a link since the
// files were listed, or a listed path that climbs out, leads to nothing outside the pair.
TEST(LocalWipe, PairFilesAreReachedWithoutFollowingAFolderSwappedForALink) {
  sk::test::TempDir tmp("sk-wipe");
  const fs::path outside = tmp / "outside";
  write_file(outside / "inner" / "c.txt", "not the pair's");
  write_file(outside / "top.txt", "not the pair's either");
  const fs::path real = tmp / "real-pair";
  write_file(real / "a.txt", "12");
  write_file(real / "deep" / "d.txt", "345");
  // The user's own link to the pair's folder is followed; below it nothing is.
  const fs::path pair = tmp / "pair";
  fs::create_directory_symlink(real, pair);
  fs::create_directory_symlink(outside / "inner", real / "inner");
  fs::create_directory_symlink(outside, real / "deep" / "up");

  const WipeResult result =
      wipe_local(WipePlan{{{pair,
                            {"a.txt", "inner/c.txt", "deep/d.txt", "deep/up/top.txt",
                             "../outside/top.txt", "deep/../../outside/top.txt"}}},
                          {},
                          0});
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.removed_files, 2u);
  EXPECT_EQ(result.removed_bytes, 5u);
  EXPECT_FALSE(fs::exists(real / "a.txt"));
  EXPECT_FALSE(fs::exists(real / "deep" / "d.txt"));
  EXPECT_EQ(read_file(outside / "inner" / "c.txt"), "not the pair's");
  EXPECT_EQ(read_file(outside / "top.txt"), "not the pair's either");
}

TEST(LocalWipe, EmptyPlanAndMissingPathsAreNoError) {
  sk::test::TempDir tmp("sk-wipe");
  EXPECT_EQ(wipe_local(WipePlan{{}, {}, 3}).kept_unsent_files, 3u);
  const WipeResult result =
      wipe_local(WipePlan{{{tmp.path(), {"no-file", "no-folder/f"}}, {tmp / "no-pair", {"f"}}},
                          {tmp / "no-folder"},
                          0});
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.removed_files, 0u);
  EXPECT_EQ(result.removed_bytes, 0u);
}

// A listed folder that is a link goes as a link; its target stays.
TEST(LocalWipe, ListedFolderThatIsALinkGoesAsALink) {
  sk::test::TempDir tmp("sk-wipe");
  write_file(tmp / "elsewhere" / "f", "12345");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "cache");
  const WipeResult result = wipe_local(WipePlan{{}, {tmp / "cache"}, 0});
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.removed_files, 0u);
  EXPECT_FALSE(fs::is_symlink(tmp / "cache"));
  EXPECT_EQ(read_file(tmp / "elsewhere" / "f"), "12345");
}

TEST(LocalWipe, WhatCannotGoIsOneErrorAndCountsNothing) {
  sk::test::TempDir tmp("sk-wipe");
  write_file(tmp / "pair" / "locked" / "f.txt", std::string(11, 'f'));
  write_file(tmp / "pair" / "ok.txt", std::string(4, 'o'));
  // Of this folder whatever went before the locked entry stopped the removal counts nothing.
  write_file(tmp / "cache" / "a" / "loose", std::string(6, 'l'));
  write_file(tmp / "cache" / "z" / "stuck", std::string(8, 's'));
  Undeletable locked(tmp / "pair" / "locked");
  Undeletable stuck(tmp / "cache" / "z");
  if (!locked.works() || !stuck.works()) GTEST_SKIP() << "no way to lock a folder here";

  const WipeResult result =
      wipe_local(WipePlan{{{tmp / "pair", {"locked/f.txt", "ok.txt"}}}, {tmp / "cache"}, 0});

  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_TRUE(result.errors[0].starts_with((tmp / "pair" / "locked" / "f.txt").string() + ": "))
      << result.errors[0];
  EXPECT_TRUE(result.errors[1].starts_with((tmp / "cache").string() + ": ")) << result.errors[1];
  EXPECT_GT(result.errors[0].size(), (tmp / "pair" / "locked" / "f.txt").string().size() + 2);
  EXPECT_EQ(result.removed_files, 1u);
  EXPECT_EQ(result.removed_bytes, 4u);
  EXPECT_TRUE(fs::exists(tmp / "pair" / "locked" / "f.txt"));
  EXPECT_TRUE(fs::exists(tmp / "cache" / "z" / "stuck"));
}

}  // namespace
}  // namespace sk::policy
