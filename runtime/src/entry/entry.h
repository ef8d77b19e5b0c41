// The process entry of the runtime (brv_rt_main, declared in core/abi.h):
// command line, game folder, single-instance lock, start-up, the prepare
// modes or play, the four modules and the jump into the game's rtld.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace zolt {

// Logs, writes "brv: <message>" to standard error, shows a message box
// (in a prepare mode a "prepare: error" line on standard output instead)
// and ends the process with exit code 1.
[[noreturn]] void die(const char* format, const char* a = nullptr, const char* b = nullptr);

namespace detail {

struct EntryArgs {
  std::string game;   // BRV_GAME, then --game
  std::string exefs;  // BRV_EXEFS or "exefs", then --exefs
  bool exefs_explicit = false;
  std::string ini, log;
  bool has_ini = false, has_log = false;
  bool version = false;
  bool prepare_shaders = false, prepare_pipelines = false, if_needed = false;
  int threads = 0;
  std::string programs;
  // [boot] settings in argument order, applied after start-up.
  std::vector<std::pair<std::string, std::string>> boot;
  bool help = false;
  std::string unknown;  // the first argument not understood
  std::string error;    // why an option's value was refused, or that it is missing
};

// Parses argv[1..] over `args` (which holds the environment's defaults);
// false at the first argument it does not understand (`unknown`) or whose
// value is missing or out of range (`error`, naming the option).
bool parse_command_line(int argc, char** argv, EntryArgs& args);

// Decimal digits only, at most `max`.
bool parse_whole(const std::string& text, uint64_t max, uint64_t* out);

// The folder of the path the program was started by, as it was given (a
// link in a game folder names that folder, not where its target lies); the
// executable's own path when the start named no folder (found on PATH).
// "." when neither holds a separator.
std::string started_folder(const char* started_as, const std::string& executable);

// "The reason is in <the log file, absolute>." or, without a log file, a
// pointer to standard error.
std::string reason_is_in(const char* log_file);

// Empty when `value` is one of `allowed`; else the warning naming the key,
// the value and what is used instead.
std::string choice_warning(const char* section, const char* key, const std::string& value,
                           std::initializer_list<const char*> allowed, const char* used);

// The message shown when the RomFS has fewer files or bytes than the game needs.
std::string romfs_incomplete_text(const char* short_title, const std::string& romfs, const std::string& base,
                                  uint32_t files, uint64_t bytes, const char* version, uint32_t min_files,
                                  uint64_t min_bytes);

}  // namespace detail
}  // namespace zolt
