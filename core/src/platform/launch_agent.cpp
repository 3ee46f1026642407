/*
 * Installs, queries, restarts and removes a per-user service through launchctl or systemctl. Each
 * backend derives the definition file's path and text from the job, writes the file and then
 * drives its tool through run_tool, which turns a failed start into an error and leaves a nonzero
 * exit for the caller to judge. The file must be on disk before the tool is asked to load it;
 * removal runs the other way round, stopping the agent first and deleting its file after. Backends
 * keep nothing between calls but their Host, so whether an agent is loaded is asked of the tool
 * each time.
 */
#include "platform/launch_agent.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"

namespace sk::launch {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The agent files are read by the service manager, which refuses files others may write.
constexpr unsigned kAgentFileMode = 0644;

Error no_home() {
  return Error::message("нет домашнего каталога");
}

// The agent's file inside `folder`, never elsewhere: the instance name is one plain component.
Result<fs::path> agent_file(const std::optional<fs::path>& home, const fs::path& folder,
                            std::string_view instance, std::string_view extension) {
  if (!home) return unexpected(no_home());
  // The explicit length of 2 makes the NUL byte part of the searched set; a plain literal would
  // end before it. A name such as "a/b" is refused because it would lead into another folder, and
  // an empty one because it would leave the bare prefix as the label.
  if (instance.empty() || instance.find_first_of(std::string_view("/\0", 2)) != instance.npos) {
    return unexpected(Error::message(
        fmt::format("имя инстанса не годится для агента: {}", utf8::lossy(instance))));
  }
  // The label prefix already ends in a dot, so instance "work" with ".service" gives a file name
  // of the prefix followed by "work.service".
  return *home / folder / (label(instance) + std::string(extension));
}

// Creates the missing parent folders first, as a fresh account may have none; folders that already
// exist are no error. The ".part" name is a sibling of the target, in the same folder, and does
// not end in the extension of an agent file.
Result<Ok> write_agent_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected(Error::io(ec));
  return files::replace_whole(path.string() + ".part", path, text, kAgentFileMode);
}

// A file that is not there makes fs::remove return false without setting the error code, so
// removing a missing agent file succeeds.
Result<Ok> remove_agent_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return unexpected(Error::io(ec));
  return Ok{};
}

std::string trimmed(std::string text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlanks);
  // An all-blank text ends here, so below both positions are known to exist. For " ok\n" first is
  // 1 and last is 2, and substr(1, 2) gives "ok".
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A tool's run: whether it exited with 0, and its outputs joined and trimmed.
struct ToolResult {
  bool ok = false;
  std::string text;
};

// A tool that cannot be started is named in the error: on a system without this service manager
// that is the whole story.
Task<Result<ToolResult>> run_tool(std::vector<std::string> argv) {
  // Copied before argv is moved away, because the error text still needs it. The vector must not
  // be empty; both callers put the tool's path in front.
  const std::string tool = argv.front();
  auto running = process::run_command(std::move(argv));
  auto ran = co_await std::move(running);
  if (!ran) {
    co_return unexpected(
        Error::message(fmt::format("не удалось запустить {}: {}", tool, ran.error().human())));
  }
  // A nonzero exit is still a value here, not an error: install retries on it and uninstall passes
  // over it. Standard error follows standard output directly, so a message from either stream
  // reaches the error texts.
  co_return ToolResult{ran->success(), trimmed(utf8::lossy(ran->out) + utf8::lossy(ran->err))};
}

// Common base of the two backends: it owns the Host and supplies the wait that launchd's polling
// and retries use.
class Backend : public LaunchAgent {
 protected:
  explicit Backend(Host host) : host_(std::move(host)) {}

