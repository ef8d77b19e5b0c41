// Digests, room codes and result texts of the relay protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/wire.h"

namespace zolt::vnet {

std::array<uint8_t, 32> sha256(const void* data, size_t size);
// The first 16 bytes of the digest of the game's passphrase bytes.
Key16 passphrase_hash(const void* data, size_t size);
// The room key of a normalised code; all zero means "no code".
Key16 room_key(std::string_view code);

// The co-op library's room codes, under the relay code's names.
std::string room_code_new();
bool room_code_normalize(std::string_view text, std::string& out);
std::string room_code_format(std::string_view code);

// The build text a client sends in HELLO by default.
const char* build_stamp();

// Result codes: 0 ok, 1..11 from the relay, 100..102 from the client.
enum LobbyErr : int {
  kOk = 0,
  kErrVersion = 1,
  kErrBuild = 2,
  kErrPassword = 3,
  kErrFull = 4,
  kErrNotFound = 5,
  kErrGameVersion = 6,
  kErrNotHost = 7,
  kErrRejected = 8,
  kErrRateLimited = 9,
  kErrRefused = 10,
  kErrRoomCode = 11,
  kErrTimeout = 100,
  kErrNotConnected = 101,
  kErrState = 102,
};
const char* lobby_err_str(int code);

}  // namespace zolt::vnet
