// Configuration internals that the tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.h"

namespace zolt {

// The brv.ini grammar: canonical id (section, 0x1F, key; trimmed, ASCII
// lowered) to value; the last repeat of a key wins.
std::unordered_map<std::string, std::string> config_parse_ini(std::string_view text);

bool config_parse_int(std::string_view text, int64_t* out);
bool config_parse_double(std::string_view text, double* out);

// Keys whose values never reach the log: ids of accounts, profiles and rooms,
// and any key whose name says key, token, secret, password or pass.
bool config_is_secret(const char* section, const char* key);

}  // namespace zolt