  Task<void> pause(std::chrono::milliseconds length) {
    // A pause supplied by the host replaces the timer entirely, so the loops above it can run
    // without real time passing.
    if (host_.pause) {
      auto pausing = host_.pause(length);
      co_await std::move(pausing);
      co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    // as_tuple hands the timer's error code back as a value instead of throwing it. The value is
    // dropped, so a wait that ends with an error just ends early.
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
  }

  Host host_;
};

// --- launchd

std::string xml_text(std::string_view text) {
  std::string out;
  // Only the three characters that matter between tags are replaced; quotes may stay, since the
  // results are placed in element text and not in attributes. Each input character is looked at
  // once, so the ampersands of the replacements are not escaped again.
  for (const char c : utf8::lossy(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Drives launchd through launchctl. Apart from bootstrap, which takes the domain and the file, the
// commands address the agent by its service target: for uid 501 that is "gui/501/" followed by the
// label.
class Launchd final : public Backend {
 public:
  explicit Launchd(Host host) : Backend(std::move(host)) {}

  Result<fs::path> file_path(std::string_view instance) const override {
    return agent_file(host_.home, "Library/LaunchAgents", instance, ".plist");
  }

  Task<Result<fs::path>> install(AgentJob job) override {
    auto path = file_path(job.instance);
    if (!path) co_return unexpected(std::move(path.error()));
    if (auto written = write_agent_file(*path, launchd::plist(job)); !written) {
      co_return unexpected(std::move(written.error()));
    }
    const std::string target = service_target(job.instance);
    // The result is dropped, because bootout also fails when no agent is loaded, the usual case on
    // a first install. Without this step an agent already loaded would keep running under its old
    // definition.
    auto booting_out = launchctl({"bootout", target});
    co_await std::move(booting_out);
    // The old agent goes in its own time; after five seconds the bootstrap is tried all the same.
    for (int tries = 0; tries < 50; ++tries) {
      auto asking = is_loaded(job.instance);
      // This is also false when launchctl cannot be started; the loop then ends and the bootstrap
      // below reports that failure.
      if (!co_await std::move(asking)) break;
      auto waiting = pause(100ms);
      co_await std::move(waiting);
    }
    std::string last;
    // A refused bootstrap is tried up to five times. The waits after the refusals grow from 300 ms
    // through 600, 900 and 1200 to 1500 ms, 4.5 seconds in all, and then the text of the last
    // refusal is returned.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      auto booting = launchctl({"bootstrap", domain(), path->string()});
      auto booted = co_await std::move(booting);
      // Only a nonzero exit is worth another attempt; a tool that could not be run ends the
      // install at once.
      if (!booted) co_return unexpected(std::move(booted.error()));
      if (booted->ok) co_return *path;
      // launchd may have had the agent already and still refuse the second load.
      auto asking = is_loaded(job.instance);
      if (co_await std::move(asking)) co_return *path;
      last = std::move(booted->text);
      auto waiting = pause(300ms * attempt);
      co_await std::move(waiting);
    }
    co_return unexpected(Error::message(fmt::format("launchctl bootstrap: {}", last)));
  }

  // An agent counts as loaded when "launchctl print" finds its target and exits with 0. Failure to
  // run the tool reads as not loaded, so callers cannot tell the two apart.
  Task<bool> is_loaded(std::string instance) override {
    auto printing = launchctl({"print", service_target(instance)});
    auto printed = co_await std::move(printing);
    co_return printed && printed->ok;
  }

  Task<Result<Ok>> restart(std::string instance) override {
    // With -k a running service is killed and started again; without it kickstart would leave a
    // running one alone. The agent has to be loaded already, as nothing here bootstraps it.
    auto kicking = launchctl({"kickstart", "-k", service_target(instance)});
    auto kicked = co_await std::move(kicking);
    if (!kicked) co_return unexpected(std::move(kicked.error()));
    if (!kicked->ok) {
      co_return unexpected(Error::message(fmt::format("launchctl kickstart: {}", kicked->text)));
    }
    co_return Ok{};
  }

  Task<Result<Ok>> uninstall(std::string instance) override {
    // The path is settled before anything is stopped, so a refused name or an unknown home folder
    // leaves the agent untouched.
    auto path = file_path(instance);
    if (!path) co_return unexpected(std::move(path.error()));
    auto booting_out = launchctl({"bootout", service_target(instance)});
    co_await std::move(booting_out);
    // The outcome rests on the file alone: the bootout before it may fail for an agent that was
    // never loaded.
    co_return remove_agent_file(*path);
  }

 private:
  std::string domain() const { return fmt::format("gui/{}", host_.uid); }
  std::string service_target(std::string_view instance) const {
    return domain() + "/" + label(instance);
  }
  // Puts the tool's path in front, so callers pass just the subcommand and its operands.
  Task<Result<ToolResult>> launchctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), host_.tools.launchctl);
    return run_tool(std::move(arguments));
  }
};

// --- systemd

