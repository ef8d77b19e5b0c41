/*
 * Derives 16-byte keys from SHA-256 digests, passes room-code work to the co-op library and turns
 * result codes into text. Passphrases and room codes share one hashing path and differ in the
 * label put before a code.
 */
#include "net/vnet.h"

#include <openssl/sha.h>

#include <cstring>

#include "coopproto/room_code.h"

namespace zolt::vnet {

std::array<uint8_t, 32> sha256(const void* data, size_t size) {
  std::array<uint8_t, 32> digest{};
  SHA256(static_cast<const unsigned char*>(data), size, digest.data());
  return digest;
}

Key16 passphrase_hash(const void* data, size_t size) {
  const auto digest = sha256(data, size);
  Key16 key;
  // Keeps the leading 16 of the 32 digest bytes.
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

Key16 room_key(std::string_view code) {
  // The label keeps the two uses apart: the same text hashed as a passphrase gives a different
  // key. The code is hashed byte for byte, so both sides must normalise it first or their keys
  // will differ.
  std::string text(coopproto::kRelayRoomKeyLabel, coopproto::kRelayRoomKeyLabelSize);
  text.append(code);
  return passphrase_hash(text.data(), text.size());
}

std::string room_code_new() { return coopproto::room_code_new(); }
bool room_code_normalize(std::string_view text, std::string& out) { return coopproto::room_code_normalize(text, out); }
std::string room_code_format(std::string_view code) { return coopproto::room_code_format(code); }

const char* build_stamp() { return "zolt-ldn-relay-1"; }

const char* lobby_err_str(int code) {
  switch (code) {
    case kOk: return "ok";
    case kErrVersion: return "protocol version not supported by the server";
    case kErrBuild: return "the server runs a different game build";
    case kErrPassword: return "wrong password";
    case kErrFull: return "room or server full";
    case kErrNotFound: return "room not found";
    case kErrGameVersion: return "game version differs from the room's";
    case kErrNotHost: return "not the room host";
    case kErrRejected: return "rejected by the host";
    case kErrRateLimited: return "rate limited by the server";
    case kErrRefused: return "the server refused a frame";
    case kErrRoomCode: return "wrong room code";
    case kErrTimeout: return "no answer from the server";
    case kErrNotConnected: return "not connected to the server";
    case kErrState: return "not allowed in this state";
    // Codes outside the enum still get a text, so the result is never null.
    default: return "error";
  }
}

}  // namespace zolt::vnet
