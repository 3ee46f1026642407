// The agent tools as an agent calls them: `sk-core mcp` as a process of its own, talking over the
// real control socket to a running service that is signed in to the fake server over TLS.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "service/ipc.h"
#include "service/support/service_fixture.h"

namespace sk::service::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A service runs inside the test process, signed in as Alice to a fake server with a small file
// tree, while each agent server is a child process that reaches it over the control socket.
// tools() turns a list of calls into request lines, runs the child to its end and turns the reply
// lines back into Answers, in call order. The tests then look at three places: the answers, the
// fake server's nodes and request log, and the local disk. SetUp has to finish first, since it
// also turns on the switch without which the tools refuse. Policy, switch and folder pairs live in
// the shared service, so a change stays in force for the later calls of that test.
constexpr char kPolicyOff[] = "администратор организации запретил доступ ИИ-агентов к диску";
constexpr char kSwitchOff[] =
    "доступ ИИ-агентов выключен, включить: настройки приложения или sk-core mcp on";

// The shared_ptr is taken by value, so the coroutine's frame owns a reference before handing it
// on, and nothing here depends on SetUp still being on the stack. The serving task is a local for
// the same reason: it lives in this frame until the await ends.
Task<void> serve_control(std::shared_ptr<Service> service) {
  auto serving = ipc::serve(std::move(service));
  co_await std::move(serving);
}

// What an agent gets from one call. Equality covers the flag too, so the right words without the
// error mark still fail a test.
struct Answer {
  std::string text;
  bool error = false;
  friend bool operator==(const Answer&, const Answer&) = default;
  // GoogleTest prints mismatches through this operator; the prefix shows a difference that lies
  // only in the flag.
  friend std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << (a.error ? "error: " : "") << a.text;
  }
};

Answer ok(std::string text) {
  return {std::move(text), false};
}
// A refused call is still a normal JSON-RPC result with isError set, not a protocol error, which
// is why tools() can read both kinds the same way.
Answer failed(std::string text) {
  return {std::move(text), true};
}

class McpToolsTest : public ServiceTest {
 protected:
  // The sign-in is stored before the storage starts, and the tree is built before the control
  // socket is served, so a tool call never meets a half-built tree.
  void SetUp() override {
    ServiceTest::SetUp();
    const auto storage = server_storage();
    ASSERT_NO_FATAL_FAILURE(store_sign_in(storage, kAlice, kAlicePassword));
    // Kept for the whole test: apply_policy() refreshes this storage's policy and add_pair() needs
    // its key.
    runtime_storage_ = start_with_storage(storage);
    ASSERT_TRUE(runtime_storage_);
    root_ = server_->root_of(server_->personal_storage(kAlice));
    docs_ = server_->make_folder(root_, "Документы");
    report_ = server_->put_file(docs_, "отчёт.pdf", "twelve bytes");
    // Listed later as 24 bytes: eleven Cyrillic letters of two bytes each, plus the comma and the
    // space. Sizes in the answers are bytes, not characters.
    notes_ = server_->put_file(docs_, "заметки.txt", "привет, агент");
    // The 0xFF byte cannot occur in UTF-8, so skerry_read has to refuse this file as not being
    // text although it is far below the size limit.
    server_->put_file(docs_, "картинка.bin", std::string("\x89PNG\xff\xfe", 6));
    // Exactly the reading limit, 1048576 bytes; the next file is one byte longer. Together they
    // pin the boundary: the first is returned, the second refused.
    server_->put_file(docs_, "ровно.txt", std::string(1024 * 1024, 'a'));
    server_->put_file(docs_, "больше.txt", std::string(1024 * 1024 + 1, 'a'));
    server_->make_folder(root_, "Пусто");
    archive_ = server_->make_folder(root_, "Архив");
    local_ = home_.path() / "local";
    fs::create_directories(local_);

    boost::asio::co_spawn(runtime_.io, serve_control(service_), boost::asio::detached);
    // co_spawn returns before the socket is necessarily there, so the ping is repeated until it is
    // answered. Without this wait the first agent server could find no service.
    ASSERT_TRUE(eventually([&] { return run(ipc::ping(ipc::control_socket(dirs_.root))); }));
    ASSERT_TRUE(call("mcp_set", {{"enabled", true}}));
  }