// A text as the unit file can hold it: no control characters (a line feed would start a
// directive of its own) and valid UTF-8, which systemd demands of unit files.
Result<std::string> unit_text(std::string text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there, count as
  // below 0x20, and have every Cyrillic path refused. Tabs are refused along with line feeds.
  const bool control = std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (control || !utf8::valid(text)) {
    return unexpected(
        Error::message(fmt::format("не годится для службы systemd: {}", utf8::lossy(text))));
  }
  return text;
}

// "%" starts a specifier everywhere in a unit file.
std::string unit_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    // "50%" is written as "50%%", which systemd reads back as a single percent sign.
    if (c == '%') out += '%';
  }
  return out;
}

// One word of a command line, quoted, "%" doubled against specifiers. Words hold none of the
// characters systemd's command lines read as quotes, escapes or variables (see `command_word`).
std::string unit_word(std::string_view word) {
  // The quotes keep a path with spaces one word: /opt/My App/run would otherwise be split after
  // "My". Nothing is escaped here, so the word must have been checked before.
  return "\"" + unit_value(word) + "\"";
}

// A path the unit's command line can carry. systemd reads quotes, escapes and "$" in its command
// lines its own way, and a unit whose program lies under such a name installs but never starts.
Result<std::string> command_word(std::string text) {
  if (text.find_first_of("$\"'\\") != std::string::npos) {
    return unexpected(Error::message(fmt::format(
        "systemd не запустит программу из папки, в имени которой есть $, \", ' или \\: {}",
        utf8::lossy(text))));
  }
  // The program's path passes both checks: the stricter one for command lines above, then the
  // general one for anything put in a unit file.
  return unit_text(std::move(text));
}

// Drives a systemd user unit through systemctl. It needs no waiting loop of its own, since one
// restart command covers both stopping the old process and starting the new one.
class Systemd final : public Backend {
 public:
  explicit Systemd(Host host) : Backend(std::move(host)) {}

  Result<fs::path> file_path(std::string_view instance) const override {
    return agent_file(host_.home, ".config/systemd/user", instance, ".service");
  }

  Task<Result<fs::path>> install(AgentJob job) override {
    auto path = file_path(job.instance);
    if (!path) co_return unexpected(std::move(path.error()));
    // The text is built before the disk is touched, so a path that a unit cannot hold leaves an
    // earlier unit file as it was.
    auto text = systemd::unit(job);
    if (!text) co_return unexpected(std::move(text.error()));
    if (auto written = write_agent_file(*path, *text); !written) {
      co_return unexpected(std::move(written.error()));
    }
    const std::string unit = unit_name(job.instance);
    // The manager reads the new file, the unit starts with the session, and a running service is
    // replaced so that a new executable takes effect.
    for (std::vector<std::string> step :
         {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", unit},
          std::vector<std::string>{"restart", unit}}) {
      // Kept for the error text, since the step itself is moved into the call.
      const std::string verb = step.front();
      auto running = systemctl(std::move(step));
      auto ran = co_await std::move(running);
      if (!ran) co_return unexpected(std::move(ran.error()));
      if (!ran->ok) {
        co_return unexpected(Error::message(fmt::format("systemctl {}: {}", verb, ran->text)));
      }
    }
    co_return *path;
  }

  Task<bool> is_loaded(std::string instance) override {
    // is-enabled tells whether the unit is set to start with the session, not whether it is
    // running now, so a stopped but enabled service still counts as loaded.
    auto asking = systemctl({"is-enabled", unit_name(instance)});
    auto answer = co_await std::move(asking);
    co_return answer && answer->ok;
  }

  Task<Result<Ok>> restart(std::string instance) override {
    auto restarting = systemctl({"restart", unit_name(instance)});
    auto restarted = co_await std::move(restarting);
    if (!restarted) co_return unexpected(std::move(restarted.error()));
    if (!restarted->ok) {
      co_return unexpected(Error::message(fmt::format("systemctl restart: {}", restarted->text)));
    }
    co_return Ok{};
  }

