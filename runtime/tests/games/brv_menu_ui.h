// A synthetic UI manager in guest memory for the menu layer's tests and
// benchmark: pools of layouts, pane lists, panes with their matrices, names
// and flags, laid out at the offsets the scan reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "games/brv/brv_menu.h"
#include "guest/world.h"

namespace brvtest {

constexpr uint64_t kUiHeap = 0x7300000000ull;
constexpr uint64_t kUiHeapSize = 0x4000000ull;

// Pane flags the scan reads.
constexpr uint32_t kShown = 0x100 | 0x20;
constexpr uint32_t kOff = 0x40;
constexpr uint32_t kForced = 0x4000;

struct PaneSpec {
  std::string name;
  float x0, y0, x1, y1;  // UI units, y down
  uint32_t flags = kShown;
  uint8_t alpha = 255;
  int parent = -1;  // index in the same layout
  std::string name2 = "";
};

class UiWorld {
 public:
  zolt::test::GuestWorld& main;
  zolt::test::GuestWorld heap{kUiHeap, kUiHeapSize};
  uint64_t next = kUiHeap + 0x1000;
  uint64_t ui = 0;

  explicit UiWorld(zolt::test::GuestWorld& m) : main(m) {
    ui = alloc(0x90000);
    main.put<uint64_t>(main.base() + zolt::games::brv::kUiManagerSlot, ui);
  }

  uint64_t alloc(uint64_t bytes) {
    const uint64_t at = next;
    next += (bytes + 15) & ~uint64_t{15};
    heap.commit(at, bytes);
    return at;
  }
  // A host page of its own, for tests that make it unreadable.
  uint64_t alloc_page() {
    const uint64_t page = zolt::test::host_page();
    next = (next + page - 1) & ~(page - 1);
    const uint64_t at = next;
    next += page;
    heap.commit(at, page);
    return at;
  }

  uint64_t text(const std::string& s) {
    const uint64_t at = alloc(s.size() + 1);
    heap.write(at, s.c_str(), s.size() + 1);
    return at;
  }

  // A matrix that places a centre-based pane of w by h at the rectangle.
  uint64_t matrix_for(float x0, float y0, float x1, float y1, uint32_t* size) {
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    m[12] = (x0 + x1) / 2 - 960;
    m[13] = 540 - (y0 + y1) / 2;
    m[14] = 0.5f;
    const uint64_t at = alloc(64);
    heap.write(at, m, 64);
    *size = static_cast<uint32_t>(x1 - x0) | static_cast<uint32_t>(y1 - y0) << 16;
    return at;
  }

  uint64_t pane(const PaneSpec& p, uint64_t layout_key, uint64_t parent) {
    namespace b = zolt::games::brv;
    const uint64_t at = alloc(b::kPaneBytes + 4);
    uint32_t size = 0;
    const uint64_t m = matrix_for(p.x0, p.y0, p.x1, p.y1, &size);
    heap.put<uint64_t>(at + b::kPaneName, text(p.name));
    heap.put<uint64_t>(at + b::kPaneName2, p.name2.empty() ? 0 : text(p.name2));
    heap.put<uint64_t>(at + b::kPaneParent, parent);
    heap.put<uint64_t>(at + b::kPaneLayoutKey, layout_key);
    heap.put<uint64_t>(at + b::kPaneMatrix, m);
    heap.put<uint32_t>(at + b::kPaneSize, size);
    heap.put<uint32_t>(at + b::kPaneFlags, p.flags);
    heap.put<uint8_t>(at + b::kPaneBasePos, 0x11);
    heap.put<uint16_t>(at + b::kPaneNameLen, static_cast<uint16_t>(p.name.size()));
    heap.put<uint8_t>(at + b::kPaneAlpha, p.alpha);
    return at;
  }

  struct Built {
    uint64_t placeable, object, layout;
    std::vector<uint64_t> panes;
    std::vector<uint64_t> nodes;
  };

