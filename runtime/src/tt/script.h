// Test scripts: one statement a line, parsed into steps that the script
// runner executes frame by frame. Parsing is a pure function of the text
// and the region table; its error texts are a contract for script authors
// and live controllers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::tt {

class RegionTable;

// One value a statement kind, each named after its keyword.
enum class StepKind : uint8_t {
  wait = 0,
  press = 1,
  hold = 2,
  release = 3,
  stick = 4,
  mouse = 5,
  frame = 6,
  area = 7,
  world = 8,
  pos = 9,
  igt = 10,
  sleep = 11,
  give = 12,
  rate = 13,
  mash = 14,
  run = 15,
  warp = 16,
  shot = 17,
  hash = 18,
  log = 19,
  assert_ = 20,
  timeout = 21,
  pass = 22,  // also @end
  fail = 23,
  key = 24,
  keydown = 25,
  keyup = 26,
  grant = 27,
  call = 28,
  objs = 29,
  watch = 30,
  probe = 31,
  poke = 32,
  peek = 33,
  rays = 34,
  mashuntil = 35,
  goto_ = 36,
};

// What a condition reads from the game state.
enum class AssertField : uint8_t {
  area = 0,
  world = 1,
  frame = 2,
  igt = 3,
  health = 4,
  px = 5,
  py = 6,
  pz = 7,
  vx = 8,
  vy = 9,
  vz = 10,
  speed = 11,
  state = 12,
  tod = 13,
  prog = 14,
};

enum class AssertOp : uint8_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

// One statement; the meaning of the numbers is per kind. Every statement
// starts from these values.
struct Step {
  StepKind kind = StepKind::wait;
  int32_t line = 0;  // from 1, set on every step of the line
  std::string text;  // the trimmed statement without its comment
  uint64_t buttons = 0;  // all 64 bits for "release all"
  int64_t count = 0;  // -1 where a "for <n>" was left out
  int64_t timeout = -1;  // -1: no timeout= given
  int32_t side = 0;  // stick: 0 left, 1 right
  double x = 0;
  double y = 0;
  double z = 0;
  double r = 0;
  uint8_t id[16] = {};  // world or area; for @warp the area
  uint8_t id2[16] = {};  // for @warp the world
  std::string id_text;  // the identifier word as written; for @warp the world word
  std::string id2_text;  // for @warp the area word
  bool soft = false;
  std::string arg;
  AssertField cond_field = AssertField::frame;
  AssertOp cond_op = AssertOp::eq;
};

struct Script {
  std::vector<Step> steps;
  std::string source;  // prefixes every parse error
};

// "cannot open <path>" when the file cannot be read; else parse_script.
bool parse_script_file(const std::string& path, const RegionTable* regions, Script& script, std::string* error);
// On success replaces the script's steps and source. The first faulty line
// fails with "<source>:<line>: <message>" and leaves the script as it was.
// Without a region table identifiers are GUID text only; error may be null.
bool parse_script(const std::string& text, const std::string& source, const RegionTable* regions, Script& script,
                  std::string* error);

}  // namespace zolt::tt