  // disable undoes the start at login and --now also stops the running service, which disable
  // alone would leave alive. The unit file is removed after that.
  Task<Result<Ok>> uninstall(std::string instance) override {
    auto path = file_path(instance);
    if (!path) co_return unexpected(std::move(path.error()));
    // Like launchctl's bootout: a unit that was never there fails, and that is no error.
    auto disabling = systemctl({"disable", "--now", unit_name(instance)});
    co_await std::move(disabling);
    if (auto removed = remove_agent_file(*path); !removed) co_return removed;
    // Makes the manager drop the definition whose file has just been deleted. Its result is not
    // looked at: with the file gone the uninstall counts as done.
    auto reloading = systemctl({"daemon-reload"});
    co_await std::move(reloading);
    co_return Ok{};
  }

 private:
  static std::string unit_name(std::string_view instance) { return label(instance) + ".service"; }
  Task<Result<ToolResult>> systemctl(std::vector<std::string> arguments) {
    // --user addresses the user's own manager; without it the system-wide one would be asked,
    // which does not look in the home folder for units.
    arguments.insert(arguments.begin(), {host_.tools.systemctl, "--user"});
    return run_tool(std::move(arguments));
  }
};

}  // namespace

// Joins without checking the name; unfit names are refused in agent_file.
std::string label(std::string_view instance) {
  return std::string(kLabelPrefix) + std::string(instance);
}

// RunAtLoad starts the service when the agent is loaded, KeepAlive starts it again after any exit,
// and ThrottleInterval keeps starts at least 5 seconds apart. Paths and names pass through
// xml_text, as an ampersand in a folder name would otherwise break the file. Each string under
// ProgramArguments is one argument without a shell between, so spaces need no quoting.
std::string launchd::plist(const AgentJob& job) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>{label}</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>{executable}</string>\n"
      "\t\t<string>serve</string>\n"
      "\t\t<string>--instance</string>\n"
      "\t\t<string>{instance}</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>KeepAlive</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Background</string>\n"
      "\t<key>ThrottleInterval</key>\n"
      "\t<integer>5</integer>\n"
      "\t<key>StandardOutPath</key>\n"
      "\t<string>{out}</string>\n"
      "\t<key>StandardErrorPath</key>\n"
      "\t<string>{err}</string>\n"
      "\t<key>EnvironmentVariables</key>\n"
      "\t<dict>\n"
      "\t\t<key>{variable}</key>\n"
      "\t\t<string>info</string>\n"
      "\t</dict>\n"
      "</dict>\n"
      "</plist>\n",
      fmt::arg("label", xml_text(label(job.instance))),
      fmt::arg("executable", xml_text(job.executable.string())),
      fmt::arg("instance", xml_text(job.instance)),
      fmt::arg("out", xml_text((job.logs / "service.out.log").string())),
      fmt::arg("err", xml_text((job.logs / "service.err.log").string())),
      fmt::arg("variable", log::kFilterVariable));
}

// Every text from the job is checked before any formatting, and the first refusal is returned as
// it is. Words of ExecStart are quoted, while the log paths and the description only get "%"
// doubled, because there the value runs to the end of the line. Restart and RestartSec play the
// part that KeepAlive and ThrottleInterval have in the property list.
Result<std::string> systemd::unit(const AgentJob& job) {
  auto instance = unit_text(job.instance);
  if (!instance) return instance;
  auto executable = command_word(job.executable.string());
  if (!executable) return executable;
  auto out = unit_text((job.logs / "service.out.log").string());
  if (!out) return out;
  auto err = unit_text((job.logs / "service.err.log").string());
  if (!err) return err;
  return fmt::format(
      "[Unit]\n"
      "Description=Skerry ({instance})\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={executable} \"serve\" \"--instance\" {instance_word}\n"
      "Environment={variable}=info\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "StandardOutput=append:{out}\n"
      "StandardError=append:{err}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      fmt::arg("instance", unit_value(*instance)), fmt::arg("executable", unit_word(*executable)),
      fmt::arg("instance_word", unit_word(*instance)), fmt::arg("variable", log::kFilterVariable),
      fmt::arg("out", unit_value(*out)), fmt::arg("err", unit_value(*err)));
}

std::unique_ptr<LaunchAgent> launchd_agent(Host host) {
  return std::make_unique<Launchd>(std::move(host));
}

std::unique_ptr<LaunchAgent> systemd_agent(Host host) {
  return std::make_unique<Systemd>(std::move(host));
}

// The choice is fixed at build time; the launchd backend is reached only through its own factory.
std::unique_ptr<LaunchAgent> system_agent(Host host) {
  return systemd_agent(std::move(host));
}

}  // namespace sk::launch