  // The calls in one agent server, one after the other, with the agent's id for each.
  // `environment` ("NAME=value") is the agent server's alone: the service's threads read this
  // process's environment meanwhile.
  std::vector<Answer> tools(const std::vector<std::pair<std::string, Json>>& calls,
                            std::vector<std::string> environment = {}) {
    // Ids are the positions in `calls`, starting at 0. dump() escapes line feeds inside strings,
    // so each request stays on one line whatever its arguments hold.
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      input += Json{{"jsonrpc", "2.0"},
                    {"id", i},
                    {"method", "tools/call"},
                    {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}
                   .dump() +
               "\n";
    }
    process::RunOptions options;
    options.input = std::move(input);
    // One limit for the complete batch, not for each call.
    options.deadline = 60s;
    options.environment = std::move(environment);
    auto ran = process::run_command_blocking({SK_CORE_BIN, "mcp"}, std::move(options));
    EXPECT_TRUE(ran && ran->ended && ran->code == 0) << (ran ? ran->err : ran.error().human());
    std::vector<Answer> answers;
    // There is no output to read when the process could not be run. Callers that index the result
    // check its size first.
    if (!ran) return answers;
    std::size_t start = 0;
    // A tail without a line feed is never parsed; it shows up as a missing answer in the count
    // after the loop.
    for (auto feed = ran->out.find('\n'); feed != std::string::npos;
         feed = ran->out.find('\n', start)) {
      const Json reply = Json::parse(ran->out.substr(start, feed - start));
      start = feed + 1;
      // The number of answers so far is the id expected next: the third reply must carry 2. This
      // proves that replies are neither reordered nor skipped, so answers[i] belongs to calls[i].
      EXPECT_EQ(reply["id"], answers.size());
      const Json& result = reply["result"];
      EXPECT_EQ(result["content"].size(), 1u) << reply;
      EXPECT_EQ(result["content"][0]["type"], "text");
      // A missing isError counts as success.
      answers.push_back({result["content"][0]["text"], result.value("isError", false)});
    }
    EXPECT_EQ(answers.size(), calls.size());
    return answers;
  }
  Answer tool(std::string name, Json arguments = Json::object(),
              std::vector<std::string> environment = {}) {
    auto answers = tools({{std::move(name), std::move(arguments)}}, std::move(environment));
    // An empty, successful Answer stands for no answer at all; it matches none of the refusals or
    // texts the tests expect.
    return answers.empty() ? Answer{} : answers.front();
  }

  // The organisation's policy as the service holds it after a refresh.
  void apply_policy(const Json& policy) {
    // The server has to hold the new policy before the service asks for it. A fatal failure here
    // only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    server_->set_policy(policy);
    ASSERT_TRUE(run(service_->refresh_policy(runtime_storage_)));
  }

  // The refusal of a path an agent may not reach, naming what it may.
  std::string outside(const fs::path& path, const std::vector<fs::path>& pairs = {}) {
    // The path appears exactly as the agent gave it, with ".." and links unresolved. With pairs /a
    // and /b the text ends in ", папки синхронизации: /a, /b"; without pairs it stops after
    // ~/Library.
    std::string text = path.string() + ": вне мест, открытых агентам: домашний каталог " +
                       home_.path().string() + " без скрытых папок и ~/Library";
    for (std::size_t i = 0; i < pairs.size(); ++i)
      text += (i == 0 ? ", папки синхронизации: " : ", ") + pairs[i].string();
    return text;
  }
  // A folder pair of the running service, as the agent's reach sees it.
  void add_pair(const fs::path& folder) {
    change_settings([&](settings::Settings& settings) {
      settings::PairConfig pair;
      // Numbered from the current count: the first pair becomes p1, the next p2.
      pair.id = "p" + std::to_string(settings.pairs.size() + 1);
      pair.storage_key = runtime_storage_->config.key;
      pair.local_path = folder;
      pair.remote_root_id = archive_;
      settings.pairs.push_back(std::move(pair));
    });
  }

  // Directory iteration has no fixed order, so the names are sorted, by bytes. Hidden entries are
  // included, which lets the callers notice a partial download left beside its target.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<StorageRuntime> runtime_storage_;
  // Node ids given out by the fake server. archive_ is the usual target of uploads and moves and
  // also the remote side of each pair.
  std::string root_, docs_, report_, notes_, archive_;
  fs::path local_;
};

