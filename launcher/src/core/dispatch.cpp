/*
 * Looks up a command by name, decodes its arguments and runs its body, on the calling thread or in
 * the worker pool. index_of turns the name into an index that serves both the constant table
 * kCommands and the dispatcher's bodies_. invoke then passes the payload through decode_args and
 * run_body, and sends the outcome through a OnceReply. set_body takes no lock, so bodies should be
 * in place before calls arrive; the install function given to the constructor runs early enough.
 */
#include "core/dispatch.h"

#include <array>
#include <atomic>
#include <exception>

#include "base/json_decode.h"
#include "base/json_text.h"

namespace launcher {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

using A = ArgEntry;
constexpr ArgType kText = ArgType::text;
constexpr ArgType kFlag = ArgType::flag;
constexpr ArgType kPort = ArgType::port;
constexpr ArgType kTexts = ArgType::texts;

constexpr A kNone[] = {{"", kText}};  // never read: spans below take zero entries
constexpr A kConfigArg[] = {{"config", ArgType::config}};
constexpr A kTextArg[] = {{"text", kText}};
// The third value marks the argument as optional: decode_args then stores an empty value when the
// key is missing or null.
constexpr A kGentle[] = {{"gentle", kFlag, true}};
constexpr A kPath[] = {{"path", kText}};
constexpr A kPickFolder[] = {{"title", kText}, {"start", kText, true}};
constexpr A kStart[] = {{"start", kText, true}};
constexpr A kEdits[] = {{"edits", ArgType::edits}};
constexpr A kName[] = {{"name", kText}};
constexpr A kIdName[] = {{"id", kText}, {"name", kText}};
constexpr A kId[] = {{"id", kText}};
constexpr A kRepair[] = {{"actions", kTexts}, {"groups", kTexts, true}};
constexpr A kCode[] = {{"code", kText}};
constexpr A kEnabled[] = {{"enabled", kFlag}};
constexpr A kPortArg[] = {{"port", kPort, true}};
constexpr A kTarget[] = {{"target", kText}};
constexpr A kSource[] = {{"source", kText, true}};
constexpr A kRefresh[] = {{"refresh", kFlag, true}};
constexpr A kListBuilds[] = {{"channel", kText}, {"refresh", kFlag, true}};
constexpr A kInstallVersion[] = {{"tag", kText}, {"channel", kText}, {"accepted", kFlag}};
constexpr A kUrl[] = {{"url", kText}};

constexpr std::span<const A> none() { return std::span<const A>(kNone, 0); }

// S runs the body inside invoke, so the caller waits for it; P posts it to the worker pool.
constexpr Runs S = Runs::sync;
constexpr Runs P = Runs::spawned;

// The order of the rows does not matter to the lookup, but a row's index is kept in one byte, so
// the table can hold 256 at most. A new row also needs the count below raised.
constexpr CommandEntry kCommands[] = {
    {"get_config", S, none()},
    {"save_config", S, kConfigArg},
    {"test_report", S, kTextArg},
    {"start_setup", S, kGentle},
    {"launcher_state", P, none()},
    {"get_overview", S, none()},
    {"setup_status", S, none()},
    {"cancel_setup", S, none()},
    {"open_setup_log", P, none()},
    {"preflight", P, none()},
    {"validate_dump", S, kPath},
    {"save_dump", S, kPath},
    {"pick_folder", P, kPickFolder},
    {"pick_nup", P, kStart},
    {"pick_nsp", P, none()},
    {"import_nup", P, kPath},
    {"cancel_nup", S, none()},
    {"import_dlc", P, kPath},
    {"play", S, none()},
    {"game_status", S, none()},
    {"read_settings", S, none()},
    {"write_settings", S, kEdits},
    {"profiles_list", S, none()},
    {"profile_add", S, kName},
    {"profile_rename", S, kIdName},
    {"profile_remove", S, kId},
    {"profile_select", S, kId},
    {"repair_plan", S, kRepair},
    {"repair_apply", S, kRepair},
    {"repair_undo", S, none()},
    {"repair_last", S, none()},
    {"public_ip", P, none()},
    {"room_code_new", S, none()},
    {"room_code_check", S, kCode},
    {"room_code_host", S, none()},
    {"port_forward_status", S, none()},
    {"port_forward_set", S, kEnabled},
    {"relay_start", S, kPortArg},
    {"relay_stop", S, none()},
    {"relay_status", S, none()},
    {"lan_report", S, none()},
    {"backup_status", P, none()},
    {"backup_list", P, none()},
    {"backup_now", P, none()},
    {"backup_restore", P, kName},
    {"open_backup_dir", P, none()},
    {"open_album_dir", P, none()},
    {"steam_status", P, none()},
    {"steam_add", P, kTarget},
    {"steam_remove", P, kTarget},
    {"icloud_status", P, none()},
    {"open_icloud_dir", P, none()},
    {"save_sources", S, none()},
    {"import_save", S, kSource},
    {"open_save_dir", P, none()},
    {"get_releases", P, kRefresh},
    {"list_builds", P, kListBuilds},
    {"install_update", P, none()},
    {"install_version", P, kInstallVersion},
    {"cancel_update", S, none()},
    {"open_release_url", P, kUrl},
    {"open_game_file", P, kName},
    {"open_game_dir", P, none()},
    {"report_problem", P, none()},
    {"show_report", P, kPath},
    {"shader_storage", P, none()},
    {"compact_shaders", P, none()},
    {"expand_shaders", P, none()},
    {"cancel_shader_storage", S, none()},
    {"dlss_status", S, none()},
    {"fetch_dlss", P, none()},
};
static_assert(std::size(kCommands) == 71);

// The length of "cancel_shader_storage", the longest name in the table.
constexpr std::size_t kMaxNameLength = 21;

// Table indices of the commands, grouped by name length.
struct LengthIndex {
  // The name's length is used directly as the row, hence the extra one. A row has room for 16
  // commands of the same length.
  std::array<std::array<std::uint8_t, 16>, kMaxNameLength + 1> slots{};
  std::array<std::uint8_t, kMaxNameLength + 1> counts{};
};

constexpr LengthIndex build_length_index() {
  LengthIndex index;
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const std::size_t n = kCommands[i].name.size();
    // This runs at compile time, where indexing past an array is an error: a name longer than
    // kMaxNameLength or a 17th name of one length does not build. A name of fewer than 4 bytes
    // would build, but index_of would not find it.
    index.slots[n][index.counts[n]++] = static_cast<std::uint8_t>(i);
  }
  return index;
}

