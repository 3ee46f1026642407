#pragma once

// One run of the sk-core under test as a process, as a person types it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace sk::test {

inline constexpr const char* kCore = SK_CORE_BIN;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// `args` as typed after "sk-core", with `input` on its standard input; a run that could not
// start or did not end fails the test.
inline Ran run_core(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                    std::optional<std::filesystem::path> folder = std::nullopt,
                    std::chrono::seconds deadline = std::chrono::seconds(60)) {
  args.insert(args.begin(), kCore);
  process::RunOptions options;
  options.input = std::move(input);
  options.deadline = deadline;
  options.directory = std::move(folder);
  auto ran = process::run_command_blocking(std::move(args), std::move(options));
  EXPECT_TRUE(ran) << ran.error().human();
  if (!ran) return {};
  EXPECT_TRUE(ran->ended);
  return {ran->code, ran->out, ran->err};
}

}  // namespace sk::test
