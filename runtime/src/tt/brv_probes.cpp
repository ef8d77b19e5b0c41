// This game's probes: where its player, world clock, area and progress
// live in guest memory. Every read is guarded; a pointer that cannot be
// read counts as null.
#include <bit>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "tt/probes.h"

namespace zolt::tt::brv {
namespace {

// The first two are offsets from the game's base to slots that hold a pointer. The others are
// offsets into the objects reached from there, so they mean nothing on their own.
constexpr uint64_t kPlayerHolder = 0x3561928;
constexpr uint64_t kWorldObject = 0x3561930;
constexpr uint64_t kHolderPlayer = 0x30;
constexpr uint64_t kPosSelectorWord = 0x5A34;
constexpr uint64_t kPosSelectorByte = 0x5A39;
constexpr uint64_t kPlayerPos = 0x20C0;
constexpr uint64_t kPlayerYaw = 0x2404;
constexpr uint64_t kStateHolder = 0x18B8;
constexpr uint64_t kStateCode = 0x984;
constexpr uint64_t kAltPos = 0x7419F0;
constexpr uint64_t kAltYaw = 0x741A10;
constexpr uint64_t kTimeOfDay = 0x13D373C;
constexpr uint64_t kInGameTime = 0x4A5418;
constexpr uint64_t kAreaId = 0xC91F20;
constexpr uint64_t kProgress = 0x6D7CEC;
constexpr size_t kProgressBytes = 1024;
// Exclusive ceiling for a believable clock value: 2 * 86400 s, which keeps the hours handed out
// below 48.
constexpr float kSecondsPerDayTwice = 172800.0f;

// The length comes from the type behind out, so a float[3] is fetched as one 12-byte read.
template <typename T>
bool read(uint64_t address, T* out) {
  return detail::read_mem(address, out, sizeof(T));
}

// A stored null and a failed read both give 0, so callers need just one test.
uint64_t read_pointer(uint64_t address) {
  uint64_t v = 0;
  return read(address, &v) ? v : 0;
}

bool g_player_logged = false;

// Logs the first player seen and no later one. The flag is set before the reads, so a failed read
// is not retried on the next frame.
void log_player_once(uint64_t player, uint64_t base) {
  if (g_player_logged) return;
  g_player_logged = true;
  const uint64_t vtable = read_pointer(player);
  const uint64_t slot2 = vtable ? read_pointer(vtable + 16) : 0;
  logf(LogLevel::info, "tt", "brv probe: player %llx vtable main+0x%llx slot2 main+0x%llx",
       static_cast<unsigned long long>(player), static_cast<unsigned long long>(vtable - base),
       static_cast<unsigned long long>(slot2 - base));
}

void read_player(uint64_t player, uint64_t world, GameState& g) {
  bool alternative = false;
  if (world) {
    // Both start nonzero and a failed read ends the test, so the world's copy is chosen only when
    // both values were read and are zero. Position and yaw then come from the same object.
    uint32_t word = 1;
    uint8_t byte = 1;
    alternative = read(player + kPosSelectorWord, &word) && read(player + kPosSelectorByte, &byte) && word == 0 &&
                  byte == 0;
  }
  const uint64_t pos_at = alternative ? world + kAltPos : player + kPlayerPos;
  const uint64_t yaw_at = alternative ? world + kAltYaw : player + kPlayerYaw;
  float pos[3];
  // All three axes must be finite, or the position stays absent as a whole.
  if (read(pos_at, &pos) && std::isfinite(pos[0]) && std::isfinite(pos[1]) && std::isfinite(pos[2])) {
    g.has_pos = 1;
    std::memcpy(g.pos, pos, sizeof pos);
  }
  float yaw = 0;
  g.yaw = read(yaw_at, &yaw) && std::isfinite(yaw) ? yaw : 0.0f;
  const uint64_t holder = read_pointer(player + kStateHolder);
  uint16_t code = 0;
  g.state = holder && read(holder + kStateCode, &code) ? code : 0;
}

void read_world(uint64_t world, GameState& g) {
  float tod = 0;
  // Seconds become hours: 45000 passes the range test and is stored as 12.5.
  if (read(world + kTimeOfDay, &tod) && std::isfinite(tod) && tod >= 0 && tod < kSecondsPerDayTwice) {
    g.has_tod = 1;
    g.tod = tod / 3600.0f;
  }
  double igt = 0;
  // -0.0 passes: it compares equal to 0.
  if (read(world + kInGameTime, &igt) && std::isfinite(igt) && igt >= 0) {
    g.has_igt = 1;
    g.igt = igt;
  }
  uint8_t area = 0;
  g.has_region = read(world + kAreaId, &area) ? 1 : 0;
  // The area id is a single byte, so just the first byte of the area field is filled.
  g.area[0] = g.has_region ? area : 0;
  uint8_t flags[kProgressBytes];
  if (detail::read_mem(world + kProgress, flags, sizeof flags)) {
    // Progress is the number of set bits, 0 to 8192: bytes 0x03 and 0x80 alone count as 3.
    int bits = 0;
    for (size_t i = 0; i < sizeof flags; i += 8) {
      uint64_t w;
      std::memcpy(&w, flags + i, 8);
      bits += std::popcount(w);
    }
    g.has_prog = 1;
    g.prog = bits;
  }
}

bool read_state(GameState* out) {
  const uint64_t base = detail::game_base();
  const uint64_t holder = read_pointer(base + kPlayerHolder);
  const uint64_t player = holder ? read_pointer(holder + kHolderPlayer) : 0;
  const uint64_t world = read_pointer(base + kWorldObject);
  GameState g = fresh_game_state();
  if (player) {
    read_player(player, world, g);
    log_player_once(player, base);
  }
  if (world) read_world(world, g);
  *out = g;
  // In-game time or progress alone does not make the state valid; time of day, position or area
  // must have been read.
  return g.has_tod || g.has_pos || g.has_region;
}

// Constant-initialised: the descriptor may be read before dynamic initialisers run.
constexpr game::GameProbes kProbes{.read_state = &read_state};

}  // namespace

const game::GameProbes* brv_game_probes() { return &kProbes; }

}  // namespace zolt::tt::brv