constexpr LengthIndex kByLength = build_length_index();

std::optional<std::size_t> index_of(std::string_view name) {
  const std::size_t n = name.size();
  // The name comes from the caller and can have any length; this keeps n within the index arrays.
  // The lower bound is the length of "play", the shortest name.
  if (n < 4 || n > kMaxNameLength) return std::nullopt;
  // Compares only with names of the same length, so a 4-byte name is tested against "play" alone.
  for (std::uint8_t k = 0; k < kByLength.counts[n]; ++k) {
    const std::size_t i = kByLength.slots[n][k];
    if (kCommands[i].name == name) return i;
  }
  return std::nullopt;
}

// The type put into the Value must be the one that the matching Args accessor asks for, such as a
// 16-bit number for a port. Otherwise the plain accessors throw and the opt_ ones answer none. A
// new ArgType needs a case here and an accessor.
Result<Args::Value> decode_value(ArgType type, const json& value) {
  switch (type) {
    case ArgType::text: {
      auto v = json_decode::text(value);
      if (!v) return fail(v.error());
      return Args::Value(std::move(*v));
    }
    case ArgType::flag: {
      auto v = json_decode::boolean(value);
      if (!v) return fail(v.error());
      return Args::Value(*v);
    }
    case ArgType::port: {
      auto v = json_decode::u16(value);
      if (!v) return fail(v.error());
      return Args::Value(*v);
    }
    case ArgType::texts: {
      auto v = json_decode::text_list(value);
      if (!v) return fail(v.error());
      return Args::Value(std::move(*v));
    }
    case ArgType::config: {
      auto v = config_from_page(value);
      if (!v) return fail(v.error());
      return Args::Value(std::move(*v));
    }
    case ArgType::edits: {
      if (!value.is_array()) return fail(json_decode::invalid_type(value, "a sequence"));
      std::vector<Edit> edits;
      for (const json& item : value) {
        auto edit = edit_from_json(item);
        // One bad edit fails the whole argument, so the body gets either the full list or is not
        // run.
        if (!edit) return fail(edit.error());
        edits.push_back(std::move(*edit));
      }
      return Args::Value(std::move(edits));
    }
  }
  return fail("unknown argument type");
}

