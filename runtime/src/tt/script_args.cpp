/*
 * Reads the words of a script statement into numbers, button masks, identifiers and conditions.
 * The simple readers check one whole word, and take_timeout and parse_condition build on them, so
 * a malformed number reads the same wherever it stands. A failing call returns false at once and
 * the message goes up unchanged; item_id alone reports through its return value. Nothing is
 * remembered between calls, and the error pointer must not be null.
 */
#include "tt/script_args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tt/game_data.h"
#include "tt/region.h"
#include "tt/script.h"
#include "tt/text.h"

namespace zolt::tt::detail {
namespace {

struct ButtonName {
  std::string_view name;
  int bit;
};

// The console's HID pad-button bits.
constexpr ButtonName kButtons[] = {
    {"A", 0},     {"B", 1},      {"X", 2},      {"Y", 3},     {"LSTICK", 4}, {"RSTICK", 5},
    {"L", 6},     {"R", 7},      {"ZL", 8},     {"ZR", 9},    {"PLUS", 10},  {"START", 10},
    {"MINUS", 11}, {"SELECT", 11}, {"LEFT", 12}, {"UP", 13},   {"RIGHT", 14}, {"DOWN", 15},
};

// Indexed by AssertField: parse_condition casts the position found here straight to the enum, so
// both must keep the same order.
constexpr std::string_view kFields[] = {"area", "world", "frame", "igt", "health", "px", "py", "pz",
                                   "vx",   "vy",    "vz",    "speed", "state", "tod", "prog"};
// Indexed by AssertOp in the same way; "<=" at position 3 becomes AssertOp::le.
constexpr std::string_view kOps[] = {"==", "!=", "<", "<=", ">", ">="};

// Returns false so that a reader can report and fail in one return statement.
bool bad_number(const std::string& word, std::string* error) {
  *error = "bad number '" + word + "'";
  return false;
}

int digit_value(char c, bool hex) {
  if (hex) return hex_digit(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// strchr also finds the terminator of drop, so a NUL character inside the word is dropped as well.
std::string without(std::string word, const char* drop) {
  std::string out;
  for (const char c : word) {
    if (!std::strchr(drop, c)) out += c;
  }
  return out;
}

// The item table's id for a folded word, or -1.
int64_t table_item(const std::string& folded) {
  // The comparison is exact, so a table name can match only if it is itself in folded form.
  for (size_t i = 0; i < game_data::kItemCount; ++i) {
    if (folded == game_data::kItemNames[i]) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

bool count_arg(const std::string& word, int64_t* out, std::string* error) {
  if (word.empty()) return bad_number(word, error);
  // A bare "0x" is too short to count as hexadecimal and then fails at the x as a decimal digit.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  const uint64_t base = hex ? 16 : 10;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  for (size_t i = hex ? 2 : 0; i < word.size(); ++i) {
    const int d = digit_value(word[i], hex);
    if (d < 0) return bad_number(word, error);
    // Tests before multiplying, so v cannot wrap. After 922337203685477580 a final 7 still fits
    // the limit, while an 8 lowers the quotient to ...579 and is refused.
    if (v > (kMax - static_cast<uint64_t>(d)) / base) return bad_number(word, error);
    v = v * base + static_cast<uint64_t>(d);
  }
  *out = static_cast<int64_t>(v);
  return true;
}

bool real_arg(const std::string& word, double* out, std::string* error) {
  if (word.empty()) return bad_number(word, error);
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" fails the end test; "inf", "nan"
  // and the overflowing "1e999" fail the finite test.
  if (end != word.c_str() + word.size() || !std::isfinite(v)) return bad_number(word, error);
  *out = v;
  return true;
}

bool keys_mask(const std::string& word, uint64_t* out, std::string* error) {
  uint64_t mask = 0;
  size_t start = 0;
  for (;;) {
    const size_t plus = word.find('+', start);
    const std::string name = word.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    // Catches an empty word, a leading or trailing plus and a doubled one, as in "A++B".
    if (name.empty()) {
      *error = "empty button name in '" + word + "'";
      return false;
    }
    const std::string wanted = upper(name);
    const ButtonName* found = nullptr;
    for (const ButtonName& b : kButtons) {
      if (wanted == b.name) found = &b;
    }
    if (!found) {
      *error = "unknown button '" + name + "'";
      return false;
    }
    // Repeats and aliases merge, since PLUS and START share bit 10. "A+ZL" gives 1 | 256 = 257.
    mask |= 1ull << found->bit;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  *out = mask;
  return true;
}

bool take_timeout(const std::vector<std::string>& words, size_t first, std::vector<std::string>* positionals,
                  int64_t* timeout, std::string* error) {
  *timeout = -1;
  bool given = false;
  positionals->reserve(words.size());
  for (size_t i = first; i < words.size(); ++i) {
    if (!istarts_with(words[i], "timeout=")) {
      positionals->push_back(words[i]);
      continue;
    }
    if (given) {
      *error = "timeout given twice";
      return false;
    }
    given = true;
    // 8 is the length of "timeout=". With nothing after it, count_arg refuses the empty word.
    if (!count_arg(words[i].substr(8), timeout, error)) return false;
  }
  return true;
}

bool resolve_id(const std::string& word, const RegionTable* regions, bool want_area, uint8_t out[16],
                std::string* error) {
  // GUID text wins over a region of the same name, and the table is asked only afterwards.
  if (tt_guid_parse(word, out)) return true;
  if (const RegionTable::Entry* e = regions ? regions->find(word) : nullptr) {
    if (!want_area) {
      std::memcpy(out, e->world, 16);
      return true;
    }
    if (e->has_area) {
      std::memcpy(out, e->area, 16);
      return true;
    }
    *error = "region '" + word + "' has no area";
    return false;
  }
  *error = "'" + word + "' is not a GUID or a known region name";
  return false;
}

bool give_item_arg(const std::string& word, double* out, std::string* error) {
  double id = static_cast<double>(table_item(lower(without(word, " _"))));
  // Only a word that starts with a digit is tried as a number, so "-1" and ".5" end as unknown
  // items. On a malformed number real_arg has already set the error.
  if (id < 0 && !word.empty() && word[0] >= '0' && word[0] <= '9' && !real_arg(word, &id, error)) return false;
  if (id < 0 || id > static_cast<double>(game_data::kMaxItemId)) {
    *error = "@give: unknown item '" + word + "'";
    return false;
  }
  *out = id;
  return true;
}

// Looks in the name table, then the aliases, then reads a number; a name therefore hides an alias
// spelled the same.
int64_t item_id(const std::string& word) {
  const std::string folded = lower(without(word, "_"));
  if (const int64_t id = table_item(folded); id >= 0) return id;
  for (const game_data::ItemAlias& a : game_data::kItemAliases) {
    if (folded == a.word) return a.id;
  }
  uint64_t v = 0;
  // Base 0 makes "0x1a" 26 and "010" 8. Underscores are already gone, so "1_0" reads as 10.
  if (folded.empty() || folded[0] < '0' || folded[0] > '9' || !whole_number(folded, 0, &v) ||
      v > static_cast<uint64_t>(game_data::kMaxItemId))
    return -1;
  return static_cast<int64_t>(v);
}

// The caller must make sure that words holds at least index + 3 entries; the accesses are
// unchecked.
bool parse_condition(const std::vector<std::string>& words, size_t index, const RegionTable* regions, Step* step,
                     std::string* error) {
  const std::string& field_word = words[index];
  const std::string& op_word = words[index + 1];
  const std::string& value = words[index + 2];
  const std::string field_name = lower(field_word);
  int field = -1;
  for (int i = 0; i < static_cast<int>(std::size(kFields)); ++i) {
    if (field_name == kFields[i]) field = i;
  }
  if (field < 0) {
    *error = "unknown assert field '" + field_word + "'";
    return false;
  }
  int op = -1;
  for (int i = 0; i < static_cast<int>(std::size(kOps)); ++i) {
    if (op_word == kOps[i]) op = i;
  }
  if (op < 0) {
    *error = "unknown operator '" + op_word + "'";
    return false;
  }
  step->arg = value;
  const auto kind = static_cast<AssertField>(field);
  // Frame numbers go through count_arg, so a sign or a fraction is refused here though real_arg
  // would take it.
  if (kind == AssertField::frame) {
    int64_t n = 0;
    if (!count_arg(value, &n, error)) return false;
    step->x = static_cast<double>(n);
  } else if (kind == AssertField::area || kind == AssertField::world) {
    const auto how = static_cast<AssertOp>(op);
    // Identifiers are bytes without an order, so only equality has a meaning.
    if (how != AssertOp::eq && how != AssertOp::ne) {
      *error = "@assert " + field_word + " allows only == and !=";
      return false;
    }
    if (!resolve_id(value, regions, kind == AssertField::area, step->id, error)) return false;
    step->id_text = value;
  } else if (!real_arg(value, &step->x, error)) {
    return false;
  }
  // Field and operator are stored last; after a failure the step keeps its old ones, though arg
  // may already have changed.
  step->cond_field = kind;
  step->cond_op = static_cast<AssertOp>(op);
  return true;
}

}  // namespace zolt::tt::detail
