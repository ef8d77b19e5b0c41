// Command dispatch: the page calls one of 71 named commands with a JSON object
// of arguments; the dispatcher decodes them, runs the command (inside the
// call, or as a task with its long work on the blocking pool) and answers the
// page's promise once, with a JSON value or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/game_settings.h"
#include "base/result.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/tasks.h"

namespace launcher {

enum class Runs { sync, spawned };

enum class ArgType {
  text,    // a JSON string
  flag,    // a JSON boolean
  port,    // an unsigned 16-bit number
  texts,   // a list of strings
  config,  // the launcher settings record
  edits,   // a list of settings edit records
};

struct ArgEntry {
  std::string_view key;
  ArgType type;
  bool optional = false;  // absent when missing or null
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  std::span<const ArgEntry> args;
};

// The decoded arguments of one call.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint16_t,
                             std::vector<std::string>, Config, std::vector<Edit>>;

  void put(std::string_view key, Value value) { values_[std::string(key)] = std::move(value); }
  bool has(std::string_view key) const;

  // Required arguments (the command's table entry guarantees them).
  const std::string& text(std::string_view key) const;
  bool flag(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Config& config(std::string_view key) const;
  const std::vector<Edit>& edits(std::string_view key) const;
  // Optional ones.
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::optional<std::uint16_t> opt_port(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;

 private:
  const Value& get(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

struct CommandContext {
  AppHandle& app;
  std::string_view command;
  const Args& args;

  // Runs `fn` as one job on the blocking pool and waits; a job that throws
  // gives the failed-job text.
  template <class F>
  auto blocking(F&& fn);
};

using CommandResult = Result<nlohmann::ordered_json>;
using CommandBody = std::function<CommandResult(CommandContext&)>;

// The page's promise: answered exactly once.
class CallReply {
 public:
  virtual ~CallReply() = default;
  virtual void resolve(const nlohmann::ordered_json& value) = 0;
  virtual void reject(const nlohmann::ordered_json& error) = 0;
};

// Raw bytes instead of a JSON object (the page never sends them).
struct BytesPayload {
  std::string bytes;
};

struct Call {
  std::string name;
  std::variant<nlohmann::json, BytesPayload> payload = nlohmann::json::object();
  std::shared_ptr<CallReply> reply;
};

// The shell's rejection of a name that is not a command.
std::string command_not_found_text(std::string_view name);
// The answer of a command whose work is not in this build yet.
std::string not_available_text(std::string_view name);
// "invalid args `{key}` for command `{command}`: {description}".
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view description);

class Dispatcher {
 public:
  // All 71 commands; those `install` gives no body answer not_available_text.
  explicit Dispatcher(const std::function<void(Dispatcher&)>& install = {});

  static std::span<const CommandEntry> commands();

  // The command of that exact name: one length switch, a few comparisons.
  static const CommandEntry* find(std::string_view name);

  // Installs the body of a command; false for an unknown name.
  bool set_body(std::string_view name, CommandBody body);

  // True when the name is a command (the call is then answered by it, now or
  // later); false leaves the call to the shell, which rejects it.
  bool invoke(AppHandle& app, Call call);

  // Decodes the call's arguments for the command, in the command's order.
  static Result<Args> decode_args(const CommandEntry& entry, const Call& call);

 private:
  std::vector<CommandBody> bodies_;  // by table index
};

// The command handler that the window shell calls for every page call.
bool invoke_dispatcher(AppHandle& app, Call call);

template <class F>
auto CommandContext::blocking(F&& fn) {
  return run_blocking(app.blocking(), command, std::forward<F>(fn));
}

}  // namespace launcher