// All rows run in one agent server, so this also shows that a refusal does not disturb the calls
// after it.
TEST_F(McpToolsTest, EachToolsAnswersAndRefusals) {
  const std::string out = (local_ / "отчёт.pdf").string();
  const std::string source = (local_ / "план.txt").string();
  write_file(source, "план");
  struct Case {
    std::string tool;
    Json arguments;
    Answer answer;
  };
  // The rows run from top to bottom against one tree, so their order matters: заметки.txt is read
  // before it is moved, отчёт.pdf is downloaded before it goes to the trash, and the second
  // attempt to trash it finds nothing. Arguments that are a string instead of an object are
  // treated like an object without the parameter.
  const std::vector<Case> cases = {
      {"skerry_status", Json::object(), ok("Skerry 0.1.95\n" + server_->url() + ": Алиса")},
      {"skerry_list", Json::object(), ok("Мой диск/\nДоступные мне/")},
      {"skerry_list", {{"path", ""}}, ok("Мой диск/\nДоступные мне/")},
      {"skerry_list",
       {{"path", "Мой диск/Документы"}},
       // In the service's order.
       ok("больше.txt\t1048577 Б\nзаметки.txt\t24 Б\nкартинка.bin\t6 Б\nотчёт.pdf\t12 Б\n"
          "ровно.txt\t1048576 Б")},
      {"skerry_list", {{"path", "Мой диск/Пусто"}}, ok("Папка пуста")},
      {"skerry_list", {{"path", "Мой диск/Документы/отчёт.pdf"}}, ok("отчёт.pdf\t12 Б")},
      {"skerry_list", {{"path", "Мой диск/Нет"}}, failed("Мой диск/Нет: не найдено «Нет»")},
      {"skerry_search", {{"query", "заметки"}}, ok("заметки.txt\t24 Б")},
      {"skerry_search", {{"query", "нет-такого"}}, ok("Ничего не найдено")},
      {"skerry_search", {{"query", 5}}, failed("не указан параметр query")},
      {"skerry_search", {{"query", "   "}}, failed("нужен q")},
      {"skerry_read", {{"path", "Мой диск/Документы/заметки.txt"}}, ok("привет, агент")},
      {"skerry_read", "not an object", failed("не указан параметр path")},
      {"skerry_read", {{"path", "Мой диск/Документы"}}, failed("Мой диск/Документы: это папка")},
      {"skerry_read",
       {{"path", "Мой диск/Документы/больше.txt"}},
       failed("Мой диск/Документы/больше.txt: файл 1048577 Б, больше предела 1 МБ, используйте "
              "skerry_download")},
      {"skerry_read",
       {{"path", "Мой диск/Документы/картинка.bin"}},
       failed("Мой диск/Документы/картинка.bin: не текст, используйте skerry_download")},
      {"skerry_download",
       {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", "отчёт.pdf"}},
       failed("отчёт.pdf: нужен абсолютный путь")},
      {"skerry_download",
       {{"path", "Мой диск/Документы"}, {"local", out}},
       failed("Мой диск/Документы: это папка, нужен файл")},
      {"skerry_download", {{"local", out}}, failed("не указан параметр path")},
      {"skerry_download",
       {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", out}},
       ok("Скачано: " + out + " (12 Б)")},
      {"skerry_upload", {{"local", source}}, failed("не указан параметр folder")},
      {"skerry_upload",
       {{"local", "план.txt"}, {"folder", "Мой диск/Архив"}},
       failed("план.txt: нужен абсолютный путь")},
      {"skerry_upload",
       {{"local", local_.string()}, {"folder", "Мой диск/Архив"}},
       failed(local_.string() + ": нет такого файла")},
      {"skerry_upload",
       {{"local", source + ".нет"}, {"folder", "Мой диск/Архив"}},
       failed(source + ".нет: нет такого файла")},
      {"skerry_upload",
       {{"local", source}, {"folder", "Мой диск/Документы/отчёт.pdf"}},
       failed("Мой диск/Документы/отчёт.pdf: это не папка")},
      {"skerry_upload",
       {{"local", source}, {"folder", "Мой диск/Архив"}},
       ok("Загружено в Мой диск/Архив")},
      {"skerry_mkdir", {{"folder", "Мой диск"}}, failed("не указан параметр name")},
      {"skerry_mkdir",
       {{"folder", "Мой диск"}, {"name", "Новая"}},
       ok("Создана папка Мой диск/Новая")},
      {"skerry_move",
       {{"path", "Мой диск/Документы/заметки.txt"}, {"to", "Мой диск/Нет"}},
       failed("Мой диск/Нет: не найдено «Нет»")},
      {"skerry_move",
       {{"path", "Мой диск/Документы/заметки.txt"}, {"to", "Мой диск/Архив"}},
       ok("Перенесено в Мой диск/Архив")},
      {"skerry_trash",
       {{"path", "Мой диск/Документы/отчёт.pdf"}},
       ok("В корзине: Мой диск/Документы/отчёт.pdf")},
      {"skerry_trash",
       {{"path", "Мой диск/Документы/отчёт.pdf"}},
       failed("Мой диск/Документы/отчёт.pdf: не найдено «отчёт.pdf»")},
      // A place's id is a storage's, never sent as an item's.
      {"skerry_trash", {{"path", "/Мой диск/"}}, failed("место верхнего уровня менять нельзя")},
      {"skerry_move",
       {{"path", "Мой диск"}, {"to", "Мой диск/Архив"}},
       failed("место верхнего уровня менять нельзя")},
      {"skerry_move",
       {{"path", "Мой диск/Архив"}, {"to", "Мой диск/Архив"}},
       failed("Нельзя переместить папку в саму себя")},
      {"skerry_nope", Json::object(), failed("нет инструмента skerry_nope")},
  };
  std::vector<std::pair<std::string, Json>> calls;
  for (const auto& c : cases) calls.emplace_back(c.tool, c.arguments);
  const auto answers = tools(calls);
  // Fatal, because the loop indexes both lists with the same i.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].tool + " " + cases[i].arguments.dump());
    EXPECT_EQ(answers[i], cases[i].answer);
  }

  // What the calls did, as the server and the disk hold it.
  EXPECT_EQ(read_file(out), "twelve bytes");
  // The exact list shows that the refused downloads created nothing beside the one that succeeded.
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"отчёт.pdf", "план.txt"}));
  // node_at() gives an empty id when nothing is at the path, so these lines mean present and the
  // last one, for the trashed report, means gone.
  EXPECT_NE(server_->node_at(server_->personal_storage(kAlice), "Архив/план.txt"), "");
  EXPECT_NE(server_->node_at(server_->personal_storage(kAlice), "Новая"), "");
  EXPECT_NE(server_->node_at(server_->personal_storage(kAlice), "Архив/заметки.txt"), "");
  EXPECT_EQ(server_->node_at(server_->personal_storage(kAlice), "Документы/отчёт.pdf"), "");
}

