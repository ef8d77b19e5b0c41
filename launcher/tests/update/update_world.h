// A launcher handle with its own settings and game folders, and a loopback
// server standing in for the code host's API and downloads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "fixtures/setup/http_server.h"
#include "handle_fixture.h"
#include "update/releases.h"

namespace update_test {

using launcher_test::Answer;
using launcher_test::FutureReply;
using launcher_test::RecordingSink;
using launcher_test::TempDir;

// Both list paths name the owner and repository that open() gives the release source, "o" and "r".
// They differ from each other in the page size, 20 here and 50 for the testing list.
inline constexpr const char* kListPath = "/repos/o/r/releases?per_page=20";
inline constexpr const char* kTestingListPath = "/repos/o/r/releases?per_page=50";

class UpdateWorld {
 public:
  explicit UpdateWorld(std::string version = "1.0.0") { open(std::move(version)); }
  // The release source is global, not part of the handle, so it has to be cleared or a later test
  // would still point at this server.
  ~UpdateWorld() { launcher::set_release_source(std::nullopt); }

  // A fresh handle (an empty release store) on the same folders.
  void open(std::string version) {
    // The old handle goes first, so two handles never share the settings folder.
    app.reset();
    launcher::AppHandleOptions options;
    options.events = sink;
    options.install_commands = launcher::install_command_bodies;
    options.config_dir = [this]() -> launcher::Result<std::filesystem::path> { return settings; };
    options.version = std::move(version);
    app = std::make_unique<launcher::AppHandle>(std::move(options));
    // Both base addresses lead to the one local server, so list requests and downloads can be
    // answered by the same fixture.
    launcher::set_release_source(launcher::ReleaseSource{server.url(""), server.url(""), "o", "r"});
    launcher::Config config;
    config.game_dir = game.string();
    (void)launcher::write_launcher_config(*app, config);
  }

  // Returns without waiting, so a test can act while the command runs. A null result means the
  // dispatcher refused the call.
  std::shared_ptr<FutureReply> start(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = std::make_shared<FutureReply>();
    launcher::Call c{name, std::move(args), reply};
    if (!launcher::invoke_dispatcher(*app, std::move(c))) return nullptr;
    return reply;
  }

  std::optional<Answer> call(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto reply = start(name, std::move(args));
    if (!reply) return std::nullopt;
    return reply->wait(limit);
  }

  // Declaration order matters: settings and game are built from dir, and app comes last so that it
  // is destroyed before the server, sink and folders it uses.
  TempDir dir;
  std::filesystem::path settings = dir.path() / "settings";
  std::filesystem::path game = dir.path() / "game";
  setup_fixtures::HttpServer server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<launcher::AppHandle> app;
};

}  // namespace update_test
