#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "webdav/peers/tools.h"
#include "webdav/support/drive_fixture.h"

namespace sk::webdav::test {
namespace {

// One line of litmus's report: "<suite> <n>. <name>.... pass|FAIL (...)|SKIPPED".
struct Verdict {
  std::string suite;
  int index = 0;
  std::string name;
  std::string outcome;  // "pass", "FAIL" or "SKIPPED"

  std::string key() const { return suite + " " + std::to_string(index) + " " + name; }
};

struct LitmusRun {
  process::Outcome outcome;
  std::vector<Verdict> verdicts;
};

// A test's line may be drawn twice (progress, then result, split by "\r"), and a warning puts the
// result on a line of its own ("    ....... pass (with 1 warning)").
std::vector<Verdict> verdicts_of(const std::string& out) {
  static const std::regex kSuite(R"(^-> running `(\w+)':)");
  static const std::regex kTest(R"(^\s*(\d+)\.\s*(\w+)\.*\s+(.*)$)");
  static const std::regex kLate(R"(^\s+\.+\s+(pass|FAIL|SKIPPED))");
  std::vector<Verdict> found;
  std::string suite;
  bool pending = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (const auto cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    std::smatch m;
    if (std::regex_search(line, m, kSuite)) {
      suite = m[1];
    } else if (std::regex_match(line, m, kTest)) {
      const std::string rest = m[3];
      Verdict v{suite, std::stoi(m[1]), m[2], ""};
      for (const char* word : {"pass", "FAIL", "SKIPPED"})
        if (rest.starts_with(word)) v.outcome = word;
      pending = v.outcome.empty();
      found.push_back(std::move(v));
    } else if (pending && std::regex_search(line, m, kLate)) {
      found.back().outcome = m[1];
      pending = false;
    }
  }
  return found;
}

class LitmusTest : public DriveTest {
 protected:
  LitmusRun litmus(const std::string& tests) {
    process::RunOptions options;
    options.environment = {"TESTS=" + tests};
    options.directory = dir_;  // its debug.log and child.log go there
    LitmusRun run;
    // The drive's password is base64url and may begin with "-": "--" keeps the suites' option
    // parser from reading it as an option.
    run.outcome = run_tool(
        {"/usr/bin/litmus", "--keep-going", "--", storage_url(), dav_->user, dav_->password},
        std::move(options));
    run.verdicts = verdicts_of(run.outcome.out);
    return run;
  }

  // Every test of every named suite ran and passed.
  void expect_all_pass(const LitmusRun& run, const std::vector<std::string>& suites) {
    std::set<std::string> seen;
    for (const auto& v : run.verdicts) {
      seen.insert(v.suite);
      EXPECT_EQ(v.outcome, "pass") << v.key() << "\n" << said(run.outcome);
    }
    for (const auto& s : suites) EXPECT_TRUE(seen.contains(s)) << s << "\n" << said(run.outcome);
    EXPECT_TRUE(run.outcome.success()) << said(run.outcome);
  }

  struct Expected {
    int index;
    std::string name;
    std::string outcome;
    std::string reason;
  };

  // The tests that do not pass are exactly the expected ones, each with its expected outcome.
  void expect_only(const LitmusRun& run, const std::string& suite,
                   const std::vector<Expected>& expected) {
    ASSERT_FALSE(run.verdicts.empty()) << said(run.outcome);
    std::vector<std::string> unexpected;
    for (const auto& v : run.verdicts) {
      const auto listed = std::ranges::find_if(
          expected, [&](const Expected& e) { return e.index == v.index && e.name == v.name; });
      const std::string want = listed == expected.end() ? "pass" : listed->outcome;
      EXPECT_EQ(v.suite, suite);
      if (v.outcome != want) unexpected.push_back(v.key() + ": " + v.outcome + ", not " + want);
    }
    for (const auto& e : expected) {
      const bool ran = std::ranges::any_of(
          run.verdicts, [&](const Verdict& v) { return v.index == e.index && v.name == e.name; });
      if (!ran) unexpected.push_back(std::to_string(e.index) + " " + e.name + ": did not run");
    }
    EXPECT_TRUE(unexpected.empty()) << [&] {
      std::string all;
      for (const auto& u : unexpected) all += u + "\n";
      return all + said(run.outcome);
    }();
  }

