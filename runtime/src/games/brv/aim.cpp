/*
 * Hooks guest code at fixed sites and replaces the heading, pitch or target cell it has computed
 * with one taken from the pointer target or the main camera. aim_install stores the module base
 * and the settings once, then adds the hooks; each hook reads registers and guest memory, and
 * leaves the guest's values alone when a check before its writes fails. Camera results rest on
 * camera_ray, which steps through the block grid from the camera and accepts solid cells only
 * within a given reach of the player. Mapping checks for the block tables are cached per thread
 * until aim_new_frame advances the frame counter.
 */
#include "games/brv/aim.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/guest.h"
#include "games/brv/play_patches.h"
#include "games/keys.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kAimTag = "brv";

// Each step crosses one cell boundary on one axis, so a diagonal ray covers less distance for the
// same count than one along an axis.
constexpr int kRaySteps = 127;
constexpr int32_t kWorldCells = 2048;
constexpr int32_t kWorldRows = 128;
// One two-byte entry per chunk: 2048 cells a side in chunks of 32 make 64 by 64.
constexpr uint64_t kChunkTableBytes = 64 * 64 * 2;
// Covers each value the 11-bit type mask in BlockReader::solid can yield, so a flag lookup cannot
// leave the range checked in the constructor.
constexpr uint64_t kBlockFlagsBytes = 2048 * 2;

// Player record.
constexpr uint64_t kPlayerPos = 0x20C0;
constexpr uint64_t kPlayerHeading = 0x2404;
constexpr uint64_t kPlayerMouseMode = 0xAA81;
constexpr uint64_t kPlayerTargetValid1 = 0xAA84;
constexpr uint64_t kPlayerTargetValid2 = 0xAA82;
constexpr uint64_t kPlayerTarget1 = 0xAA50;
constexpr uint64_t kPlayerTarget2 = 0xAA60;
constexpr uint64_t kPlayerReachOffset = 0x5A84;
constexpr uint64_t kPlayerReachOffsetOn = 0x5A8C;
constexpr uint64_t kPlayerActionState = 0x5A34;
constexpr uint64_t kPlayerActionByte = 0x5A39;

// Camera manager.
constexpr uint64_t kCameraManagerBytes = 3273;
constexpr uint64_t kCameraIndex = 0xCC8;
constexpr uint64_t kCameraPointers = 0xC58;
constexpr uint64_t kMainCamera = 0x10;

// Callers of the height-row site, by return offset.
constexpr uint64_t kPitchCallerQuery = 0x2E1D78;
constexpr uint64_t kPitchCallerSwingLive = 0x6DA458;
constexpr uint64_t kPitchCallerSwingPreview = 0x7223CC;

// State shared by the hooks. `reach` keeps the setting as read, while `ray_reach` is the distance
// the rays use, max(reach, 1) + 1; the line counters limit how often each kind of message is
// logged.
struct AimState {
  std::atomic<bool> on{false};
  std::atomic<int> reach{0};
  std::atomic<int> ray_reach{2};
  uint32_t pointer_lines = 0, yaw_lines = 0, pitch_lines = 0, column_lines = 0;
  std::atomic<uint64_t> last_column{~0ull};
  std::once_flag installed;
};

// Allocated on first use and never deleted, so a hook that still runs during process exit cannot
// meet a destroyed object.
AimState& A() {
  static AimState* const a = new AimState;
  return *a;
}

// Mapping checks of the block world's tables, kept for the rest of the game
// frame: a ray walks the same few ranges many times a frame, and the game
// frees none of them while its frame runs. Any other address or a new frame
// checks afresh.
struct MappedRange {
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t frame = 0;
};
// Starts at 1 because empty cache entries carry frame 0; from 0, a zeroed entry would match a
// query for address 0 and size 0.
std::atomic<uint64_t> g_frame{1};
thread_local MappedRange t_mapped[8];
thread_local unsigned t_next_mapped = 0;

// A hit needs the same address and size in the same frame; a smaller range inside a cached one is
// checked again. Failures are not stored. The eight slots are reused in turn, so a ninth new range
// overwrites the first.
bool mapped(uint64_t address, uint64_t size) {
  const uint64_t frame = g_frame.load(std::memory_order_relaxed);
  for (const MappedRange& r : t_mapped)
    if (r.address == address && r.size == size && r.frame == frame) return true;
  if (!mem::is_mapped(address, size)) return false;
  t_mapped[t_next_mapped++ % 8] = MappedRange{address, size, frame};
  return true;
}

