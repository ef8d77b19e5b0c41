// Room codes: 16 symbols of a 32-symbol alphabet, shown to people in four
// dash-joined groups. The launcher, the co-op module and the runtime's relay
// code all read and write them through these functions, so a code typed in
// one place is the same code everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace coopproto {

// Digits and capitals without I, L, O and U, which people misread.
inline constexpr std::string_view kRoomAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t kRoomCodeLength = 16;

// Put in front of the normalised code before hashing it into the relay's room
// key. Every game and relay that must meet uses these exact bytes; changing
// them splits builds into groups that can neither list nor join each other's
// coded rooms.
inline constexpr char kRelayRoomKeyLabel[] = "zolt-ldn-room-key-v1:";
inline constexpr size_t kRelayRoomKeyLabelSize = sizeof(kRelayRoomKeyLabel) - 1;
static_assert(kRelayRoomKeyLabelSize == 21);

// True with the 16 symbols in `out` when `text` is a room code: spaces and
// dashes are skipped, letters are upper-cased, O reads as 0 and I, L as 1.
// `out` is untouched otherwise.
bool room_code_normalize(std::string_view text, std::string& out);

// XXXX-XXXX-XXXX-XXXX for a 16-symbol code; an empty code gives "".
std::string room_code_format(std::string_view code);

// Each byte picks the symbol at its low five bits.
std::string room_code_from_bytes(const uint8_t (&bytes)[kRoomCodeLength]);

// A fresh code from /dev/urandom, or "" when the device cannot give 16 bytes.
std::string room_code_new();

}  // namespace coopproto
