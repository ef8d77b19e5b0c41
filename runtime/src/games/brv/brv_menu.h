// The mouse layer over the game's controller menus and the pane scan under
// it. The game's own selection stays in charge: a left click confirms what
// the game has selected, a click on a key guide presses that guide's
// button. The scan reads the UI manager's layouts straight from guest
// memory behind a readability check; mid-hooks at the pane-draw sites note
// which panes were really drawn, with which matrix, in which frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ctx.h"

namespace zolt::play {
enum class Act : uint8_t;
namespace mm {
struct Geometry;
}
}  // namespace zolt::play

namespace zolt::games::brv {

// Game records, as offsets from the main module's base or from the object.
inline constexpr uint64_t kUiManagerSlot = 0x35AEBF8;
inline constexpr uint64_t kUiPoolA = 0x84808;
inline constexpr uint64_t kUiPoolB = 0x8C858;
inline constexpr uint64_t kPoolEntryList = 0x1030;
inline constexpr uint64_t kPlaceableObject = 40;
inline constexpr uint64_t kObjectLayout = 16;
inline constexpr uint64_t kLayoutFirstNode = 0x20;
inline constexpr uint64_t kLayoutListEnd = 0x40;
inline constexpr uint64_t kLayoutPaneCount = 0x92;
inline constexpr uint64_t kPaneName = 176;
inline constexpr uint64_t kPaneName2 = 184;
inline constexpr uint64_t kPaneParent = 208;
inline constexpr uint64_t kPaneLayoutKey = 216;
inline constexpr uint64_t kPaneMatrix = 224;
inline constexpr uint64_t kPaneSize = 240;
inline constexpr uint64_t kPaneFlags = 260;
inline constexpr uint64_t kPaneBasePos = 268;
inline constexpr uint64_t kPaneNameLen = 272;
inline constexpr uint64_t kPaneAlpha = 275;
inline constexpr uint64_t kPaneBytes = 276;

struct PaneDrawSite {
  uint64_t offset;
  int reg;  // the guest register that holds the pane
};
inline constexpr PaneDrawSite kPaneDrawSites[12] = {
    {0x1F5AC6C, 0}, {0x1F5B26C, 0}, {0x1F63094, 0}, {0x1F642A8, 0}, {0x1F6A028, 0},  {0x1F6A8C4, 0},
    {0x1F76168, 0}, {0x1F765B4, 0}, {0x1F78030, 21}, {0x1F78124, 0}, {0x1F7AA2C, 0}, {0x1F7FE48, 0},
};

inline constexpr float kUiWidth = 1920;
inline constexpr float kUiHeight = 1080;

struct Layout {
  uint64_t layout = 0;
  uint32_t id = 0, sub = 0;
  int32_t panes = 0, visible = 0;
};

struct Pane {
  uint64_t pane = 0;
  uint32_t id = 0, sub = 0;
  int32_t layout = -1;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0, z = 0;
  uint8_t alpha = 0;
  uint32_t flags = 0;
  uint8_t entry = 0, cursor = 0, slider = 0;
  char name[48] = {};
};

// Guest page -> mapped, filled from the address space as the scan reads;
// emptying is one counter step. Pages are kept in aligned runs of 64, one
// slot a run, so that the few megabytes a scan walks fill a few slots that
// stay in the data cache, and a run found mapped whole is one query.
class PageCache {
 public:
  static constexpr uint64_t kRunPages = 64;
  static constexpr uint64_t kRunBytes = kRunPages * 4096;

  PageCache();
  // -1 when the page is not known yet.
  int find(uint64_t page) const;
  void put(uint64_t page, bool mapped);
  // Every page of the run holding `page` is mapped.
  void put_run(uint64_t page);
  // Whether the run holding `page` was asked about as a whole already;
  // marks it asked.
  bool run_asked(uint64_t page);
  void clear();
  // Pages known.
  size_t size() const { return count_; }
  // Pages recent reads touched, known mapped, one slot per page-number
  // residue (a pane's node, record, matrix, name and root usually lie on
  // five different pages).
  static constexpr size_t kRecent = 16;
  uint64_t recent[kRecent] = {};
  bool is_recent(uint64_t page) const { return recent[(page >> 12) & (kRecent - 1)] == page; }
  void note_recent(uint64_t page) { recent[(page >> 12) & (kRecent - 1)] = page; }
  // Runs found mapped whole, kept as one range while each comes next to the
  // last (a new one elsewhere starts it afresh): a read inside it needs no
  // other look, and guest heaps are a few large mappings. Only runs inside
  // the guest range are put. From below, the offset wraps and either the
  // sum carries or it is past the span.
  bool in_span(uint64_t address, uint64_t length) const {
    uint64_t end;
    return !__builtin_add_overflow(address - span_lo_, length, &end) && end <= span_size_;
  }

