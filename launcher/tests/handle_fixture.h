// An application handle for tests: recorded events, a private settings folder
// and replies that can be waited for with a bound.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/dispatch.h"
#include "program/command_bodies.h"
#include "test_util.h"

namespace launcher_test {

// Builds a real application handle for a test, with its settings folder inside a temporary
// directory and its events kept in a list. A call wraps the command name, JSON arguments and a new
// reply object, hands them to the dispatcher, and then either waits for the answer or gives the
// reply back to the test. Sink and reply take a lock when they record, so a command may emit or
// answer from another thread while the test waits.
class RecordingSink final : public launcher::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard guard(lock_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    // Walks the copy made by events(), so the lock is already released while the payloads are
    // picked out.
    for (auto& [event, payload] : events()) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// What the page's promise received.
struct Answer {
  bool resolved = false;
  nlohmann::ordered_json value;  // the result, or the error as a JSON string
};

class FutureReply final : public launcher::CallReply {
 public:
  void resolve(const nlohmann::ordered_json& value) override { finish({true, value}); }
  void reject(const nlohmann::ordered_json& error) override { finish({false, error}); }

  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // A timeout leaves the future valid, so a later wait can still get the answer.
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // get() uses the future up, so wait can succeed only once for each reply.
    return future_.get();
  }
  int answers() const { return answers_; }

 private:
  void finish(Answer answer) {
    std::lock_guard guard(lock_);
    // Counts every answer but passes on the first alone, because a second set_value would throw.
    if (answers_++ == 0) promise_.set_value(std::move(answer));
  }
  std::mutex lock_;
  int answers_ = 0;
  std::promise<Answer> promise_;
  std::future<Answer> future_ = promise_.get_future();
};

class AppFixture {
 public:
  AppFixture() : settings(dir / "settings") {
    launcher::AppHandleOptions options;
    options.events = sink;
    options.install_commands = launcher::install_command_bodies;
    // Captures this and reads settings when asked, so the fixture must stay where it was built.
    options.config_dir = [this]() -> launcher::Result<std::filesystem::path> { return settings; };
    app = std::make_unique<launcher::AppHandle>(std::move(options));
  }

  // Calls a command and waits (bounded) for its answer; none when the
  // dispatcher did not know the name or no answer came.
  std::optional<Answer> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto reply = std::make_shared<FutureReply>();
    launcher::Call c{name, std::move(args), reply};
    if (!launcher::invoke_dispatcher(*app, std::move(c))) return std::nullopt;
    return reply->wait();
  }

  std::shared_ptr<FutureReply> start(const std::string& name,
                                     nlohmann::json args = nlohmann::json::object()) {
    auto reply = std::make_shared<FutureReply>();
    launcher::Call c{name, std::move(args), reply};
    if (!launcher::invoke_dispatcher(*app, std::move(c))) return nullptr;
    return reply;
  }

  TempDir dir;
  std::filesystem::path settings;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Declared last, so the handle is destroyed before the sink and the folder.
  std::unique_ptr<launcher::AppHandle> app;
};

}  // namespace launcher_test
