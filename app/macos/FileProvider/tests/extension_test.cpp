// The extension as the system drives it, against a real `sk-core serve` and the fake server: the
// driver's replica must equal the server's tree after every step, every handler must come exactly
// once, and the staging folder must be empty after every operation.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core_process.h"
#include "file_provider_extension.h"
#include "fp_driver.h"
#include "fp_manager.h"
#include "server_tree.h"
#include "support/hang_limit.h"

namespace skfp::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using fpdriver::test::server_tree;

// SetUp registers this domain in a registry of each test's own, and the driver program gets the
// identifier on its command line, so both look up the same entry.
const fp::Domain kDomain{"ru.orlenta.skerry.default", "Skerry"};

class Extension : public ::testing::Test {
 protected:
  // The core is a member, so it has already tried to start by now and its failure is read before
  // anything uses its home. The domain is added before the extension and driver are built, because
  // forDomain finds only registered domains.
  void SetUp() override {
    ASSERT_FALSE(core.failure) << *core.failure;
    // A temporary folder of this test's own, so that what the extension leaves there is seen
    // apart from the files of tests running beside it.
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmp = tmp;
    fs::create_directories(private_tmp());
    ::setenv("TMPDIR", private_tmp().c_str(), 1);
    system = std::make_shared<fp::FileProviderManager>(core.home().path() / "FileProvider");
    ASSERT_EQ(system->add(kDomain), std::nullopt);
    extension = std::make_shared<FileProviderExtension>(kDomain, system);
    driver = std::make_unique<fpdriver::Driver>(extension);
  }

