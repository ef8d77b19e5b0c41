/*
 * Turns script text into a list of Steps for the runner, all or nothing. parse_script walks the
 * lines, strips comments, splits each statement into words and hands it to parse_stmt, which picks
 * a parser from the keyword table or, for a leading digit, the frame form. Each parser checks its
 * words, fills a Step and appends it through Stmt; the first error stops the work and is reported
 * with source and line number. The caller's Script is replaced only once every line has parsed.
 */
#include "tt/script.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "tt/files.h"
#include "tt/game_data.h"
#include "tt/script_args.h"
#include "tt/text.h"

namespace zolt::tt {
namespace {

using detail::count_arg;
using detail::keys_mask;
using detail::lower;
using detail::real_arg;
using detail::resolve_id;
using detail::split_ws;
using detail::trim;

using Words = std::vector<std::string>;

// One statement being parsed: its text and words, and the steps it makes.
struct Stmt {
  // These members refer to the caller's objects, so a Stmt must not outlive the parse_stmt call
  // that builds it.
  const std::string& text;
  const Words& words;
  const RegionTable* regions;
  std::vector<Step>& steps;
  std::string& error;
  Words& positionals;  // room kept from statement to statement

  size_t count() const { return words.size(); }
  // Like fault, sets the message and returns false, so a parser can report and leave in one return
  // statement.
  bool usage(const std::string& expected) {
    error = "wrong number of arguments, expected: " + expected;
    return false;
  }
  bool fault(std::string message) {
    error = std::move(message);
    return false;
  }
  Step start(StepKind kind) const {
    Step s;
    s.kind = kind;
    return s;
  }
  // Returns true so that it can close a chain of && checks. It has to come last there: a failed
  // check then stops the chain before a half-filled step is added.
  bool add(Step&& step) {
    steps.push_back(std::move(step));
    return true;
  }
};

// Works on the statement's text, not its words, so blanks inside the rest survive as written.
// Gives an empty string when there is only one word.
std::string rest_after_first_word(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && !detail::is_blank(text[i])) ++i;
  return trim(text.substr(i));
}

bool is_word(const std::string& word, std::string_view want) { return detail::iequals(word, want); }

// A count after "for" at words[at - 1]; `out` keeps `fallback` without one.
bool for_count(Stmt& s, size_t at, int64_t fallback, int64_t* out) {
  *out = fallback;
  // The callers have already checked the word count and the "for" itself, so only the presence of
  // the number is left to test.
  if (s.count() <= at) return true;
  return count_arg(s.words[at], out, &s.error);
}

bool wait_frames(Stmt& s) {
  if (s.count() != 2) return s.usage("wait <n>");
  Step step = s.start(StepKind::wait);
  return count_arg(s.words[1], &step.count, &s.error) && s.add(std::move(step));
}

// "<n>" and "<n>:<keys>[/<h>]".
bool frame_statement(Stmt& s) {
  // The keyword is itself the data here. "120" makes one wait of 120 frames; "120:<keys>/8" makes
  // two steps, a wait of 120 and a press of 8.
  const std::string& word = s.words[0];
  const size_t colon = word.find(':');
  if (colon == std::string::npos) {
    if (s.count() != 1) return s.usage("<n>");
    Step step = s.start(StepKind::wait);
    return count_arg(word, &step.count, &s.error) && s.add(std::move(step));
  }
  if (s.count() != 1) return s.usage("<n>:<keys>[/<h>]");
  Step wait = s.start(StepKind::wait);
  if (!count_arg(word.substr(0, colon), &wait.count, &s.error)) return false;
  Step press = s.start(StepKind::press);
  // Searched from behind the colon, so the slash can only be the one that follows the keys. The
  // keys end there, or at the end of the word without one.
  const size_t slash = word.find('/', colon + 1);
  const std::string keys = word.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
  if (!keys_mask(keys, &press.buttons, &s.error)) return false;
  // Length of the press when no "/<h>" is given.
  press.count = 4;
  if (slash != std::string::npos && !count_arg(word.substr(slash + 1), &press.count, &s.error)) return false;
  // Both steps are added only after every part has been checked, so a bad length cannot leave a
  // lone wait behind.
  return s.add(std::move(wait)) && s.add(std::move(press));
}

bool press(Stmt& s) {
  if (!(s.count() == 2 || (s.count() == 4 && is_word(s.words[2], "for")))) return s.usage("press <keys> [for <n>]");
  Step step = s.start(StepKind::press);
  // A count of -1 records that no "for" was given, which keeps it apart from a written number;
  // stick uses 0 for the same case.
  return keys_mask(s.words[1], &step.buttons, &s.error) && for_count(s, 3, -1, &step.count) && s.add(std::move(step));
}

bool hold(Stmt& s) {
  if (s.count() != 2) return s.usage("hold <keys>");
  Step step = s.start(StepKind::hold);
  return keys_mask(s.words[1], &step.buttons, &s.error) && s.add(std::move(step));
}

bool release(Stmt& s) {
  if (s.count() != 2) return s.usage("release <keys>|all");
  Step step = s.start(StepKind::release);
  if (is_word(s.words[1], "all")) {
    // Every bit set, so the mask covers any button without naming them.
    step.buttons = ~0ull;
    return s.add(std::move(step));
  }
  return keys_mask(s.words[1], &step.buttons, &s.error) && s.add(std::move(step));
}

bool stick_value(Stmt& s, const std::string& word, const char* axis, double* out) {
  if (!real_arg(word, out, &s.error)) return false;
  // The ends themselves are allowed: 1 and -1 pass, 1.01 does not. The message quotes the word as
  // typed, not the parsed number.
  if (std::fabs(*out) > 1) return s.fault(std::string("stick ") + axis + " " + word + " out of range -1.0..1.0");
  return true;
}

bool stick(Stmt& s) {
  if (!(s.count() == 4 || (s.count() == 6 && is_word(s.words[4], "for"))))
    return s.usage("stick left|right|l|r <x> <y> [for <n>]");
  Step step = s.start(StepKind::stick);
  const std::string side = lower(s.words[1]);
  if (side == "left" || side == "l") {
    step.side = 0;
  } else if (side == "right" || side == "r") {
    step.side = 1;
  } else {
    return s.fault("stick side must be left, right, l or r, got '" + s.words[1] + "'");
  }
  return stick_value(s, s.words[2], "x", &step.x) && stick_value(s, s.words[3], "y", &step.y) &&
         for_count(s, 5, 0, &step.count) && s.add(std::move(step));
}

bool mouse(Stmt& s) {
  if (!(s.count() == 3 || (s.count() == 5 && is_word(s.words[3], "for")))) return s.usage("mouse <dx> <dy> [for <n>]");
  Step step = s.start(StepKind::mouse);
  return real_arg(s.words[1], &step.x, &s.error) && real_arg(s.words[2], &step.y, &s.error) &&
         for_count(s, 4, -1, &step.count) && s.add(std::move(step));
}

// The key name is the rest of the line; "key" alone also reads a last
// "for <n>" off it.
bool key_statement(Stmt& s, StepKind kind, const char* usage) {
  if (s.count() < 2) return s.usage(usage);
  Step step = s.start(kind);
  step.count = -1;
  std::string name = rest_after_first_word(s.text);
  std::string count_word;
  if (kind == StepKind::key) {
    const Words rest = split_ws(name);
    if (rest.size() >= 2 && is_word(rest[rest.size() - 2], "for")) {
      count_word = rest.back();
      // The name has been trimmed and so ends in exactly the count word; cutting by length is
      // enough. The next line does the same for the "for". With "key for 10" nothing is left, and
      // that ends in the usage message below.
      name = trim(name.substr(0, name.size() - count_word.size()));
      name = trim(name.substr(0, name.size() - rest[rest.size() - 2].size()));
    }
  }
  if (name.empty()) return s.usage(usage);
  step.arg = name;
  if (!count_word.empty() && !count_arg(count_word, &step.count, &s.error)) return false;
  return s.add(std::move(step));
}

bool key(Stmt& s) { return key_statement(s, StepKind::key, "key <name> [for <n>]"); }
bool keydown(Stmt& s) { return key_statement(s, StepKind::keydown, "keydown <name>"); }
bool keyup(Stmt& s) { return key_statement(s, StepKind::keyup, "keyup <name>"); }

bool at_frame(Stmt& s) {
  if (s.count() != 2) return s.usage("@frame <n>");
  Step step = s.start(StepKind::frame);
  return count_arg(s.words[1], &step.count, &s.error) && s.add(std::move(step));
}

// The positional words once the timeout= option is taken off.
bool positionals(Stmt& s, Step& step, Words* out) {
  // The vector is shared by all statements, so the words of the one before must go first. Taking
  // starts at word 1 to leave out the keyword.
  out->clear();
  return detail::take_timeout(s.words, 1, out, &step.timeout, &s.error);
}

bool region_wait(Stmt& s, StepKind kind, const char* usage) {
  Step step = s.start(kind);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  if (p.size() != 1) return s.usage(usage);
  // Keeps the id as the script wrote it, for messages, next to the resolved bytes.
  step.id_text = p[0];
  // The flag tells resolve_id whether to look for an area or a world.
  return resolve_id(p[0], s.regions, kind == StepKind::area, step.id, &s.error) && s.add(std::move(step));
}

bool area(Stmt& s) { return region_wait(s, StepKind::area, "@area <id> [timeout=<n>]"); }
bool world(Stmt& s) { return region_wait(s, StepKind::world, "@world <id> [timeout=<n>]"); }

// A number that must not be negative: "<what> must be >= 0, got '<word>'".
bool non_negative(Stmt& s, const std::string& word, const char* what, double* out) {
  if (!real_arg(word, out, &s.error)) return false;
  if (*out < 0) return s.fault(std::string(what) + " must be >= 0, got '" + word + "'");
  return true;
}

bool pos(Stmt& s) {
  Step step = s.start(StepKind::pos);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  if (p.size() != 3 && p.size() != 4) return s.usage("@pos <x> <y> <z> [<r>] [timeout=<n>]");
  if (!real_arg(p[0], &step.x, &s.error) || !real_arg(p[1], &step.y, &s.error) || !real_arg(p[2], &step.z, &s.error))
    return false;
  // Radius when none is given. A written 0 is accepted here, while @goto asks for more than 0.
  step.r = 1;
  if (p.size() == 4 && !non_negative(s, p[3], "@pos radius", &step.r)) return false;
  return s.add(std::move(step));
}

bool igt(Stmt& s) {
  Step step = s.start(StepKind::igt);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  if (p.size() != 1) return s.usage("@igt <seconds> [timeout=<n>]");
  return non_negative(s, p[0], "@igt seconds", &step.x) && s.add(std::move(step));
}

bool run(Stmt& s) {
  Step step = s.start(StepKind::run);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  // "soft" counts only behind exactly one other word, so "@run soft" alone is read as the seconds
  // and fails as a number.
  if (p.size() == 2 && is_word(p[1], "soft")) {
    step.soft = true;
    p.pop_back();
  }
  if (p.size() != 1) return s.usage("@run <seconds> [timeout=<n>] [soft]");
  return non_negative(s, p[0], "@run seconds", &step.x) && s.add(std::move(step));
}

bool go_to(Stmt& s) {
  Step step = s.start(StepKind::goto_);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  // Once "soft" is taken off, the size check below sees only coordinates and radius; left in, it
  // would be read as the radius.
  if (!p.empty() && is_word(p.back(), "soft")) {
    step.soft = true;
    p.pop_back();
  }
  if (p.size() != 2 && p.size() != 3) return s.usage("@goto <x> <z> [<r>] [soft] [timeout=<n>]");
  if (!real_arg(p[0], &step.x, &s.error) || !real_arg(p[1], &step.z, &s.error)) return false;
  // Radius when none is given.
  step.r = 60;
  if (p.size() == 3) {
    std::string ignored;
    // The number's own error is dropped so that a malformed radius and one of 0 or less give the
    // same message. Written as a negated test, it also turns down NaN.
    if (!real_arg(p[2], &step.r, &ignored) || !(step.r > 0)) return s.fault("@goto radius must be > 0");
  }
  return s.add(std::move(step));
}

bool mash(Stmt& s) {
  Step step = s.start(StepKind::mash);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  if (p.size() != 4 || !(is_word(p[2], "area") || is_word(p[2], "world")))
    return s.usage("@mash <keys> <period_ms> area|world <id> [timeout=<ms>]");
  // Lower case matters: Runner::mash compares this with "area" and takes anything else for a
  // world, so "AREA" left as typed would wait on the wrong id.
  step.arg = lower(p[2]);
  step.id_text = p[3];
  return keys_mask(p[0], &step.buttons, &s.error) && real_arg(p[1], &step.x, &s.error) &&
         resolve_id(p[3], s.regions, step.arg == "area", step.id, &s.error) && s.add(std::move(step));
}

bool mashuntil(Stmt& s) {
  Step step = s.start(StepKind::mashuntil);
  Words& p = s.positionals;
  if (!positionals(s, step, &p)) return false;
  // Positions are fixed: keys, "every", n, "until", then the three words of the condition from
  // index 4 on.
  if (p.size() != 7 || !is_word(p[1], "every") || !is_word(p[3], "until"))
    return s.usage("@mashuntil <keys> every <n> until <field> <op> <value> [timeout=<n>]");
  if (!keys_mask(p[0], &step.buttons, &s.error) || !count_arg(p[2], &step.count, &s.error)) return false;
  // The runner holds the buttons for the first four frames of each interval. With 4 they would
  // never come up and the game would see one long press; 5 leaves one frame between presses.
  if (step.count < 5) return s.fault("@mashuntil interval must be at least 5 frames");
  return detail::parse_condition(p, 4, s.regions, &step, &s.error) && s.add(std::move(step));
}

bool assertion(Stmt& s) {
  if (s.count() != 4) return s.usage("@assert <field> <op> <value>");
  Step step = s.start(StepKind::assert_);
  return detail::parse_condition(s.words, 1, s.regions, &step, &s.error) && s.add(std::move(step));
}

bool sleep(Stmt& s) {
  if (s.count() != 2) return s.usage("@sleep <ms>");
  Step step = s.start(StepKind::sleep);
  return non_negative(s, s.words[1], "@sleep ms", &step.x) && s.add(std::move(step));
}

bool warp(Stmt& s) {
  if (s.count() != 3) return s.usage("@warp <world> <area>");
  Step step = s.start(StepKind::warp);
  step.id_text = s.words[1];
  step.id2_text = s.words[2];
  // The script names the world first, but the area goes into id and the world into id2.
  // Runner::warp compares and passes them in that arrangement, so the two must be changed
  // together.
  return resolve_id(s.words[1], s.regions, false, step.id2, &s.error) &&
         resolve_id(s.words[2], s.regions, true, step.id, &s.error) && s.add(std::move(step));
}

bool give(Stmt& s) {
  if (s.count() != 3) return s.usage("@give <item> <amount>");
  Step step = s.start(StepKind::give);
  // The item travels as a double in x; the runner turns it and the amount back into 32-bit
  // integers with as_int.
  return detail::give_item_arg(s.words[1], &step.x, &s.error) && real_arg(s.words[2], &step.y, &s.error) &&
         s.add(std::move(step));
}

bool grant(Stmt& s) {
  if (s.count() < 2 || s.count() > 4) return s.usage("@grant <item|all> [<amount> [<capacity>]]");
  Step step = s.start(StepKind::grant);
  step.arg = s.words[1];
  // -1 means all items, and a negative result from item_id means an unknown one. The next check
  // therefore looks at the word again to tell the two apart.
  step.count = is_word(s.words[1], "all") ? -1 : detail::item_id(s.words[1]);
  if (step.count < 0 && !is_word(s.words[1], "all"))
    return s.fault("unknown item '" + s.words[1] + "' (an " + game_data::kItemTypeName + " name or a number)");
  step.x = 1;
  if (s.count() >= 3 && !real_arg(s.words[2], &step.x, &s.error)) return false;
  // A missing capacity follows the amount, and a missing amount is 1: no numbers give 1 and 1, "5"
  // gives 5 and 5, "5 10" gives 5 and 10.
  step.y = step.x;
  if (s.count() == 4 && !real_arg(s.words[3], &step.y, &s.error)) return false;
  return s.add(std::move(step));
}

bool call(Stmt& s) {
  // Eight words are the keyword, the offset and six arguments.
  if (s.count() < 2 || s.count() > 8) return s.usage("@call <offset> [<arg>...] (up to 6 arguments)");
  Step step = s.start(StepKind::call);
  // Taking off a word twice drops the keyword and the offset. The arguments stay one unparsed
  // string that the runner hands to call_guest.
  step.arg = rest_after_first_word(rest_after_first_word(s.text));
  return count_arg(s.words[1], &step.count, &s.error) && s.add(std::move(step));
}

bool watch(Stmt& s) {
  if (s.count() != 2 && s.count() != 3) return s.usage("@watch on [vely|posy|both] | @watch off");
  Step step = s.start(StepKind::watch);
  step.arg = lower(s.words[1]);
  if (step.arg != "on" && step.arg != "off") return s.fault("@watch: expected on or off, got '" + s.words[1] + "'");
  // The modes are bits: 1 for vely, 2 for posy, 3 for both, which is also what a plain "on" gets.
  step.y = 3;
  if (s.count() == 3) {
    const std::string mode = lower(s.words[2]);
    if (mode == "vely") {
      step.y = 1;
    } else if (mode == "posy") {
      step.y = 2;
    } else if (mode != "both") {
      return s.fault("@watch on: expected vely, posy or both, got '" + s.words[2] + "'");
    }
  }
  return s.add(std::move(step));
}

// Statements whose argument is the rest of the line, with a word count.
bool rest_statement(Stmt& s, StepKind kind, size_t words, const char* usage) {
  // The count includes the keyword, so 3 means two files. Words split at blanks, and a file name
  // with a blank in it is therefore refused here.
  if (s.count() != words) return s.usage(usage);
  Step step = s.start(kind);
  step.arg = rest_after_first_word(s.text);
  return s.add(std::move(step));
}

bool objs(Stmt& s) {
  if (s.count() < 2) return s.usage(std::string("@objs <class>... (") + game_data::kObjectClassWords + " or a vtable offset)");
  Step step = s.start(StepKind::objs);
  step.arg = rest_after_first_word(s.text);
  return s.add(std::move(step));
}

bool probe(Stmt& s) { return rest_statement(s, StepKind::probe, 3, "@probe <in-file> <out-file>"); }
bool peek(Stmt& s) { return rest_statement(s, StepKind::peek, 3, "@peek <in-file> <out-file>"); }
bool poke(Stmt& s) { return rest_statement(s, StepKind::poke, 2, "@poke <in-file>"); }
bool rays(Stmt& s) { return rest_statement(s, StepKind::rays, 3, "@rays <in-file> <out-file>"); }

bool rate(Stmt& s) {
  if (s.count() != 2) return s.usage("@rate <hz>");
  Step step = s.start(StepKind::rate);
  if (!real_arg(s.words[1], &step.x, &s.error)) return false;
  // Written as a negated list of what is allowed, so NaN is refused as well. Rates between 0 and
  // 1, such as 0.5, are refused too.
  if (!(step.x == 0 || (step.x >= 1 && step.x <= 10000)))
    return s.fault("@rate hz must be 0 (real clock) or 1..10000, got '" + s.words[1] + "'");
  return s.add(std::move(step));
}

bool timeout(Stmt& s) {
  if (s.count() != 2) return s.usage("@timeout <n>");
  // Becomes a step like any other. The parser does not apply the value to the statements that
  // follow; that is left to the running of the script.
  Step step = s.start(StepKind::timeout);
  return count_arg(s.words[1], &step.count, &s.error) && s.add(std::move(step));
}

bool shot(Stmt& s) {
  if (s.count() != 2) return s.usage("@shot <name>");
  Step step = s.start(StepKind::shot);
  step.arg = s.words[1];
  return s.add(std::move(step));
}

bool hash(Stmt& s) {
  // Takes any number of words, none included, and then leaves arg empty; @log below insists on
  // text.
  Step step = s.start(StepKind::hash);
  step.arg = rest_after_first_word(s.text);
  return s.add(std::move(step));
}

bool log(Stmt& s) {
  Step step = s.start(StepKind::log);
  step.arg = rest_after_first_word(s.text);
  if (step.arg.empty()) return s.fault("@log needs text");
  return s.add(std::move(step));
}

bool pass(Stmt& s) {
  // Serves both @pass and @end, so the message names the keyword that was typed.
  if (s.count() != 1) return s.usage(lower(s.words[0]));
  return s.add(s.start(StepKind::pass));
}

bool fail(Stmt& s) {
  Step step = s.start(StepKind::fail);
  step.arg = rest_after_first_word(s.text);
  return s.add(std::move(step));
}

// One row of the keyword table: the word that starts a statement and the function that parses it.
struct Keyword {
  std::string_view word;
  bool (*parse)(Stmt&);
};

// The words must be in lower case, since parse_stmt lowers the typed keyword before it compares; a
// row with a capital would never match. A new statement needs its row here besides its parser.
constexpr Keyword kKeywords[] = {
    {"wait", wait_frames}, {"press", press},         {"hold", hold},         {"release", release},
    {"stick", stick},      {"mouse", mouse},         {"key", key},           {"keydown", keydown},
    {"keyup", keyup},      {"@frame", at_frame},     {"@area", area},        {"@world", world},
    {"@pos", pos},         {"@igt", igt},            {"@run", run},          {"@goto", go_to},
    {"@mash", mash},       {"@mashuntil", mashuntil}, {"@assert", assertion}, {"@sleep", sleep},
    {"@warp", warp},       {"@give", give},          {"@grant", grant},      {"@call", call},
    {"@watch", watch},     {"@objs", objs},          {"@probe", probe},      {"@peek", peek},
    {"@poke", poke},       {"@rays", rays},          {"@rate", rate},        {"@timeout", timeout},
    {"@shot", shot},       {"@hash", hash},          {"@log", log},          {"@pass", pass},
    {"@end", pass},        {"@fail", fail},
};

bool parse_stmt(const std::string& text, const Words& words, const RegionTable* regions, std::vector<Step>& steps,
                std::string& error, Words& positionals) {
  Stmt s{text, words, regions, steps, error, positionals};
  // Needs at least one word, which parse_script ensures by skipping empty lines. The digit test
  // comes before the table because "<n>" and "<n>:<keys>" have no keyword to look up. "-5" does
  // not start with a digit and ends as an unknown keyword.
  if (words[0][0] >= '0' && words[0][0] <= '9') return frame_statement(s);
  const std::string keyword = lower(words[0]);
  for (const Keyword& k : kKeywords) {
    if (keyword == k.word) return k.parse(s);
  }
  return s.fault("unknown keyword '" + words[0] + "'");
}

}  // namespace

