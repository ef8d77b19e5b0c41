// road-launcher: the launcher's command layer without its window, for the
// road test. It builds the launcher's own application handle with every
// command body and calls the commands the window's pages call, in the
// settings folder and with the tools folder a launcher beside it would use
// (so it is copied next to the launcher's tools, like the launcher itself).
//
//   road-launcher setup <package.nup>   import_nup, save_dump, start_setup
//                                       and its end; prints the final status
//   road-launcher play [report]         play and its end (game_status); with
//                                       "report" also report_problem
//   road-launcher backups               backup_list
//   road-launcher restore <name>        backup_restore
//
// The launcher's check for a running game (which refuses an import or a
// restore while one runs) counts only games started from below HOME, the
// road test's own, so that the games of other tests on the machine do not.
//
// Every answer is printed as one line "<command> <json>" (or "<command>
// refused <text>"); the exit code is 0 when every command resolved. Each
// wait is bounded.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "core/app_handle.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "program/command_bodies.h"
#include "report/report.h"
#include "setup/setup_run.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerLimit = std::chrono::seconds(120);
constexpr auto kSetupLimit = std::chrono::seconds(400);
constexpr auto kPlayLimit = std::chrono::seconds(300);

std::mutex g_print;

void print(const std::string& line) {
  std::lock_guard hold(g_print);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Events as the page would receive them.
class PrintedEvents final : public launcher::EventSink {
 public:
  void emit(std::string_view event, const ordered_json& payload) override {
    if (event == "setup-status" || event == "game-status") print("event " + std::string(event) + " " + payload.dump());
  }
};

class Reply final : public launcher::CallReply {
 public:
  void resolve(const ordered_json& value) override { finish(true, value); }
  void reject(const ordered_json& error) override { finish(false, error); }
  std::optional<std::pair<bool, ordered_json>> wait() {
    if (future_.wait_for(kAnswerLimit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

 private:
  void finish(bool ok, const ordered_json& value) {
    std::lock_guard hold(lock_);
    if (!done_) promise_.set_value({ok, value});
    done_ = true;
  }
  std::mutex lock_;
  bool done_ = false;
  std::promise<std::pair<bool, ordered_json>> promise_;
  std::future<std::pair<bool, ordered_json>> future_ = promise_.get_future();
};

class Launcher {
 public:
  Launcher() {
    launcher::AppHandleOptions options;
    options.events = std::make_shared<PrintedEvents>();
    options.install_commands = launcher::install_command_bodies;
    app_ = std::make_unique<launcher::AppHandle>(std::move(options));
  }

  // The answer of `name`, printed; none when it was refused or never came.
  std::optional<ordered_json> call(const std::string& name, json args = json::object(), bool quiet = false) {
    auto reply = std::make_shared<Reply>();
    if (!launcher::invoke_dispatcher(*app_, launcher::Call{name, std::move(args), reply})) {
      print(name + " refused no such command");
      return std::nullopt;
    }
    const auto answer = reply->wait();
    if (!answer) {
      print(name + " refused no answer in time");
      return std::nullopt;
    }
    if (!answer->first) {
      print(name + " refused " + (answer->second.is_string() ? answer->second.get<std::string>() : answer->second.dump()));
      return std::nullopt;
    }
    if (!quiet) print(name + " " + answer->second.dump());
    return answer->second;
  }

  launcher::AppHandle& app() { return *app_; }

 private:
  std::unique_ptr<launcher::AppHandle> app_;
};

bool setup(Launcher& l, const std::string& package) {
  const auto folder = l.call("import_nup", {{"path", package}});
  if (!folder || !folder->is_string() || !l.call("save_dump", {{"path", folder->get<std::string>()}}, true)) return false;
  if (!l.call("start_setup")) return false;
  const auto end = Clock::now() + kSetupLimit;
  while (l.app().setup()->progress.copy().state == "running" && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!launcher::wait_for_setup_threads(std::chrono::seconds(30))) {
    print("setup refused its thread did not end");
    return false;
  }
  const launcher::SetupProgress last = l.app().setup()->progress.copy();
  print("setup " + ordered_json{{"state", last.state}, {"message", last.message}}.dump());
  return last.state == "done" && l.call("setup_status");
}

bool play(Launcher& l, bool report) {
  if (!l.call("play")) return false;
  const auto end = Clock::now() + kPlayLimit;
  std::optional<ordered_json> status;
  for (;;) {
    status = l.call("game_status", json::object(), true);
    if (!status || (*status)["state"] != "running" || Clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!status) return false;
  print("game_status " + status->dump());
  if ((*status)["state"] == "running") return false;
  return !report || l.call("report_problem").has_value();
}

}  // namespace

// A game process whose executable lies below HOME.
bool own_game_running() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  const std::string below = std::filesystem::weakly_canonical(home).string() + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec && exe.filename() == "brv" && exe.string().rfind(below, 0) == 0) return true;
  }
  return false;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: road-launcher setup <package> | play [report] | backups | restore <name>\n");
    return 2;
  }
  // Without a window there is no file browser to show the report in.
  launcher::set_report_host([] {
    launcher::ReportHost host = launcher::default_report_host();
    host.reveal = [](const std::filesystem::path&) { return launcher::Status{}; };
    host.open_link = [](std::string_view) { return launcher::Status{}; };
    return host;
  });
  launcher::set_game_process_probe(own_game_running);
  bool ok = false;
  {
    Launcher l;
    if (args[0] == "setup" && args.size() == 2) {
      ok = setup(l, args[1]);
    } else if (args[0] == "play" && args.size() <= 2) {
      ok = play(l, args.size() == 2 && args[1] == "report");
    } else if (args[0] == "backups" && args.size() == 1) {
      ok = l.call("backup_list").has_value();
    } else if (args[0] == "restore" && args.size() == 2) {
      ok = l.call("backup_restore", {{"name", args[1]}}).has_value();
    } else {
      std::fprintf(stderr, "road-launcher: unknown command\n");
      return 2;
    }
  }
  return ok ? 0 : 1;
}