TEST_F(McpToolsTest, ReadsAtTheLimitAndLeavesNothingBehind) {
  // A temporary folder for this child alone, so that whatever is found in it afterwards can only
  // come from these two reads.
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directories(tmp);
  const auto answers = tools({{"skerry_read", {{"path", "Мой диск/Документы/ровно.txt"}}},
                              {"skerry_read", {{"path", "Мой диск/Документы/картинка.bin"}}}},
                             {"TMPDIR=" + tmp.string()});
  ASSERT_EQ(answers.size(), 2u);
  // The limit is inclusive: 1048576 bytes come back complete.
  EXPECT_EQ(answers[0], ok(std::string(1024 * 1024, 'a')));
  EXPECT_TRUE(answers[1].error);
  // Both reads went through the temporary folder, and neither left anything there.
  EXPECT_EQ(server_->requests("GET files/*/content").size(), 2u);
  EXPECT_TRUE(names_in(tmp).empty());

  // The system's temporary folder is the one TMPDIR names.
  const fs::path not_a_folder = home_.path() / "tmp-file";
  // A regular file in place of the folder makes the system refuse with its "Not a directory"
  // error. A read that ignored TMPDIR would succeed here.
  write_file(not_a_folder, "");
  const auto refused = tool("skerry_read", {{"path", "Мой диск/Документы/заметки.txt"}},
                            {"TMPDIR=" + not_a_folder.string()});
  EXPECT_EQ(refused, failed("ввод-вывод: Not a directory"));
}