bool parse_script_file(const std::string& path, const RegionTable* regions, Script& script, std::string* error) {
  std::string text;
  if (detail::read_file(path, &text) != detail::ReadResult::ok) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  return parse_script(text, path, regions, script, error);
}

bool parse_script(const std::string& text, const std::string& source, const RegionTable* regions, Script& script,
                  std::string* error) {
  // A UTF-8 byte order mark would otherwise stick to the first word and make its keyword unknown.
  const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  std::vector<Step> parsed;
  // One step a line, mostly: no step moves while the script grows.
  size_t lines = 1;
  // Counts newlines, starting from 1 for the last line, which may have none. It is only an
  // estimate: blank lines make it too high, and the two-step frame form can make it too low, in
  // which case the vector simply grows.
  for (const char* p = text.data(), *end = p + text.size(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));
       ++p) {
    ++lines;
  }
  parsed.reserve(lines);
  int number = 0;
  std::string message;
  Words words, positionals;
  const bool ok = detail::for_each_line(std::string_view(text).substr(bom ? 3 : 0), [&](std::string_view raw) {
    // Counted before any line is skipped, so blank and comment lines keep the reported numbers in
    // step with the file.
    ++number;
    std::string_view view = detail::trim_view(raw);
    if (view.empty()) return true;
    size_t end = 0;
    while (end < view.size() && !detail::is_blank(view[end])) ++end;
    const std::string_view keyword = view.substr(0, end);
    // The text of @log and @fail may hold a '#', so the comment is cut only for other keywords:
    // "wait 5 # menu" becomes "wait 5". A line that is all comment becomes empty and is skipped.
    if (!detail::iequals(keyword, "@log") && !detail::iequals(keyword, "@fail")) {
      view = detail::trim_view(view.substr(0, view.find('#')));
      if (view.empty()) return true;
    }
    std::string statement(view);
    // Remembers where this statement's steps begin, as one statement may add more than one.
    const size_t first = parsed.size();
    detail::split_ws_into(statement, words);
    if (!parse_stmt(statement, words, regions, parsed, message, positionals)) {
      message = source + ":" + std::to_string(number) + ": " + message;
      return false;
    }
    // Each step of the statement gets its line and text. The last one takes the string by move,
    // the earlier ones copy it; moving sooner would leave the later steps with an emptied text.
    for (size_t i = first; i < parsed.size(); ++i) {
      parsed[i].line = number;
      parsed[i].text = i + 1 < parsed.size() ? statement : std::move(statement);
    }
    return true;
  });
  // Steps parsed before the error are dropped with the local vector, and the caller's script keeps
  // what it held.
  if (!ok) {
    if (error) *error = message;
    return false;
  }
  script.steps = std::move(parsed);
  script.source = source;
  return true;
}

}  // namespace zolt::tt