  // The environment belongs to the whole process, so the next test would otherwise inherit a path
  // inside this core's home. A variable that was not set is unset again, since an empty TMPDIR is
  // not the same as none.
  void TearDown() override {
    if (saved_tmp) {
      ::setenv("TMPDIR", saved_tmp->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  fs::path private_tmp() const { return core.home().path() / "tmp"; }

  // What holds after every step: the replica is the server's tree, nothing is left staged and
  // every handler came once.
  void check(const std::string& step) {
    // The same comparisons run after many steps, and the trace puts the step's name on each
    // failure below. Nothing is pulled here: a change made on the server has to go through
    // follow() first, or the trees differ.
    SCOPED_TRACE(step);
    const auto server = server_tree(*core.server, core.root);
    const auto replica = driver->tree();
    EXPECT_EQ(replica, server) << "replica:\n"
                               << fpdriver::describe(replica) << "server:\n"
                               << fpdriver::describe(server);
    // is_empty throws for a path that does not exist, so the staging folder itself has to be there
    // even when nothing is in it.
    EXPECT_TRUE(fs::is_empty(core.staging()));
    EXPECT_EQ(driver->faults(), std::vector<std::string>{});
  }
  // Pulls the pending changes into the replica, then compares. A failed ASSERT leaves only this
  // helper: the comparison is skipped, but the calling test goes on to its next step.
  void follow(const std::string& step) {
    ASSERT_TRUE(driver->followChanges()) << step << ": " << describe_error();
    check(step);
  }
  std::string describe_error() const {
    return driver->lastError() ? driver->lastError()->description : "";
  }
  // Domain, code and text must all match, so a right message under the wrong error domain fails
  // too. The ASSERT comes first because the error is dereferenced after it.
  static void expect_error(const fpdriver::Driver::Answer& answer, const std::string& domain,
                           long code, const std::string& text) {
    ASSERT_TRUE(answer.error) << text;
    EXPECT_EQ(*answer.error, (fp::Error{domain, code, text}));
    EXPECT_FALSE(answer.item);
  }
  // Sources for uploads go into "local", apart from private_tmp(), so a test can demand that the
  // temporary folder is empty while its sources still exist.
  fs::path local_file(const std::string& name, std::string_view content) {
    const fs::path path = core.home().path() / "local" / name;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }

  // Declared first, so it is built before the others and destroyed last: the driver, the extension
  // and the manager are gone before the core whose home their paths lie in.
  CoreProcess core;
  std::shared_ptr<fp::FileProviderManager> system;
  std::shared_ptr<FileProviderExtension> extension;
  std::unique_ptr<fpdriver::Driver> driver;
  // Empty when TMPDIR was not set, which TearDown tells apart from a set value.
  std::optional<std::string> saved_tmp;
};

// The first listing gives the replica its starting point, and each later step changes the server,
// signals, and pulls only what changed. The steps build on one another: the node deleted in one is
// the node restored in the next.
TEST_F(Extension, TheReplicaFollowsTheServerThroughTheWorkingSet) {
  auto& server = *core.server;
  const auto docs = server.make_folder(core.root, "Документы");
  const auto deep = server.make_folder(server.make_folder(docs, "2024"), "март");
  const auto report = server.put_file(docs, "отчёт.txt", "раз");
  const auto top = server.put_file(core.root, "top.txt", "два");
  server.put_file(deep, "глубоко.txt", "три");
  ASSERT_TRUE(driver->enumerateAll()) << describe_error();
  check("listed");

  // Every change reaches the replica through the signal of the working set.
  fp::SignalListener signals(system->driverSocket());
  // The listener has to be up before the first signal: one sent with nobody listening still
  // succeeds but is not kept for later.
  ASSERT_TRUE(signals.listening());
  // One full round: signal, receive, pull, compare. The signal names only a container and carries
  // no change, so the data comes from the pull in follow().
  const auto signalled = [&](const std::string& step) {
    ASSERT_EQ(system->forDomain(kDomain)->signalEnumerator(fp::kWorkingSet), std::nullopt);
    const auto signal = signals.wait(app::test::kHangLimit);
    ASSERT_TRUE(signal) << step;
    EXPECT_EQ(signal->container, fp::kWorkingSet);
    follow(step);
  };
  server.rename_node(top, "верх.txt");
  signalled("rename");
  server.move_node(report, deep);
  signalled("move");
  server.put_file(deep, "новый.txt", "четыре");
  // Two changes under one signal: the pull has to bring everything since the last one, not one
  // change for each signal.
  server.put_version(report, "раз, исправлено");
  signalled("create deep below and a new version");
  server.trash_node(top);
  signalled("delete");
  // The restore goes through the fake server's control commands, so the replica learns of it only
  // from the feed, as it does of the other changes.
  ASSERT_EQ((*core.control({{"cmd", "trash_restore"}, {"node_id", top}}))["ok"], true);
  signalled("restore");

  // Another storage of the account shares the feed but not the domain.
  sk::fake::StorageSpec team;
  team.title = "Команда";
  team.members = {"alice"};
  const auto team_storage = server.add_storage(team);
  server.make_folder(server.root_of(team_storage), "Чужая");
  server.put_file(server.root_of(team_storage), "их.txt", "x");
  // The expected tree starts at this domain's root, so a single node of the other storage in the
  // replica makes the comparison fail.
  signalled("another storage");

  // A backlog of more than one page is drained in one go.
  const auto many = server.make_folder(core.root, "Много");
  // With the folder this makes at least 621 changes. At 500 to a page, as the step's name has it,
  // that is one full page and a second with at least 121.
  for (int i = 0; i < 620; ++i) server.put_file(many, "f" + std::to_string(i) + ".txt", "x");
  // The counter also holds the pages of the earlier steps, so only the difference belongs to this
  // backlog.
  const int pages = driver->changePages();
  signalled("more than 500 changes");
  EXPECT_GE(driver->changePages() - pages, 2);

  // A feed that cannot go on from the anchor lists everything again.
  server.reset_change_feed();
  // Added after the reset, so the old replica is out of date and cannot pass the comparison unless
  // the listing really ran again.
  server.put_file(core.root, "после.txt", "пять");
  signalled("reset");
  // A count of one shows that the match came from a new listing and not from an ordinary page of
  // changes.
  EXPECT_EQ(driver->reenumerations(), 1);
}

TEST_F(Extension, FetchesWhatTheServerHoldsAndRefusesWhatItMayNot) {
  auto& server = *core.server;
  const auto folder = server.make_folder(core.root, "Папка");
  const auto report = server.put_file(folder, "report.pdf", "содержимое отчёта");
  const auto labelled = server.put_file(core.root, "секрет.txt", "x");
  const auto barred = server.put_file(core.root, "закрыт.txt", "x");
  // Both files are denied in the same way and differ only in their labels, so the two refusal
  // texts below can differ only because of those.
  server.set_node_rights(labelled, {{"download", false}});
  // The refusal names the first label that has a title: l0 has none and is passed over, l1 gives
  // the text, and l2 comes too late to be named.
  server.set_node_labels(labelled,
                         json::array({{{"id", "l0"}},
                                      {{"id", "l1"}, {"title", "Для служебного пользования"}},
                                      {{"id", "l2"}, {"title", "Второй"}}}));
  server.set_node_rights(barred, {{"download", false}});
  ASSERT_TRUE(driver->enumerateAll()) << describe_error();

  const auto fetched = driver->fetch(report);
  ASSERT_FALSE(fetched.error) << fetched.error->description;
  ASSERT_TRUE(fetched.url);
  EXPECT_EQ(read_file(*fetched.url), server.content(report));
  EXPECT_EQ(fetched.url->filename(), "report.pdf");
  const auto tmp = system->forDomain(kDomain)->temporaryDirectory();
  // The path is the manager's temporary directory, then a folder with a 36-character name, then
  // report.pdf. Two steps up from the file must therefore reach the temporary directory, while the
  // file keeps its server name.
  EXPECT_EQ(fetched.url->parent_path().parent_path(), *tmp.value);
  EXPECT_EQ(fetched.url->parent_path().filename().native().size(), 36u);
  // The version comes from the server's etag, so the item handed over with the bytes can be
  // matched with the node they belong to.
  EXPECT_EQ(fetched.item->itemVersion().content, server.node(report, "alice")["etag"]);
  check("fetched");

  expect_error(driver->fetch(labelled), kErrorDomain, 1,
               "Скачивание запрещено меткой «Для служебного пользования»");
  expect_error(driver->fetch(barred), kErrorDomain, 1, "Скачивание этого файла запрещено сервером");
  expect_error(driver->fetch(folder), kErrorDomain, 1, "это папка");
  // The root is asked for by its constant identifier and not by a node id, and must still be
  // refused as a folder.
  expect_error(driver->fetch(fp::kRootContainer), kErrorDomain, 1, "это папка");
  // A missing node is reported in the system's error domain, unlike the refusals above, which use
  // the extension's own.
  expect_error(driver->fetch("no-such-node"), fp::kErrorDomain, fp::kNoSuchItem,
               "Файл или папка не найдены");
  // Refused fetches must leave no partial file staged and must have called their handlers once as
  // well.
  check("refused");
}

// One file is carried through create, rename, move, upload and delete under the same identifier.
// Each step expects the name and parent left by the one before, so the order cannot be changed
// freely.
TEST_F(Extension, ChangesMadeInFinderReachTheServer) {
  auto& server = *core.server;
  const auto target = server.make_folder(core.root, "Цель");
  ASSERT_TRUE(driver->enumerateAll()) << describe_error();

  fp::TemplateItem folder;
  folder.parent = fp::kRootContainer;
  folder.name = "Новая";
  folder.type = fp::kFolderType;
  const auto made = driver->create(folder, std::nullopt);
  ASSERT_FALSE(made.error) << made.error->description;
  EXPECT_EQ(made.item->filename(), "Новая");
  follow("create folder");

  fp::TemplateItem file;
  // The parent is the identifier that the folder's creation returned, so this works only if that
  // answer carried the server's node id.
  file.parent = made.item->itemIdentifier();
  file.name = "заметка.txt";
  const auto source = local_file("источник.txt", "первая версия");
  const auto written = driver->create(file, source);
  ASSERT_FALSE(written.error) << written.error->description;
  // The upload must leave the caller's source file as it was, neither moved nor emptied.
  EXPECT_EQ(read_file(source), "первая версия");
  const auto id = written.item->itemIdentifier();
  EXPECT_EQ(server.content(id), "первая версия");
  follow("create file");

  // A legal name whose staging name would not be one unless shortened.
  std::string long_name;
  // The letter takes two bytes in UTF-8, so the name is 117 * 2 + 4 = 238 bytes. File systems
  // commonly allow 255 for one name, which leaves 17 for whatever staging adds.
  for (int i = 0; i < 117; ++i) long_name += "ж";
  long_name += ".txt";
  fp::TemplateItem long_file;
  long_file.parent = fp::kRootContainer;
  long_file.name = long_name;
  const auto long_made = driver->create(long_file, local_file("длинный.txt", "длинное"));
  ASSERT_FALSE(long_made.error) << long_made.error->description;
  EXPECT_EQ(long_made.item->filename(), long_name);
  // Any shortening must stay inside staging: the server's name and the fetched file's name are
  // both still the full one.
  const auto long_fetched = driver->fetch(long_made.item->itemIdentifier());
  ASSERT_FALSE(long_fetched.error) << long_fetched.error->description;
  EXPECT_EQ(long_fetched.url->filename(), long_name);
  EXPECT_EQ(read_file(*long_fetched.url), "длинное");
  follow("a long name");

  fp::TemplateItem empty;
  empty.parent = fp::kRootContainer;
  empty.name = "пусто.txt";
  // A file created without contents must become an empty file on the server, not an error.
  const auto blank = driver->create(empty, std::nullopt);
  ASSERT_FALSE(blank.error) << blank.error->description;
  EXPECT_EQ(server.content(blank.item->itemIdentifier()), "");
  // Covers the uploads before this as well: neither they nor the missing contents may leave a file
  // in the temporary folder.
  EXPECT_TRUE(fs::is_empty(private_tmp()));
  follow("create empty file");

  // The mask alone decides which template fields count. Fields outside it are filled with
  // "ignored", so an extension that read them would show that word as a name or fail to find it as
  // a parent.
  const auto modify = [&](unsigned fields, std::string name, fp::ItemIdentifier parent,
                          std::optional<fs::path> contents) {
    fp::TemplateItem t;
    t.identifier = id;
    t.name = std::move(name);
    t.parent = std::move(parent);
    return driver->modify(t, fields, contents);
  };
  const auto renamed = modify(fp::kFilename, "переименовано.txt", "ignored", std::nullopt);
  ASSERT_FALSE(renamed.error) << renamed.error->description;
  EXPECT_EQ(renamed.item->filename(), "переименовано.txt");
  EXPECT_EQ(renamed.item->parentItemIdentifier(), made.item->itemIdentifier());
  follow("rename");

  const auto moved = modify(fp::kParentItemIdentifier, "ignored", target, std::nullopt);
  ASSERT_FALSE(moved.error) << moved.error->description;
  EXPECT_EQ(moved.item->filename(), "переименовано.txt");
  EXPECT_EQ(moved.item->parentItemIdentifier(), target);
  follow("move");

  // Two bits in one call: the new name and the new bytes must both arrive, and the item returned
  // must already carry the new name.
  const auto both = modify(fp::kFilename | fp::kContents, "итог.txt", "ignored",
                           local_file("вторая.txt", "вторая версия"));
  ASSERT_FALSE(both.error) << both.error->description;
  EXPECT_EQ(both.item->filename(), "итог.txt");
  EXPECT_EQ(server.content(id), "вторая версия");
  follow("rename with an upload");

  const auto replaced =
      modify(fp::kContents, "ignored", "ignored", local_file("третья.txt", "третья"));
  ASSERT_FALSE(replaced.error) << replaced.error->description;
  EXPECT_EQ(server.content(id), "третья");
  follow("upload");

  // Neither bit concerns the name, the place or the bytes. The call must still succeed and hand
  // back the item as it stands, with "ignored" not taken as its name.
  const auto only_tags =
      modify(fp::kTagData | fp::kLastUsedDate, "ignored", "ignored", std::nullopt);
  ASSERT_FALSE(only_tags.error);
  EXPECT_EQ(only_tags.item->filename(), "итог.txt");

  const auto deleted = driver->remove(id);
  ASSERT_FALSE(deleted.error) << deleted.error->description;
  follow("delete");

  // The root stays: nothing is sent for it.
  expect_error(driver->remove(fp::kRootContainer), kErrorDomain, 1, kRootNotDeleted);
  fp::TemplateItem root;
  root.identifier = fp::kRootContainer;
  root.name = "Другое";
  expect_error(driver->modify(root, fp::kFilename, std::nullopt), kErrorDomain, 1, kRootNotChanged);
  // The template still holds the new name, but the mask now picks only the parent, so each kind of
  // change to the root is refused by itself.
  root.parent = target;
  expect_error(driver->modify(root, fp::kParentItemIdentifier, std::nullopt), kErrorDomain, 1,
               kRootNotChanged);
  follow("root refusals");
}

TEST_F(Extension, ACoreThatStopsMidCallEndsTheCallOnce) {
  const auto file = core.server->put_file(core.root, "a.txt", "x");
  ASSERT_TRUE(driver->enumerateAll()) << describe_error();
  // The server holds the lookup; the core dies while the extension waits for it. The core's own
  // requests held meanwhile (its change feed's long poll) are no sign that the lookup arrived.
  const std::string lookup = "GET nodes/" + file;
  // Scripted before the lookup is sent, since the stall applies to requests that match this key.
  core.server->script(lookup, {sk::fake::Step::stalled()});
  bool arrived = false;
  // The lookup blocks the test's own thread until the core dies, so the kill has to come from
  // another one.
  std::thread killer([&] {
    // The wait is bounded and the kill follows whatever its result, so a lookup that never arrives
    // ends as a failed assertion and not as a hang.
    arrived = app::test::pollFor([&] {
      for (const auto& request : core.server->requests("GET nodes/*"))
        if (request.path.ends_with("/nodes/" + file)) return true;
      return false;
    });
    core.kill();
  });
  const auto cut = driver->item(file);
  // arrived is a plain bool written by the other thread, so it may be read only after the join.
  killer.join();
  ASSERT_TRUE(arrived) << "the lookup never reached the server";
  // A connection cut while waiting has its own text. The calls after it find no core at all and
  // report kNotRunning instead.
  expect_error(cut, kErrorDomain, 1, "служба закрыла соединение без ответа");

  expect_error(driver->item(file), kErrorDomain, 1, kNotRunning);
  fp::TemplateItem t;
  t.name = "b.txt";
  expect_error(driver->create(t, local_file("b.txt", "b")), kErrorDomain, 1, kNotRunning);
  EXPECT_TRUE(fs::is_empty(core.staging()));
  // The pull has to report failure instead of passing for "no changes", and it sets the last error
  // that the next line dereferences.
  EXPECT_FALSE(driver->followChanges());
  EXPECT_EQ(driver->lastError()->description, kNotRunning);
  // The interrupted call is the one at risk of a second or a missing answer, and either would be
  // listed here.
  EXPECT_EQ(driver->faults(), std::vector<std::string>{});
}

// sk-fp-driver as a program of its own: it lists the domain, then follows each signal and prints
// its replica.
TEST_F(Extension, TheDriverProgramFollowsTheSignals) {
  const auto first = core.server->put_file(core.root, "первый.txt", "1");
  int out[2];
  // Both ends close on exec, while dup2 gives the child a standard output without that flag. Once
  // the parent closes its write end, the program holds the only one, so its exit shows as end of
  // file.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string registry = system->folder().native();
  const pid_t pid = ::fork();
  // The child only redirects its output and executes, with every string made before the fork.
  // _exit skips the test process's own exit handlers, and 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(SK_FP_DRIVER_BIN, SK_FP_DRIVER_BIN, registry.c_str(), kDomain.identifier.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Bytes read past the end of one line stay here for the next call, since a single read can bring
  // more than one line.
  std::string pending;
  // Returns null on a timeout, end of file or read error, so callers must check for null before
  // they look at a field.
  const auto next_line = [&]() -> json {
    while (pending.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(app::test::kHangLimit.count())) <= 0) return nullptr;
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) return nullptr;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // From "ab\ncd" this takes "ab", and the erase drops three characters, newline included, which
    // leaves "cd" pending.
    const auto line = pending.substr(0, pending.find('\n'));
    pending.erase(0, line.size() + 1);
    return json::parse(line);
  };
  const auto ids = [](const json& line) {
    std::set<std::string> found;
    for (const auto& e : line["tree"]) found.insert(e["id"].get<std::string>());
    return found;
  };

  // Read before the second file is made, so the listing can hold only the first one.
  const json listed = next_line();
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(listed["event"], "enumerated");
  EXPECT_EQ(listed["ok"], true);
  EXPECT_EQ(ids(listed), std::set<std::string>{first});

  const auto second = core.server->put_file(core.root, "второй.txt", "2");
  ASSERT_EQ(system->forDomain(kDomain)->signalEnumerator(fp::kWorkingSet), std::nullopt);
  // The program is stopped and reaped before this line is asserted on, so a missing answer does
  // not leave it running.
  const json followed = next_line();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ASSERT_FALSE(followed.is_null());
  EXPECT_EQ(followed["event"], "signalled");
  EXPECT_EQ(followed["ok"], true);
  EXPECT_EQ(ids(followed), (std::set<std::string>{first, second}));
  EXPECT_FALSE(followed.contains("faults"));
}

// The program's verbs: a file written through the extension reaches the server, in a folder and
// over an existing file, and reads back through it byte for byte; a read never writes over a
// local file, and a path that is not there is an error.
TEST_F(Extension, TheDriverProgramReadsAndWritesFiles) {
  const auto folder = core.server->make_folder(core.root, "Папка");
  core.server->put_file(folder, "старый.txt", "было");
  const std::string registry = system->folder().native();
  // The program's exit status and what it printed on its standard output.
  const auto run = [&](std::vector<std::string> args) {
    // The strings must all be in place before argv is built, because argv points into them and a
    // later insert could move them.
    args.insert(args.begin(), {SK_FP_DRIVER_BIN, registry, kDomain.identifier});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // An EXPECT, since the fatal form returns without a value and cannot stand in a lambda that
    // returns one.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[4096];
    // The pipe is drained to end of file before the wait. The other way round, a program that
    // filled the pipe would block while its parent waited for it to exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      printed.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, which no exit status can equal, so it is never
    // mistaken for a refusal.
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
  };
  // A file that cannot be opened reads as an empty string, so the comparison fails instead of
  // throwing.
  const auto read_back = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  const auto fresh = local_file("новый.txt", "новое содержимое");
  // The server path is given by names from the domain's root, not by node ids. The two names bound
  // here are assigned again through std::tie by the later runs.
  auto [code, out] = run({"write", fresh.native(), "Папка/новый.txt"});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(json::parse(out)["event"], "written");
  const auto written = core.server->node_at(core.storage, "Папка/новый.txt");
  ASSERT_FALSE(written.empty()) << out;
  EXPECT_EQ(core.server->content(written), "новое содержимое");

  const auto replacement = local_file("замена.txt", "стало");
  std::tie(code, out) = run({"write", replacement.native(), "Папка/старый.txt"});
  ASSERT_EQ(code, 0) << out;
  // The node is looked up by path after the write, so this holds whether the write kept the old
  // node or put another in its place.
  EXPECT_EQ(core.server->content(core.server->node_at(core.storage, "Папка/старый.txt")), "стало");

  const auto copy = core.home().path() / "local" / "копия.txt";
  std::tie(code, out) = run({"read", "Папка/новый.txt", copy.native()});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(read_back(copy), "новое содержимое");
  EXPECT_TRUE(fs::is_empty(core.staging()));

  // The local copy exists by now, and the file asked for holds other text ("стало"), so an
  // overwrite would show in the next comparison.
  std::tie(code, out) = run({"read", "Папка/старый.txt", copy.native()});
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(read_back(copy), "новое содержимое");
  // The local name is a new one, so only the missing server file can cause this failure.
  std::tie(code, out) = run({"read", "Папка/нет.txt", (copy.native() + "2")});
  EXPECT_EQ(code, 1) << out;
  EXPECT_EQ(json::parse(out)["error"], "no file at Папка/нет.txt");
  // The parent folder does not exist, and the write must fail rather than make it.
  std::tie(code, out) = run({"write", replacement.native(), "Нет/файл.txt"});
  EXPECT_EQ(code, 1) << out;
  // The local path is left out: a malformed command line exits with 2, apart from the 1 of an
  // operation that failed.
  std::tie(code, out) = run({"read", "Папка/новый.txt"});
  EXPECT_EQ(code, 2) << out;
}

}  // namespace
}  // namespace skfp::test