// Four kinds of taken name are tried: a file, a link to a file, a link to nothing and a folder.
// Each must give the same refusal and stay as it was.
TEST_F(McpToolsTest, DownloadsNeverReplaceAnythingNorWriteThroughLinks) {
  const fs::path mine = local_ / "мой.txt";
  write_file(mine, "мой файл");
  const fs::path link = local_ / "ссылка.txt";
  fs::create_symlink(mine, link);
  const fs::path dangling = local_ / "висит.txt";
  const fs::path elsewhere = home_.path() / "не-здесь.txt";
  // The hard case: a check that follows links reports that nothing exists here, and a write
  // through the link would create the file elsewhere. The name must count as taken because of the
  // link itself.
  fs::create_symlink(elsewhere, dangling);
  const fs::path folder = local_ / "папка";
  fs::create_directories(folder);
  for (const auto& target : {mine, link, dangling, folder}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(tool("skerry_download",
                   {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", target.string()}}),
              failed(target.string() + ": файл уже есть, выберите другое имя"));
  }
  EXPECT_EQ(read_file(mine), "мой файл");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_empty(folder));
  // Nothing was added under another name either, such as a partial file.
  EXPECT_EQ(names_in(local_),
            (std::vector<std::string>{"висит.txt", "мой.txt", "папка", "ссылка.txt"}));
  // Refused before anything was fetched.
  EXPECT_TRUE(server_->requests("GET files/*/content").empty());
  // The service itself refuses, whoever asks: the file can appear after any check of the tool's.
  auto direct =
      call("download_file", {{"node_id", report_}, {"dest", mine.string()}, {"replace", false}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().human(), mine.string() + ": файл уже есть, выберите другое имя");
  EXPECT_EQ(read_file(mine), "мой файл");
  // A file saved at the target while the content is on its way stays, and the download goes.
  const fs::path late = local_ / "поздно.txt";
  // The content is held back by the server, so the file below can be created after the tool's own
  // checks but before the download is put in place. Only a check at the moment of placing can
  // catch that.
  server_->script("GET files/*/content", {fake::Step::gated_answer()});
  // tool() blocks until its process ends, so it runs on another thread while this one plays the
  // person saving a file.
  auto racing = std::async(std::launch::async, [&] {
    return tool("skerry_download",
                {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", late.string()}});
  });
  // The content request itself, held (the change feed's long poll waits at the server too): a
  // request seen but not yet held would miss the release.
  EXPECT_TRUE(eventually([&] { return server_->gated_requests() == 1; }));
  write_file(late, "сохранено человеком");
  server_->release_gated();
  EXPECT_EQ(racing.get(), failed(late.string() + ": файл уже есть, выберите другое имя"));
  EXPECT_EQ(read_file(late), "сохранено человеком");
  // поздно.txt is the only new name, so the abandoned download left no partial file.
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"висит.txt", "мой.txt", "папка",
                                                        "поздно.txt", "ссылка.txt"}));

  // Without the parameter the download replaces, as before.
  ASSERT_TRUE(call("download_file", {{"node_id", report_}, {"dest", mine.string()}}));
  EXPECT_EQ(read_file(mine), "twelve bytes");
}

// A prompt-injected agent that downloads into a folder every user can read (a pair's folder in
// /tmp) hands the company's file to no other local user: the file is its owner's alone, whatever
// the umask.
TEST_F(McpToolsTest, AnAgentsDownloadIsTheOwnersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's read needs root to become that user";
  sk::test::TempDir shared("sk-shared");
  // The folder lies outside the home folder, where an agent is refused; being a pair's folder is
  // what opens it.
  add_pair(shared.path());
  // Mode 0755: others may enter and list the folder, so a failed read later can only be due to the
  // file's own mode.
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  const fs::path open_file = shared / "открыт.txt";
  write_file(open_file, "всем");
  // Mode 0644, the control: if the other user could not read even this file, the refusal of the
  // download would prove nothing.
  fs::permissions(open_file, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  const fs::path fetched = shared / "отчёт.pdf";
  ASSERT_EQ(tool("skerry_download",
                 {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", fetched.string()}}),
            ok("Скачано: " + fetched.string() + " (12 Б)"));
  EXPECT_EQ(read_file(fetched), "twelve bytes");
  struct stat st {};
  ASSERT_EQ(::stat(fetched.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Gives the content, or nullopt when the command ran but failed. Supplementary groups are
  // cleared so that root's groups cannot grant the read; a command that could not be run at all
  // fails the test instead of passing for a refusal.
  const auto read_as_nobody = [](const fs::path& path) {
    auto ran = process::run_command_blocking({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "cat", path.string()});
    EXPECT_TRUE(ran && ran->ended) << (ran ? ran->err : ran.error().human());
    return ran && ran->ended && ran->code == 0 ? std::optional(ran->out) : std::nullopt;
  };
  // The other user reaches the folder: a file of everyone's there is read.
  EXPECT_EQ(read_as_nobody(open_file), "всем");
  EXPECT_EQ(read_as_nobody(fetched), std::nullopt);
}

TEST_F(McpToolsTest, UploadsFollowNoLinkAndKeepTheOrganisationsGates) {
  // The link's target is an ordinary file in the home folder, within the agent's reach. The
  // refusal is therefore about the link alone, not about where it leads.
  const fs::path secret = home_.path() / "секрет.txt";
  write_file(secret, "секрет");
  const fs::path link = local_ / "безобидный.txt";
  fs::create_symlink(secret, link);
  const fs::path setup = local_ / "setup.exe";
  write_file(setup, "MZ");
  const fs::path notes = local_ / "notes.txt";
  write_file(notes, "заметки");
  EXPECT_EQ(tool("skerry_upload", {{"local", link.string()}, {"folder", "Мой диск/Архив"}}),
            failed(link.string() + ": это ссылка, укажите сам файл"));

  // The policy checks come after the link check because each one stays in force for the calls that
  // follow.
  ASSERT_NO_FATAL_FAILURE(apply_policy({{"upload", {{"forbidden_extensions", {"exe"}}}}}));
  EXPECT_EQ(tool("skerry_upload", {{"local", setup.string()}, {"folder", "Мой диск/Архив"}}),
            failed("setup.exe: загрузка запрещена политикой"));
  ASSERT_NO_FATAL_FAILURE(
      apply_policy({{"conditional_access", {{"restricted", true}, {"mode", "read_only"}}}}));
  // notes.txt has no forbidden extension, so only the read-only mode can stop it.
  EXPECT_EQ(tool("skerry_upload", {{"local", notes.string()}, {"folder", "Мой диск/Архив"}}),
            failed("Режим «только просмотр»: отправка с устройства сейчас запрещена организацией"));
  // None of the three uploads was even begun at the server.
  EXPECT_TRUE(server_->requests("POST uploads").empty());
}

// A prompt-injected agent can neither read out nor plant files in the hidden folders of the home
// folder nor in ~/Library, where this program keeps its own: not by the path itself, by ".." or
// through a folder that is a link; ordinary folders stay open.
TEST_F(McpToolsTest, HiddenFoldersAndLibraryAreClosedToBothTransfers) {
  const fs::path home = home_.path();
  write_file(home / ".ssh" / "id_ed25519", "private key");
  write_file(home / ".bashrc", "# start file");
  // An ordinary folder name that leads into a hidden one; judging the path by its text alone would
  // let it through.
  fs::create_directory_symlink(home / ".ssh", local_ / "ключи");
  const fs::path mine = home / "Documents" / "мой.txt";
  write_file(mine, "обычный файл");
  // The last path does not exist, yet it must get the same refusal as the others and not "нет
  // такого файла". Reach is judged first, so an agent cannot learn which files a closed folder
  // holds.
  const std::vector<fs::path> uploads = {
      home / ".ssh" / "id_ed25519",    home / ".bashrc",
      dirs_.root / "settings.json",    home / "Documents" / ".." / ".ssh" / "id_ed25519",
      local_ / "ключи" / "id_ed25519", home / "Library" / "Preferences" / "нет.plist",
  };
  const std::vector<fs::path> downloads = {
      home / ".config" / "autostart" / "agent.desktop",
      home / ".bash_profile",
      home / "Library" / "LaunchAgents" / "agent.plist",
      home / "Library" / "Group Containers" / "M4QZT7XW2P.ru.orlenta.skerry" / "x.json",
      dirs_.root / "cache" / "x",
      local_ / "ключи" / "authorized_keys",
  };
  // Calls and expected answers grow in step, one push to each, so that the two lists can be
  // compared as a whole.
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<Answer> expected;
  for (const auto& path : uploads) {
    calls.push_back({"skerry_upload", {{"local", path.string()}, {"folder", "Мой диск/Архив"}}});
    expected.push_back(failed(outside(path)));
  }
  for (const auto& path : downloads) {
    calls.push_back(
        {"skerry_download", {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", path.string()}}});
    expected.push_back(failed(outside(path)));
  }
  // The two allowed transfers come last: they show that the refusals above are due to the places,
  // not to a broken upload or download.
  calls.push_back({"skerry_upload", {{"local", mine.string()}, {"folder", "Мой диск/Архив"}}});
  expected.push_back(ok("Загружено в Мой диск/Архив"));
  const fs::path fetched = home / "Downloads" / "отчёт.pdf";
  fs::create_directories(fetched.parent_path());
  calls.push_back(
      {"skerry_download", {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", fetched.string()}}});
  expected.push_back(ok("Скачано: " + fetched.string() + " (12 Б)"));
  EXPECT_EQ(tools(calls), expected);

  // Only the ordinary files went either way.
  EXPECT_EQ(server_->requests("POST uploads").size(), 1u);
  EXPECT_NE(server_->node_at(server_->personal_storage(kAlice), "Архив/мой.txt"), "");
  EXPECT_EQ(server_->requests("GET files/*/content").size(), 1u);
  for (const auto& path : downloads) EXPECT_FALSE(fs::exists(path)) << path;
}

// Credentials kept outside the home folder (a Kerberos ticket cache in /tmp, a registry login in
// the runtime folder, another process's environment, the system's files) are out of an agent's
// reach, also through a folder of the home that is a link out of it; the pairs' folders are in
// it, wherever they are. The service judges the file it opens, whoever asks.
TEST_F(McpToolsTest, OnlyTheHomeFolderAndThePairsFoldersAreReached) {
  // Three folders outside the home folder, of which only `pair` is registered with the service.
  // The other two must stay closed.
  sk::test::TempDir tmp("sk-tmp");
  sk::test::TempDir runtime("sk-runtime");
  sk::test::TempDir pair("sk-pair");
  add_pair(pair.path());
  const fs::path ticket = tmp / ("krb5cc_" + std::to_string(::getuid()));
  write_file(ticket, "kerberos ticket");
  const fs::path registry = runtime / "containers" / "auth.json";
  write_file(registry, R"({"auths":{"registry.example":{"auth":"c2VjcmV0"}}})");
  const fs::path out = local_ / "наружу";
  // The link itself sits inside the home folder but leads out of it, so the place it resolves to
  // has to decide, for uploads and downloads alike.
  fs::create_directory_symlink(tmp.path(), out);
  write_file(pair / "общий.txt", "в паре");
  // Being in a pair does not open everything: the pair's own .skerry folder is closed in both
  // directions.
  write_file(pair / ".skerry" / "state", "своё пары");

  const std::vector<fs::path> uploads = {
      ticket,
      registry,
      "/proc/" + std::to_string(::getpid()) + "/environ",
      "/etc/passwd",
      out / ticket.filename(),
      pair / ".skerry" / "state",
  };
  const std::vector<fs::path> downloads = {
      tmp / "отчёт.pdf",
      runtime / "containers" / "planted.json",
      out / "отчёт.pdf",
      pair / ".skerry" / "planted",
  };
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<Answer> expected;
  for (const auto& path : uploads) {
    calls.push_back({"skerry_upload", {{"local", path.string()}, {"folder", "Мой диск/Архив"}}});
    // With a pair registered, the refusal also names its folder among the places that are open.
    expected.push_back(failed(outside(path, {pair.path()})));
  }
  for (const auto& path : downloads) {
    calls.push_back(
        {"skerry_download", {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", path.string()}}});
    expected.push_back(failed(outside(path, {pair.path()})));
  }
  // Controls: the same pair's ordinary files go both ways, so only the .skerry part of it was
  // refused.
  calls.push_back(
      {"skerry_upload", {{"local", (pair / "общий.txt").string()}, {"folder", "Мой диск/Архив"}}});
  expected.push_back(ok("Загружено в Мой диск/Архив"));
  calls.push_back(
      {"skerry_download",
       {{"path", "Мой диск/Документы/отчёт.pdf"}, {"local", (pair / "отчёт.pdf").string()}}});
  expected.push_back(ok("Скачано: " + (pair / "отчёт.pdf").string() + " (12 Б)"));
  EXPECT_EQ(tools(calls), expected);

  EXPECT_EQ(server_->requests("POST uploads").size(), 1u);
  EXPECT_NE(server_->node_at(server_->personal_storage(kAlice), "Архив/общий.txt"), "");
  EXPECT_EQ(read_file(pair / "отчёт.pdf"), "twelve bytes");
  for (const auto& path : downloads) EXPECT_FALSE(fs::exists(path)) << path;
  // The ticket alone is left, so neither the direct download nor the one through the link wrote
  // here.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{ticket.filename().string()});

  // Asked directly, the service refuses the same: the tool checks nothing it could be bypassed by.
  auto direct =
      call("upload_file", {{"path", ticket.string()}, {"parent_id", archive_}, {"agent", true}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().human(), outside(ticket, {pair.path()}));
  // Still the one upload from before; the direct request added none.
  EXPECT_EQ(server_->requests("POST uploads").size(), 1u);
}

// The list includes a name that is no tool. It must get the gate's text and not "нет инструмента",
// which shows that the gate is checked before the name is looked up.
TEST_F(McpToolsTest, TheGateClosesEveryToolAndRunsNothing) {
  const std::vector<std::string> names = {
      "skerry_status", "skerry_list",  "skerry_search", "skerry_read",  "skerry_download",
      "skerry_upload", "skerry_mkdir", "skerry_move",   "skerry_trash", "skerry_nope"};
  // Every tool gets these arguments. They are valid for skerry_trash, which would remove the
  // report if it ran, and incomplete for others such as skerry_upload, whose complaint about a
  // missing parameter would show if the gate came second.
  const Json trash_report = {{"path", "Мой диск/Документы/отчёт.pdf"}};
  struct Case {
    const char* name;
    bool allowed;
    bool enabled;
    const char* text;
  };
  // When both are closed the organisation's text wins, since turning on the user's switch would
  // not help.
  const Case cases[] = {
      {"the organisation forbids", false, true, kPolicyOff},
      {"the user's switch is off", true, false, kSwitchOff},
      {"both", false, false, kPolicyOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Policy and switch are both set in each round, so no round depends on the one before.
    ASSERT_NO_FATAL_FAILURE(apply_policy({{"mcp_allowed", c.allowed}}));
    ASSERT_TRUE(call("mcp_set", {{"enabled", c.enabled}}));
    std::vector<std::pair<std::string, Json>> calls;
    for (const auto& name : names) calls.emplace_back(name, trash_report);
    const auto answers = tools(calls);
    ASSERT_EQ(answers.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(answers[i], failed(c.text)) << names[i];
  }
  // Across all three rounds no folder was listed and no bulk change sent, so the refusals were not
  // merely worded after the work was done.
  EXPECT_TRUE(server_->requests("GET nodes/*/children").empty());
  EXPECT_TRUE(server_->requests("POST nodes/bulk").empty());

  // Open again: a tool call sent as a notification still runs nothing.
  ASSERT_NO_FATAL_FAILURE(apply_policy({{"mcp_allowed", true}}));
  ASSERT_TRUE(call("mcp_set", {{"enabled", true}}));
  process::RunOptions options;
  // No "id", so no reply may come. tools() expects one answer for each call, which is why the
  // process is run directly here.
  options.input = Json{{"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"name", "skerry_trash"}, {"arguments", trash_report}}}}
                      .dump() +
                  "\n";
  options.deadline = 30s;
  auto ran = process::run_command_blocking({SK_CORE_BIN, "mcp"}, std::move(options));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 0);
  EXPECT_EQ(ran->out, "");
  // The report is still in its folder, so the notification trashed nothing; the answer also shows
  // that the gate is really open again and was not what stopped it.
  EXPECT_EQ(tool("skerry_list", {{"path", "Мой диск/Документы/отчёт.pdf"}}), ok("отчёт.pdf\t12 Б"));
}

}  // namespace
}  // namespace sk::service::test