// Returns 0 for a null address, an unmapped one or a stored null, so callers need just one test.
uint64_t mapped_ptr(uint64_t address) {
  uint64_t p = 0;
  if (address == 0 || !mapped(address, 8)) return 0;
  std::memcpy(&p, reinterpret_cast<const void*>(address), 8);
  return p;
}

bool finite3(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The 0.2 keeps a height just under a boundary in the upper row: 299.9 gives row 3, not 2. floor
// rounds downward below zero too, so -50 is row -1, where a plain cast would give 0.
int32_t row_of(float y) { return static_cast<int32_t>(std::floor((y + 0.2f) / 100.0f)); }

// Block lookups along one ray: the tables are checked once, each chunk once.
class BlockReader {
 public:
  // Checks the chunk table and the flags in full, but not the block data; solid() checks that
  // chunk by chunk as the ray reaches it.
  explicit BlockReader(uint64_t base) : base_(base) {
    const uint64_t world = mapped_ptr(base + kBlockWorldSlot);
    if (!world) return;
    data_ = mapped_ptr(world + kWorldBlockData);
    table_ = mapped_ptr(world + kWorldChunkTable);
    ok_ = data_ && table_ && mapped(table_, kChunkTableBytes) && mapped(base + kBlockFlags, kBlockFlagsBytes);
  }
  bool ok() const { return ok_; }

  // Does no bounds check: the caller must have seen ok() return true and must keep x and z within
  // 0 to 2047 and y within 0 to 127, as camera_ray does.
  bool solid(int32_t x, int32_t y, int32_t z) {
    uint16_t chunk = 0;
    std::memcpy(&chunk, reinterpret_cast<const void*>(table_ + 2 * ((z / 32) * 64 + x / 32)), 2);
    if (chunk > 255) return false;  // not loaded
    // last_chunk_ starts at ~0u, which no 16-bit chunk number equals, so the first lookup always
    // runs the mapping check.
    if (chunk != last_chunk_) {
      last_chunk_ = chunk;
      chunk_ok_ = mapped(data_ + uint64_t{chunk} * kChunkBytes, kChunkBytes);
    }
    if (!chunk_ok_) return false;
    // Cells run along x, then z, then y, at three bytes each. For x=70, y=3, z=40 the table entry
    // is 1*64 + 2 = 66 and the cell is 6 + 32*8 + 1024*3 = 3334, at byte 10002 of the chunk.
    const uint64_t cell = static_cast<uint64_t>((x % 32) + 32 * (z % 32) + 1024 * y);
    uint16_t block = 0;
    std::memcpy(&block, reinterpret_cast<const void*>(data_ + uint64_t{chunk} * kChunkBytes + 3 * cell), 2);
    const uint16_t type = block & 0x7FF;
    if (type == 0) return false;
    uint16_t flags = 0;
    std::memcpy(&flags, reinterpret_cast<const void*>(base_ + kBlockFlags + 2 * uint64_t{type}), 2);
    return (flags & 1) != 0;
  }

 private:
  uint64_t base_;
  uint64_t data_ = 0, table_ = 0;
  bool ok_ = false;
  uint32_t last_chunk_ = ~0u;
  bool chunk_ok_ = false;
};

struct Camera {
  float pos[3];
  float look[3];
};

// The main camera while it is the active one.
bool main_camera(uint64_t base, Camera* cam) {
  const uint64_t mgr = peek_ptr(base + kCameraManagerSlot);
  if (!mgr || !mem::is_mapped(mgr, kCameraManagerBytes)) return false;
  int8_t index = 0;
  std::memcpy(&index, reinterpret_cast<const void*>(mgr + kCameraIndex), 1);
  // Keeps the pointer read inside the range checked above: index 13 ends at byte 3272 and passes,
  // 14 does not. Negative values must go first, since the conversion to uint64_t would make them
  // huge.
  if (index < 0 || kCameraPointers + 8 * uint64_t(index) + 8 > kCameraManagerBytes) return false;
  uint64_t active = 0;
  std::memcpy(&active, reinterpret_cast<const void*>(mgr + kCameraPointers + 8 * uint64_t(index)), 8);
  const uint64_t camera = mgr + kMainCamera;
  if (active != camera) return false;
  std::memcpy(cam->look, reinterpret_cast<const void*>(camera + 0x50), 12);
  std::memcpy(cam->pos, reinterpret_cast<const void*>(camera + 0x60), 12);
  return true;
}

struct Player {
  uint64_t address = 0;
  float pos[3] = {};
  uint8_t mouse_mode = 0;
};

bool read_player(uint64_t base, Player* p) {
  p->address = player_object(base);
  return p->address && peek(p->address + kPlayerPos, &p->pos) && peek(p->address + kPlayerMouseMode, &p->mouse_mode);
}

// The game's pointer target while the player is in its mouse mode.
bool pointer_target(const Player& p, float* x, float* z) {
  // The two slots are tried in array order. A slot whose flag is clear or whose target cannot be
  // read passes on to the next.
  if (!p.mouse_mode) return false;
  const uint64_t valid[2] = {kPlayerTargetValid1, kPlayerTargetValid2};
  const uint64_t target[2] = {kPlayerTarget1, kPlayerTarget2};
  for (int i = 0; i < 2; ++i) {
    uint8_t v = 0;
    float t[3];
    if (peek(p.address + valid[i], &v) && v && peek(p.address + target[i], &t)) {
      *x = t[0];
      *z = t[2];
      return true;
    }
  }
  return false;
}

// Headings are measured from +z towards +x: a target 300 units away along x alone gives atan2(300,
// 0), about 1.571. A target within one unit of the player is refused because its direction means
// little.
bool pointer_heading(const Player& p, float* heading) {
  float tx = 0, tz = 0;
  if (!pointer_target(p, &tx, &tz)) return false;
  const float dx = tx - p.pos[0], dz = tz - p.pos[2];
  if (!std::isfinite(dx) || !std::isfinite(dz) || dx * dx + dz * dz <= 1.0f) return false;
  *heading = std::atan2(dx, dz);
  return true;
}

bool cast_from_camera(uint64_t base, const Player& p, int reach, RayHit* hit, Camera* cam_out = nullptr) {
  Camera cam;
  if (!main_camera(base, &cam)) return false;
  if (cam_out) *cam_out = cam;
  const float dir[3] = {cam.look[0] - cam.pos[0], cam.look[1] - cam.pos[1], cam.look[2] - cam.pos[2]};
  return camera_ray(base, reach, p.pos, cam.pos, dir, hit);
}

// Starts from the camera's flat direction. If the ray hits a block below the player's row and
// outside the player's own column, the heading turns from the player to that cell's centre, since
// the camera stands elsewhere and its direction would miss the cell.
bool camera_yaw(uint64_t base, const Player& p, int reach, float* yaw) {
  if (p.mouse_mode) return false;
  Camera cam;
  if (!main_camera(base, &cam)) return false;
  const float dx = cam.look[0] - cam.pos[0], dz = cam.look[2] - cam.pos[2];
  // Written as a negated comparison so that NaN is refused along with a camera looking straight up
  // or down.
  if (!(dx * dx + dz * dz > 1e-6f)) return false;
  *yaw = std::atan2(dx, dz);
  RayHit hit;
  const float dir[3] = {dx, cam.look[1] - cam.pos[1], dz};
  if (camera_ray(base, reach, p.pos, cam.pos, dir, &hit) && hit.distance > 0 && hit.y < row_of(p.pos[1])) {
    const float turned = std::atan2(cell_centre(hit.x) - p.pos[0], cell_centre(hit.z) - p.pos[2]);
    if (std::isfinite(turned)) *yaw = turned;
  }
  return std::isfinite(*yaw);
}

// The heading an action of `actor` should take; false leaves the game's.
bool replace(uint64_t base, uint64_t actor, int reach, float game_heading, const char* what, float* out) {
  Player p;
  // The hooked code can run for other actors, so anything but the player's own address keeps its
  // heading.
  if (!actor || !read_player(base, &p) || actor != p.address) return false;
  AimState& a = A();
  // The pointer comes before the `on` test, so it also works with camera aim switched off; that is
  // why aim_install adds the three facing hooks before it looks at the setting.
  if (pointer_heading(p, out)) {
    if (log_budget(&a.pointer_lines, 8))
      logf(LogLevel::info, kAimTag, "mouse mode: %s heading %.3f -> toward the pointer %.3f", what, game_heading, *out);
    return true;
  }
  if (!a.on.load(std::memory_order_relaxed) || !camera_yaw(base, p, reach, out)) return false;
  if (log_budget(&a.yaw_lines, 8))
    logf(LogLevel::info, kAimTag, "camera aim: %s heading %.3f -> camera yaw %.3f", what, game_heading, *out);
  return true;
}

// Set before the first hook is added, because the hooks read it as soon as they can run.
uint64_t g_base = 0;

int hook_swing_preview(Ctx* ctx, uint64_t, void*) {
  float h = 0;
  if (replace(g_base, ctx->x[22], A().ray_reach, ctx->v[9].f32[0], "swing preview", &h)) ctx->v[9].f32[0] = h;
  return 0;
}

int hook_swing_live(Ctx* ctx, uint64_t, void*) {
  float h = 0;
  if (replace(g_base, ctx->x[19], A().ray_reach, ctx->v[8].f32[0], "swing", &h)) ctx->v[8].f32[0] = h;
  return 0;
}

int hook_action_start(Ctx* ctx, uint64_t, void*) {
  // Clearing the lowest bit treats ids in pairs: 879 becomes 878 and 885 becomes 884, so 878 to
  // 885 are accepted and 886 is not.
  const uint32_t id = static_cast<uint32_t>(ctx->x[28]) & ~1u;
  if (id < 878 || id > 884) return 0;
  const uint64_t base = g_base;
  const uint64_t actor = peek_ptr(ctx->x[19] + 0x978);
  float current = 0;
  if (!actor || !peek(actor + kPlayerHeading, &current)) return 0;
  float angle = 0;
  if (!replace(base, actor, A().ray_reach, current, "action", &angle)) return 0;
  // The angle goes to the actor and, where the pointers lead there, to a second record. The world
  // object gets it only while the action state and action byte both read as zero.
  poke(actor + kPlayerHeading, angle);
  const uint64_t rec = peek_ptr(base + kHeadingRecordSlot);
  const uint64_t second = rec ? peek_ptr(rec + 0x58) : 0;
  if (second) poke(second + 0xC24, angle);
  uint32_t state = 0;
  uint8_t byte = 0;
  if (peek(actor + kPlayerActionState, &state) && state == 0 && peek(actor + kPlayerActionByte, &byte) && byte == 0) {
    const uint64_t world = peek_ptr(base + kWorldObjectSlot);
    if (world) poke(world + 0x741A10, angle);
  }
  return 0;
}

// The return offset of the frame record at `fp`, or ~0.
uint64_t caller_of(uint64_t base, uint64_t fp) {
  const uint64_t ret = peek_ptr(fp + 8);
  return ret >= base ? ret - base : ~0ull;
}

// The query's far caller always asks with the short reach.
bool far_query(uint64_t base, uint64_t fp) { return caller_of(base, fp) == kFarQueryCaller; }

int hook_heading(Ctx* ctx, uint64_t, void*) {
  const uint64_t base = g_base;
  const int reach = far_query(base, ctx->x[29]) ? 2 : A().ray_reach.load();
  float h = 0;
  if (replace(base, ctx->x[28], reach, ctx->v[0].f32[0], "block query", &h)) ctx->v[0].f32[0] = h;
  return 0;
}

// The player's reach offset while the game counts it, else 0 (`valid`
// false when it lies outside -8 to 8).
int32_t reach_offset(const Player& p, bool* valid) {
  int32_t off = 0;
  uint8_t on = 0;
  *valid = true;
  if (!peek(p.address + kPlayerReachOffsetOn, &on) || !on || !peek(p.address + kPlayerReachOffset, &off)) return 0;
  if (off < -8 || off > 8) {
    *valid = false;
    return 0;
  }
  return off;
}

// Replaces the pitch in v5 with one that points at the row the camera ray hit. v0 to v4 are the
// guest's own pitches for the row bounds; the caller decides how rows are counted, and an unknown
// caller changes nothing.
int hook_pitch(Ctx* ctx, uint64_t, void*) {
  const uint64_t base = g_base;
  Player p;
  if (!read_player(base, &p) || ctx->x[22] != p.address || p.mouse_mode) return 0;
  const uint64_t caller = caller_of(base, ctx->x[29]);
  const bool query = caller == kPitchCallerQuery;
  const bool swing = caller == kPitchCallerSwingLive || caller == kPitchCallerSwingPreview;
  if (!query && !swing) return 0;
  int32_t row_base = row_of(p.pos[1]);
  if (swing) {
    bool valid = true;
    row_base += reach_offset(p, &valid);
  }
  int reach = A().ray_reach;
  if (query) {
    // Reads the saved frame pointer to go one frame further out, since here the direct caller is
    // the query itself and the far caller lies beyond it.
    const uint64_t outer = peek_ptr(ctx->x[29]);
    if (outer && far_query(base, outer)) reach = 2;
  }
  RayHit hit;
  if (!cast_from_camera(base, p, reach, &hit)) return 0;
  const float v0 = ctx->v[0].f32[0], v1 = ctx->v[1].f32[0], v2 = ctx->v[2].f32[0], v3 = ctx->v[3].f32[0],
              v4 = ctx->v[4].f32[0];
  const float game = ctx->v[5].f32[0];
  float pitch = game;
  int32_t row = 0;
  // Distance 0 is the player's own column. Only the block directly under the base row counts, and
  // the pitch then goes just below v0.
  if (hit.distance == 0) {
    if (row_base != hit.y + 1) return 0;
    pitch = v0 - 0.01f;
    row = -1;
  } else {
    row = hit.y - row_base;
    // A swing counts one row lower than a query. With row_base 4 and a hit at 5, a query has row 1
    // and aims between v1 and v2, while a swing has row 0 and aims between v3 and v1.
    if (swing) row = row < 0 ? -1 : row - 1;
    // The bounds are taken in the order v0, v3, v1, v2, v4, and a case aims midway between two
    // neighbours. Row 2 falls back to v2 itself unless v4 is larger; rows outside -1 to 2 keep the
    // guest's pitch.
    switch (row) {
      case -1: pitch = (v0 + v3) / 2; break;
      case 0: pitch = (v3 + v1) / 2; break;
      case 1: pitch = (v1 + v2) / 2; break;
      case 2: pitch = v2 < v4 ? (v2 + v4) / 2 : v2; break;
      default: return 0;
    }
  }
  if (!std::isfinite(pitch)) return 0;
  ctx->v[5].f32[0] = pitch;
  if (log_budget(&A().pitch_lines, 8))
    logf(LogLevel::info, kAimTag,
         "camera aim: row pitch %.3f -> %.3f (row %+d of base %d, hit %d,%d,%d, bands %.2f %.2f %.2f %.2f %.2f, "
         "extremes %u)",
         game, pitch, row, row_base, hit.x, hit.y, hit.z, v0, v1, v2, v3, v4, (row == -1 || row == 2) ? 1u : 0u);
  return 0;
}

void log_column(const char* what, int32_t old_x, int32_t old_z, const RayHit& hit) {
  // A hit has y below 128 and z below 2048, so the three parts never overlap and different cells
  // give different keys. A repeat of the last cell is dropped before it uses up log budget, even
  // if another hook reported it.
  const uint64_t key = (uint64_t(uint32_t(hit.x)) << 32) ^ (uint64_t(uint32_t(hit.z)) << 8) ^ uint64_t(uint32_t(hit.y));
  AimState& a = A();
  if (a.last_column.exchange(key) == key) return;
  if (log_budget(&a.column_lines, 8))
    logf(LogLevel::info, kAimTag, "camera aim: reach %s column %d,%d -> %d,%d (hit %d,%d,%d, %d cells out)", what, old_x,
         old_z, hit.x, hit.z, hit.x, hit.y, hit.z, hit.distance);
}

int hook_query_base(Ctx* ctx, uint64_t, void*) {
  const uint64_t base = g_base;
  AimState& a = A();
  // A ray reach of 2 means the setting adds nothing to the cell distance, so the guest's own cell
  // stands.
  if (far_query(base, ctx->x[29]) || a.ray_reach == 2) return 0;
  Player p;
  if (!read_player(base, &p) || ctx->x[28] != p.address || p.mouse_mode) return 0;
  RayHit hit;
  if (!cast_from_camera(base, p, a.ray_reach, &hit) || hit.distance <= 1) return 0;
  // Allows hits up to two rows above the player's: from row 4, a hit in row 6 passes and one in
  // row 7 does not.
  if (hit.y > row_of(p.pos[1]) - 1 + 3) return 0;
  int16_t cx = 0, cz = 0;
  const uint64_t fp = ctx->x[29];
  // Both cells are read before either is written, so a failed read cannot leave a changed x beside
  // an old z.
  if (!peek(fp - 0xB8, &cx) || !peek(fp - 0xB4, &cz)) return 0;
  poke(fp - 0xB8, static_cast<int16_t>(hit.x));
  poke(fp - 0xB4, static_cast<int16_t>(hit.z));
  log_column("query", cx, cz, hit);
  return 0;
}

void shift_shape(uint64_t base, uint64_t shape, const char* what) {
  Player p;
  if (!read_player(base, &p) || p.mouse_mode) return;
  RayHit hit;
  if (!cast_from_camera(base, p, A().ray_reach, &hit) || hit.distance <= 1) return;
  bool valid = true;
  const int32_t off = reach_offset(p, &valid);
  // The reach offset moves the height limit below: with offset 0 a hit may lie up to 3 rows above
  // the player, with 2 up to 5. An offset out of range counts as 0.
  const int32_t lead = valid ? 1 - off : 1;
  if (lead + hit.y - row_of(p.pos[1]) > 4) return;
  float pos[3];
  if (!peek(shape, &pos) || !std::isfinite(pos[0]) || !std::isfinite(pos[2])) return;
  const int32_t old_x = world_cell(pos[0]), old_z = world_cell(pos[2]);
  // Moves by whole cells of 100 units, which keeps the position inside the cell: from cell 1030 to
  // 1032 adds 200. The height stays as it was.
  pos[0] += 100.0f * static_cast<float>(hit.x - old_x);
  pos[2] += 100.0f * static_cast<float>(hit.z - old_z);
  poke(shape, pos);
  log_column(what, old_x, old_z, hit);
}

int hook_swing_preview_pos(Ctx* ctx, uint64_t, void*) {
  const uint64_t base = g_base;
  if (ctx->x[22] != player_object(base)) return 0;
  shift_shape(base, ctx->x[29] - 96, "preview");
  return 0;
}

int hook_swing_live_pos(Ctx* ctx, uint64_t, void*) {
  // Unlike in the preview hook, x22 is not compared with the player here; its low byte and x27
  // serve as conditions and must both be non-zero.
  if ((ctx->x[22] & 0xFF) == 0 || ctx->x[27] == 0) return 0;
  shift_shape(g_base, ctx->x[29] - 128, "swing");
  return 0;
}

}  // namespace