  bool on_server(std::string_view path) const { return !at(path).empty(); }
};

TEST_F(LitmusTest, BasicCopyMoveAndHttpPassInFull) {
  const LitmusRun run = litmus("basic copymove http");
  expect_all_pass(run, {"basic", "copymove", "http"});
  // Its collection and what it left there went to the server.
  EXPECT_TRUE(on_server("litmus"));
  const auto tree = server_->tree(root_);
  EXPECT_TRUE(std::ranges::any_of(
      tree, [](const fake::TreeItem& i) { return i.path == "litmus" && i.folder; }));
}

TEST_F(LitmusTest, PropertiesFailOnlyWhereDeadPropertiesAreStored) {
  const std::string kNoDeadProps = "no dead properties are stored: PROPPATCH answers 403";
  const std::string kAfterPropset = "skipped after propset";
  std::vector<Expected> expected = {
      {6, "propset", "FAIL", kNoDeadProps},
      {26, "propmanyns", "FAIL", kNoDeadProps},
      {27, "propget", "FAIL", "the properties propmanyns set are not there"},
  };
  for (const auto& [index, name] : std::vector<std::pair<int, std::string>>{{7, "propget"},
                                                                            {9, "propmove"},
                                                                            {10, "propget"},
                                                                            {11, "propdeletes"},
                                                                            {12, "propget"},
                                                                            {13, "propreplace"},
                                                                            {14, "propget"},
                                                                            {15, "propnullns"},
                                                                            {16, "propget"},
                                                                            {17, "prophighunicode"},
                                                                            {18, "propget"},
                                                                            {19, "propremoveset"},
                                                                            {20, "propget"},
                                                                            {21, "propsetremove"},
                                                                            {22, "propget"},
                                                                            {23, "propvalnspace"}})
    expected.push_back({index, name, "SKIPPED", kAfterPropset});
  expect_only(litmus("props"), "props", expected);
}

TEST_F(LitmusTest, LocksFailOnlyWhereAConflictMustBeFoundAndLeaveNothingInTheWay) {
  // Every lock is granted and none is kept: no conflict between owners is ever found, and a
  // resource "locked" by one session is deleted by the other.
  const std::string kNotKept = "no lock is kept: the other owner's DELETE goes through";
  const std::string kAnyToken = "every lock token is taken as valid";
  const std::string kNoDeadProps = "no dead properties are stored: PROPPATCH answers 403";
  const std::string kDeleted = "the locked file was deleted by the other owner before";
  const std::vector<Expected> expected = {
      {9, "notowner_modify", "FAIL", kNotKept},
      {10, "notowner_lock", "FAIL", kAnyToken},
      {11, "owner_modify", "FAIL", kNoDeadProps},
      {12, "notowner_modify", "FAIL", kNotKept},
      {13, "notowner_lock", "FAIL", kAnyToken},
      {14, "copy", "FAIL", kDeleted},
      {15, "cond_put", "SKIPPED", kDeleted},
      {16, "fail_cond_put", "SKIPPED", kDeleted},
      {18, "cond_put_corrupt_token", "FAIL", kAnyToken},
      {24, "notowner_modify", "FAIL", kNotKept},
      {25, "notowner_lock", "FAIL", kAnyToken},
      {26, "owner_modify", "FAIL", kNoDeadProps},
      {28, "notowner_modify", "FAIL", kNotKept},
      {29, "notowner_lock", "FAIL", kAnyToken},
      {33, "owner_modify", "FAIL", kNoDeadProps},
      {34, "notowner_modify", "FAIL", kNotKept},
      {36, "indirect_refresh", "FAIL", kDeleted},
  };
  expect_only(litmus("locks"), "locks", expected);
  // litmus never removes its collection at the end: what the locks left stays on the server,
  // and the next run must clear it away and start afresh.
  ASSERT_TRUE(on_server("litmus/notlocked"));
  ASSERT_TRUE(on_server("litmus/lockcoll"));
  const std::string before = at("litmus");

  expect_all_pass(litmus("basic"), {"basic"});
  EXPECT_NE(at("litmus"), before);
  EXPECT_FALSE(on_server("litmus/notlocked"));
  EXPECT_FALSE(on_server("litmus/lockcoll"));
}

}  // namespace
}  // namespace sk::webdav::test
