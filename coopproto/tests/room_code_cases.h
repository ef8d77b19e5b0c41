// Typed texts and what every room-code reader must make of them. The
// co-op library's own test and the runtime's relay wrapper both run this
// table, so the readers cannot drift apart.
#pragma once

#include <string_view>

namespace coopproto_cases {

struct RoomCodeCase {
  const char* name;
  std::string_view text;
  bool ok;
  const char* code;  // the normalised code when ok
};

inline constexpr RoomCodeCase kRoomCodeCases[] = {
    {"already_normal", "0123456789ABCDEF", true, "0123456789ABCDEF"},
    {"lower_case_with_dashes", "abcd-efgh-jkmn-pqrs", true, "ABCDEFGHJKMNPQRS"},
    {"spaces_and_lookalikes", "o1il 2222 3333 4444", true, "0111222233334444"},
    {"capital_o_i_l", "OILO-OILO-OILO-OILO", true, "0110011001100110"},
    {"stray_spaces_and_dashes", " -0123--4567  89AB-CDEF- ", true, "0123456789ABCDEF"},
    {"letter_u", "0123456789ABCDEU", false, nullptr},
    {"lower_u", "u123456789ABCDEF", false, nullptr},
    {"fifteen_symbols", "0123456789ABCDE", false, nullptr},
    {"seventeen_symbols", "0123456789ABCDEFG", false, nullptr},
    {"empty", "", false, nullptr},
    {"only_separators", "- - -", false, nullptr},
    {"non_ascii_byte", "0123456789ABCDE\xC3", false, nullptr},
    {"nul_byte", std::string_view("0123456789ABCDE\0", 16), false, nullptr},
    {"punctuation", "0123.4567.89AB.CDEF", false, nullptr},
    {"lower_lookalikes", "oooo-iiii-llll-zzzz", true, "000011111111ZZZZ"},
    {"tab_between_groups", "0123\t4567\t89AB\tCDEF", false, nullptr},
    {"grouped_with_a_fifth_group", "0123-4567-89AB-CDEF-0", false, nullptr},
    {"grouped_fifteen", "0123-4567-89AB-CDE", false, nullptr},
};

}  // namespace coopproto_cases