// Writes `hit` only when it returns true. The direction may have any finite length, but a purely
// vertical one is refused. The camera's own cell is never tested, because the loop steps before it
// looks.
bool camera_ray(uint64_t base, int reach, const float player[3], const float camera[3], const float look[3],
                RayHit* hit) {
  if (!finite3(player) || !finite3(camera) || !finite3(look)) return false;
  const double dx = look[0], dy = look[1], dz = look[2];
  if (dx == 0 && dz == 0) return false;
  const double len = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (!(len > 0) || !std::isfinite(len)) return false;
  BlockReader blocks(base);
  if (!blocks.ok()) return false;

  // Crossing distances along the unit direction; x and z in the world's
  // cell frame, where cell 0 starts at 0.
  struct Axis {
    int32_t cell;
    int32_t step;
    double next;
    double delta;
  };
  // Sets up one axis of the walk. From 250 with d = 0.5, the cell is 2, the next boundary is (300
  // - 250) / 0.5 = 100 away and later ones follow every 200. An axis with almost no movement gets
  // 1e30, so the others are chosen ahead of it.
  auto axis = [](double start, double d) {
    Axis a{static_cast<int32_t>(std::floor(start / 100.0)), 0, 1e30, 1e30};
    if (std::fabs(d) <= 1e-6) return a;
    a.step = d > 0 ? 1 : -1;
    a.delta = 100.0 / std::fabs(d);
    a.next = ((d > 0 ? a.cell + 1 : a.cell) * 100.0 - start) / d;
    return a;
  };
  // Adding 102400, or 1024 cells, moves the world's lower edge to 0, so world x = 0 falls in cell
  // 1024. Height needs no shift.
  Axis ax = axis(double(camera[0]) + 102400.0, dx / len);
  Axis ay = axis(double(camera[1]), dy / len);
  Axis az = axis(double(camera[2]) + 102400.0, dz / len);
  const int32_t pcx = world_cell(player[0]), pcz = world_cell(player[2]);
  const double px = player[0], pz = player[2];
  bool entered = false;
  for (int i = 0; i < kRaySteps; ++i) {
    Axis* a = (ax.next <= ay.next && ax.next <= az.next) ? &ax : (ay.next <= az.next ? &ay : &az);
    // The horizontal direction is never zero, so an axis always crosses.
    a->cell += a->step;
    a->next += a->delta;
    // The larger of the x and z distances, height ignored: 2 cells along x and 1 along z give 2.
    // The cells in reach thus form a square, which a straight ray cannot enter again after
    // leaving, so the walk ends there.
    const int32_t q = std::max(std::abs(ax.cell - pcx), std::abs(az.cell - pcz));
    if (q > reach) {
      if (entered) return false;
      continue;
    }
    entered = true;
    // As unsigned, a negative cell becomes huge, so one comparison covers both ends. The walk goes
    // on rather than stopping, since a ray may start above the top row and come down into the
    // world.
    if (static_cast<uint32_t>(ay.cell) >= uint32_t(kWorldRows) || static_cast<uint32_t>(ax.cell) >= uint32_t(kWorldCells) ||
        static_cast<uint32_t>(az.cell) >= uint32_t(kWorldCells))
      continue;
    // From three cells out, the cell centre must lie ahead of the player along the horizontal view
    // direction; nearer cells may also lie beside or behind.
    if (q >= 3 && (double(cell_centre(ax.cell)) - px) * dx + (double(cell_centre(az.cell)) - pz) * dz <= 0) continue;
    if (blocks.solid(ax.cell, ay.cell, az.cell)) {
      *hit = RayHit{ax.cell, ay.cell, az.cell, q};
      return true;
    }
  }
  return false;
}