// Answers once; later answers are dropped.
class OnceReply {
 public:
  explicit OnceReply(std::shared_ptr<CallReply> reply) : reply_(std::move(reply)) {}

  void answer(const CommandResult& result) {
    // The exchange sets the flag and reads its old value in one step, so of two threads that
    // answer together only one goes on. A call without a reply is dropped here too.
    if (!reply_ || answered_.exchange(true)) return;
    if (!result) {
      reply_->reject(ordered_json(result.error()));
      return;
    }
    try {
      (void)json_text::dump(result.value());  // the shell must be able to write it
    } catch (const std::exception& e) {
      // If the trial dump throws, the caller gets the exception's text as a rejection and not a
      // value that cannot be written.
      reply_->reject(ordered_json(std::string(e.what())));
      return;
    }
    // Stands outside the try: an exception from resolve caught there would lead to a reject after
    // it, a second answer to the same call.
    reply_->resolve(result.value());
  }

 private:
  std::shared_ptr<CallReply> reply_;
  std::atomic<bool> answered_{false};
};

CommandResult run_body(AppHandle& app, const CommandEntry& entry, const CommandBody& body,
                       const Args& args) {
  CommandContext context{app, entry.name, args};
  // Turns whatever the body throws into the command's error, so it leaves neither invoke nor the
  // pool's task. This includes the std::bad_variant_access from an Args accessor used with the
  // wrong key or type.
  try {
    return body(context);
  } catch (const std::exception& e) {
    return fail(failed_job_text(entry.name, std::string("panicked: ") + e.what()));
  } catch (...) {
    return fail(failed_job_text(entry.name, "panicked"));
  }
}

}  // namespace

// ---- Args ----

bool Args::has(std::string_view key) const {
  const auto it = values_.find(key);
  // decode_args stores a monostate for an optional argument that was not given, so finding the key
  // is not enough.
  return it != values_.end() && !std::holds_alternative<std::monostate>(it->second);
}

const Args::Value& Args::get(std::string_view key) const {
  // One static value stands for every missing key, so that get can return a reference.
  static const Value absent;
  const auto it = values_.find(key);
  return it == values_.end() ? absent : it->second;
}

// The plain accessors are meant for required arguments, which decode_args has already checked.
// std::get throws when the key is absent or holds another type.
const std::string& Args::text(std::string_view key) const { return std::get<std::string>(get(key)); }
bool Args::flag(std::string_view key) const { return std::get<bool>(get(key)); }
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return std::get<std::vector<std::string>>(get(key));
}
const Config& Args::config(std::string_view key) const { return std::get<Config>(get(key)); }
const std::vector<Edit>& Args::edits(std::string_view key) const {
  return std::get<std::vector<Edit>>(get(key));
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  // The opt_ accessors answer none for an argument that was not given, and equally for a key or
  // type that does not match the table.
  if (const auto* v = std::get_if<std::string>(&get(key))) return *v;
  return std::nullopt;
}
std::optional<bool> Args::opt_flag(std::string_view key) const {
  if (const auto* v = std::get_if<bool>(&get(key))) return *v;
  return std::nullopt;
}
std::optional<std::uint16_t> Args::opt_port(std::string_view key) const {
  if (const auto* v = std::get_if<std::uint16_t>(&get(key))) return *v;
  return std::nullopt;
}
std::optional<std::vector<std::string>> Args::opt_texts(std::string_view key) const {
  if (const auto* v = std::get_if<std::vector<std::string>>(&get(key))) return *v;
  return std::nullopt;
}

// ---- texts ----

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string not_available_text(std::string_view name) {
  return "The command " + std::string(name) + " is not available in this build yet.";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view description) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(description);
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(const std::function<void(Dispatcher&)>& install) : bodies_(std::size(kCommands)) {
  for (std::size_t i = 0; i < bodies_.size(); ++i) {
    const std::string_view name = kCommands[i].name;
    // Gives every slot a callable body, so invoke needs no test for an empty one. The captured
    // name is a view of a literal in the constant table and stays valid.
    bodies_[i] = [name](CommandContext&) -> CommandResult { return fail(not_available_text(name)); };
  }
  // Comes after the loop, so the installed bodies replace the placeholders.
  if (install) install(*this);
}