 private:
  static constexpr size_t kSlots = 2048;
  struct Slot {
    uint64_t run;     // first page's address
    uint64_t known;   // bit i: page i of the run is known
    uint64_t mapped;  // bit i: and mapped
    uint32_t gen;
    bool asked;
  };
  const Slot* slot_of(uint64_t run) const;
  Slot& claim(uint64_t run);
  std::vector<Slot> slots_;
  uint64_t span_lo_ = 0, span_size_ = 0;
  uint32_t gen_ = 1;
  size_t count_ = 0, runs_ = 0;
};

struct State {
  uint64_t base = 0x7100000000ull;
  bool installed = false;
  bool enabled = true;
  int32_t log_level = 1;
  bool in_game_switch = true;

  std::vector<Layout> layouts;
  std::vector<Pane> panes;
  struct ScanStats {
    int not_drawn = 0, shown = 0, with_record = 0, fresh = 0, fallback = 0;
    std::vector<uint32_t> stale_ages;
  } stats;
  bool chain = false;
  uint64_t last_chain_ns = 0;
  size_t last_chain_panes = SIZE_MAX;

  int32_t hover = -1, entry = -1, cursor = -1, slider = -1;
  int32_t mode = 0;
  std::vector<int32_t> siblings;
  uint64_t selection_key = 0;
  bool active = false;

  uint64_t last_hover_pane = 0, last_selected_pane = 0;
  char hover_name[48] = {};
  char selected_name[48] = {};

  std::unordered_map<uint32_t, uint8_t> key_guides;  // layout id -> play action
  std::unordered_set<uint64_t> ignore;               // id << 32 | sub

  bool up = false;
  uint32_t skipped_polls = 0;
  uint32_t hits = 0, misses = 0;
  uint32_t up_id = 0, up_sub = 0;
  char up_name[48] = {};
  bool frame_ran = false;
  bool frame_up = false;
  bool marked_open = false;

  uint64_t quit_guide = 0, sort_guide = 0, craft_guide = 0;

  uint64_t last_line_ns = 0;
  uint32_t lines = 0;
  uint64_t layout_hash = 0;
  std::set<uint64_t> seen;
  uint32_t polls = 0, frames = 0;

  PageCache readable;
  std::vector<uint32_t> hook_ids;
};

void menu_install(uint64_t base);
void menu_remove();
bool menu_in_game(bool in_play);
play::Act menu_frame(bool menu_context, const play::mm::Geometry& geometry);
bool menu_active();
bool menu_over_value();
void menu_set_quit_guide(uint64_t layout_object);
void menu_set_sort_guide(uint64_t layout_object);
void menu_set_craft_guide(uint64_t layout_object);
void menu_status_text(char* buffer, size_t size);
bool key_guide_drawn(const State& s);

// Whether the guest range can be read, through the scan's page cache.
bool ok(uint64_t address, uint64_t length);
void scan();
void log_layouts();

namespace detail {
State& menu_state();
// What the key-guide clicks ask of the title, sort and search patches; null
// slots answer false. Tests and those patches put theirs in.
struct MenuPeers {
  bool (*title_up)();
  bool (*sort_click)();
  bool (*craft_click)();
};
void set_menu_peers(const MenuPeers* peers);
void pick(float x, float y, bool with_pointer);
int hook_pane_draw(Ctx* ctx, uint64_t site, void* user);
// Play mode's pointer; tests hand in their own frame.
struct PointerInput {
  bool enabled, click, inside, shown;
  float x, y;
};
void set_pointer_source(bool (*source)(bool menu_context, PointerInput* out));
// The frame number that tags the draw records; the poll advances it.
uint32_t menu_frame_number();
void advance_menu_frame();
uint64_t pane_draws();
uint64_t dropped_marks();
// Empties both drawn tables and the counters (tests only).
void reset_drawn_tables();
// Claims about `fraction` of the drawn-pane slots for keys no pane has, for
// measuring the hook on a crowded table.
void fill_drawn_panes(double fraction);
// Parses the two configuration texts into the state.
void parse_menu_config(State& s, const std::string& ignore, const std::string& guides);
}  // namespace detail

}  // namespace zolt::games::brv