// Frames come from the game's main thread; no read-modify-write needed.
void aim_new_frame() { g_frame.store(g_frame.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

void aim_install(uint64_t base) {
  AimState& a = A();
  // These hooks stay for the process: a second play start must not stack them.
  std::call_once(a.installed, [&a, base] {
    g_base = base;
    const uint32_t facing[3] = {hook_add_mid(base + kSiteSwingPreview, hook_swing_preview, nullptr),
                                hook_add_mid(base + kSiteSwingLive, hook_swing_live, nullptr),
                                hook_add_mid(base + kSiteActionStart, hook_action_start, nullptr)};
    (void)facing;
    a.on = setting(keys::kBrvCameraAim);
    if (!a.on) {
      logf(LogLevel::info, kAimTag, "camera aim: off (mouse mode facing hooks main+0x%llx, +0x%llx, +0x%llx)",
           ull(kSiteSwingPreview), ull(kSiteSwingLive), ull(kSiteActionStart));
      return;
    }
    const int reach = static_cast<int>(setting(keys::kBrvCameraAimReach));
    a.reach = reach;
    // Settings 0 and 1 both give 2, and 3 gives 4.
    a.ray_reach = std::max(reach, 1) + 1;
    hook_add_mid(base + kSiteHeading, hook_heading, nullptr);
    hook_add_mid(base + kSitePitch, hook_pitch, nullptr);
    // Without extra reach only headings and pitch change; the hooks that move target cells are
    // left out.
    if (reach > 0) {
      hook_add_mid(base + kSiteQueryBase, hook_query_base, nullptr);
      hook_add_mid(base + kSiteSwingPreviewPos, hook_swing_preview_pos, nullptr);
      hook_add_mid(base + kSiteSwingLivePos, hook_swing_live_pos, nullptr);
    }
    logf(LogLevel::info, kAimTag, "camera aim: on (hooks main+0x%llx, +0x%llx, +0x%llx, +0x%llx, +0x%llx), reach +%d cells",
         ull(kSiteSwingPreview), ull(kSiteSwingLive), ull(kSiteActionStart), ull(kSiteHeading), ull(kSitePitch), reach);
  });
}

namespace detail {
int aim_ray_reach() { return A().ray_reach; }
bool aim_on() { return A().on; }
}  // namespace detail

}  // namespace zolt::games::brv
