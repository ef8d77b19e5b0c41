// Saves made with older builds all carry one shared player UUID, so the
// game's local co-op takes two such players for one and refuses visits.
// Once per run, before the game starts, the repair gives the current
// account's save a UUID of its own, after backing the whole save folder up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zolt::games::brv {

inline constexpr uint8_t kShared[16] = {0xb9, 0xae, 0x85, 0xed, 0x20, 0xe7, 0x4f, 0x6b,
                                        0x89, 0xa1, 0x9f, 0x30, 0xfc, 0xf9, 0xf0, 0xf9};
inline constexpr uint32_t kCommonSaveMagic = 0x31227687;
inline constexpr size_t kCommonHeader = 304;

// At most once per process; off with [brv] uuid_repair = false.
void save_uuid_repair();
// The repair itself, whenever called.
void repair();

std::string u8(const std::filesystem::path& path);
// 16 bytes as 8-4-4-4-12 lower-case hex.
std::string uuid_str(const uint8_t* bytes);

namespace detail {
// Replaces every 16-byte run equal to the shared UUID with `uuid`, moving on
// by 16 after a hit and by 1 otherwise; the number of places.
size_t replace_shared(uint8_t* bytes, size_t size, const uint8_t uuid[16]);
// Tests: called after a file's temporary copy is written and before it is
// moved over the file; false fails that move.
void set_before_move_for_test(bool (*fn)(const std::string& file));
}  // namespace detail

}  // namespace zolt::games::brv