  // A placeable -> object -> layout with its pane list; `node_at` may hand
  // a node address of the caller's choosing (for unreadable nodes).
  Built layout(const std::vector<PaneSpec>& specs, uint64_t (*node_at)(UiWorld&, size_t) = nullptr) {
    namespace b = zolt::games::brv;
    Built r{};
    r.placeable = alloc(512);
    r.object = alloc(64);
    r.layout = alloc(1024);
    heap.put<uint64_t>(r.placeable + b::kPlaceableObject, r.object);
    heap.put<uint64_t>(r.object + b::kObjectLayout, r.layout);
    heap.put<uint16_t>(r.layout + b::kLayoutPaneCount, static_cast<uint16_t>(specs.size()));
    for (size_t i = 0; i < specs.size(); ++i) {
      const int par = specs[i].parent;
      r.panes.push_back(pane(specs[i], r.layout, par >= 0 ? r.panes[static_cast<size_t>(par)] : 0));
      r.nodes.push_back(node_at ? node_at(*this, i) : alloc(24));
    }
    for (size_t i = 0; i < specs.size(); ++i) {
      const uint64_t next_node = i + 1 < specs.size() ? r.nodes[i + 1] : r.layout + b::kLayoutListEnd;
      heap.put<uint64_t>(r.nodes[i] + 8, next_node);
      heap.put<uint64_t>(r.nodes[i] + 16, r.panes[i]);
    }
    heap.put<uint64_t>(r.layout + b::kLayoutFirstNode, specs.empty() ? r.layout + b::kLayoutListEnd : r.nodes[0]);
    return r;
  }

  // Pool B: every listed placeable with its id and sub.
  struct Listed {
    uint64_t placeable;
    uint32_t id, sub;
  };
  void pool_b(const std::vector<Listed>& items) {
    const uint64_t arr = alloc(8 * (items.size() + 1));
    for (size_t i = 0; i < items.size(); ++i) {
      const uint64_t e = alloc(16);
      heap.put<uint64_t>(e, items[i].placeable);
      heap.put<uint32_t>(e + 8, items[i].id);
      heap.put<uint32_t>(e + 12, items[i].sub);
      heap.put<uint64_t>(arr + 8 * i, e);
    }
    set_pool(zolt::games::brv::kUiPoolB, arr, items.size());
  }

  // Pool A: one entry per id/sub with its instances and the free ring.
  struct Pooled {
    uint32_t id, sub;
    std::vector<uint64_t> instances;
    std::vector<uint64_t> free_ring;
  };
  void pool_a(const std::vector<Pooled>& entries) {
    const uint64_t arr = alloc(8 * (entries.size() + 1));
    for (size_t i = 0; i < entries.size(); ++i) {
      const Pooled& p = entries[i];
      const uint64_t e = alloc(48);
      heap.put<uint32_t>(e + 8, p.id);
      heap.put<uint32_t>(e + 12, p.sub);
      const uint64_t list = alloc(16), data = alloc(8 * (p.instances.size() + 1));
      for (size_t k = 0; k < p.instances.size(); ++k) heap.put<uint64_t>(data + 8 * k, p.instances[k]);
      heap.put<uint64_t>(list, data);
      heap.put<uint64_t>(list + 8, p.instances.size());
      heap.put<uint64_t>(e + 32, list);
      // The ring holds its members from head 2 onwards, wrapping at 8.
      const uint64_t ring = alloc(40), slots = alloc(8 * 8);
      for (size_t u = 0; u < p.free_ring.size(); ++u) heap.put<uint64_t>(slots + 8 * ((2 + u) % 8), p.free_ring[u]);
      const uint64_t words[5] = {slots, 8, 8, 2, p.free_ring.size()};
      heap.write(ring, words, sizeof words);
      heap.put<uint64_t>(e + 40, ring);
      heap.put<uint64_t>(arr + 8 * i, e);
    }
    set_pool(zolt::games::brv::kUiPoolA, arr, entries.size());
  }

  void set_pool(uint64_t pool, uint64_t arr, uint64_t count) {
    heap.put<uint64_t>(ui + pool + zolt::games::brv::kPoolEntryList, arr);
    heap.put<uint64_t>(ui + pool + zolt::games::brv::kPoolEntryList + 8, count);
  }
};

}  // namespace brvtest