std::span<const CommandEntry> Dispatcher::commands() { return kCommands; }

const CommandEntry* Dispatcher::find(std::string_view name) {
  const auto i = index_of(name);
  return i ? &kCommands[*i] : nullptr;
}

bool Dispatcher::set_body(std::string_view name, CommandBody body) {
  const auto i = index_of(name);
  // An empty function is refused because calling it later would throw; the slot keeps the body it
  // had. Setting a body twice keeps the second.
  if (!i || !body) return false;
  bodies_[*i] = std::move(body);
  return true;
}

Result<Args> Dispatcher::decode_args(const CommandEntry& entry, const Call& call) {
  Args args;
  // Goes by the table and not by the payload: extra keys are ignored, and the first bad argument
  // in table order is reported.
  for (const ArgEntry& arg : entry.args) {
    // Tested inside the loop, so a command that takes no arguments accepts a bytes payload.
    if (std::holds_alternative<BytesPayload>(call.payload)) {
      return fail(invalid_args_text(arg.key, entry.name,
                                    "command " + std::string(entry.name) +
                                        " expected a value for key " + std::string(arg.key) +
                                        " but the IPC call used a bytes payload"));
    }
    const json& object = std::get<json>(call.payload);
    const json* value = nullptr;
    // A payload that is JSON but no object acts as if every key were missing: fine for optional
    // arguments, an error for required ones.
    if (object.is_object()) {
      const auto it = object.find(arg.key);
      if (it != object.end()) value = &*it;
    }
    // {"start": null} for pick_nup counts as not given. {"path": null} for save_dump is not caught
    // here, since that key is required, and goes on to the decoder.
    if (!value || (arg.optional && value->is_null())) {
      if (arg.optional) {
        args.put(arg.key, std::monostate{});
        continue;
      }
      return fail(invalid_args_text(arg.key, entry.name,
                                    "command " + std::string(entry.name) +
                                        " missing required key " + std::string(arg.key)));
    }
    auto decoded = decode_value(arg.type, *value);
    if (!decoded) return fail(invalid_args_text(arg.key, entry.name, decoded.error()));
    args.put(arg.key, std::move(*decoded));
  }
  return args;
}

bool Dispatcher::invoke(AppHandle& app, Call call) {
  const auto index = index_of(call.name);
  // False means that there is no such command and that the reply was not used, so answering is
  // left to the caller. After true, the call's answer is taken care of here.
  if (!index) return false;
  const CommandEntry& entry = kCommands[*index];
  // Taken before `call` is moved below, and shared because both the task and the path for a
  // refused task use it.
  auto reply = std::make_shared<OnceReply>(call.reply);

  if (entry.runs == Runs::sync) {
    Result<Args> args = decode_args(entry, call);
    if (!args) {
      reply->answer(fail(args.error()));
    } else {
      reply->answer(run_body(app, entry, bodies_[*index], *args));
    }
    return true;
  }

  // Spawned: the task owns the call; nothing waits for it.
  CommandBody body = bodies_[*index];
  auto owned = std::make_shared<Call>(std::move(call));
  // The task keeps references to `app` and `entry`. The entry lies in the constant table; the
  // handle must outlive the task, which is why its destructor shuts the workers down before its
  // members go.
  const bool queued = app.workers().post([&app, &entry, body, owned, reply] {
    // Decoding also happens on the worker, so even a wrong argument is answered from there, after
    // invoke may have returned.
    Result<Args> args = decode_args(entry, *owned);
    if (!args) {
      reply->answer(fail(args.error()));
      return;
    }
    reply->answer(run_body(app, entry, body, *args));
  });
  // The pool did not take the task, so this is the only answer that the caller will get.
  if (!queued) reply->answer(fail(failed_job_text(entry.name, "was cancelled")));
  return true;
}

bool invoke_dispatcher(AppHandle& app, Call call) { return app.dispatcher().invoke(app, std::move(call)); }

}  // namespace launcher
