// How the script parser reads its argument words: counts, numbers,
// pad-button lists, the timeout= option, world and area identifiers, item
// words and conditions. Each answers false with the whole error text at
// its first fault; outputs may be partly written then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::tt {

class RegionTable;
struct Step;

namespace detail {

// Decimal, or 0x/0X hexadecimal; no sign; at most 2^63 - 1.
bool count_arg(const std::string& word, int64_t* out, std::string* error);
// A whole C-library double that is finite.
bool real_arg(const std::string& word, double* out, std::string* error);
// Names joined by "+", matched after upper-casing.
bool keys_mask(const std::string& word, uint64_t* out, std::string* error);
// Takes the timeout= option (in any case, anywhere from `first` on) off the
// words; the others go to `positionals` in order.
bool take_timeout(const std::vector<std::string>& words, size_t first, std::vector<std::string>* positionals,
                  int64_t* timeout, std::string* error);
// GUID text, or a region name of the table (null: GUID text only).
bool resolve_id(const std::string& word, const RegionTable* regions, bool want_area, uint8_t out[16],
                std::string* error);
// The @give item word: a table name, or a number (fraction kept), 0 to 40.
bool give_item_arg(const std::string& word, double* out, std::string* error);
// The @grant item word: a table name, an alias, or an integer up to 40; -1 otherwise.
int64_t item_id(const std::string& word);
// Field, operator and value at words[index..index+2] into the step's condition.
bool parse_condition(const std::vector<std::string>& words, size_t index, const RegionTable* regions, Step* step,
                     std::string* error);

}  // namespace detail
}  // namespace zolt::tt
