// The game's data tables for the key-guide patches' tests: a fake main
// module whose lifted functions answer the tables' two-step lookups and
// record the calls the patches make, and a guest heap to build records in.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "brv_fixture.h"
#include "games/brv/brv_keyguide.h"

namespace brvtest {

namespace brv = zolt::games::brv;
using zolt::test::FakeMain;
using zolt::test::GuestWorld;

constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kHeap = 0x7300000000ull;
constexpr uint64_t kUnmapped = 0x7380000000ull;

// Lifted functions of the fake image.
constexpr uint64_t kFnRows = 0x100;
constexpr uint64_t kFnRow = 0x200;

struct Guest {
  static inline std::map<uint64_t, uint64_t> containers;  // table -> rows
  static inline std::map<std::pair<uint64_t, uint64_t>, uint64_t> rows;
  static inline int calls = 0;
  struct Text {
    uint64_t part, slot, size;
    std::string text;
    uint64_t sp;
  };
  static inline std::vector<Text> texts;
  static inline uint64_t online = 0;

  static void fn_rows(Ctx* ctx) {
    ++calls;
    auto it = containers.find(ctx->x[0]);
    ctx->x[0] = it == containers.end() ? 0 : it->second;
  }
  static void fn_row(Ctx* ctx) {
    ++calls;
    auto it = rows.find({ctx->x[0], ctx->x[1]});
    ctx->x[0] = it == rows.end() ? 0 : it->second;
  }
  static void fn_text(Ctx* ctx) {
    ++calls;
    texts.push_back({ctx->x[0], ctx->x[1], ctx->x[2], reinterpret_cast<const char*>(ctx->x[3]), ctx->sp});
    ctx->x[0] = 77;
  }
  static void fn_layout(Ctx* ctx) {
    ++calls;
    ctx->x[0] = ctx->x[0] + 0x1000;
  }
  static void fn_online(Ctx* ctx) {
    ++calls;
    ctx->x[0] = online;
  }
};

class GameTables : public ::testing::Test {
 protected:
  FakeMain m;
  GuestWorld heap{kHeap, 0x1000000};
  uint64_t next = kHeap + 0x1000;
  uint64_t db = 0;
  uint64_t language = 0;

  uint64_t alloc(uint64_t n) {
    const uint64_t at = next;
    next += (n + 15) & ~uint64_t{15};
    heap.commit(at, n);
    return at;
  }

  // A table of the data tables: its object, virtual table and row
  // container, answering `rows` by key.
  uint64_t table(const std::map<uint64_t, uint64_t>& by_key) {
    const uint64_t t = alloc(16), tv = alloc(64), c = alloc(16), cv = alloc(64);
    heap.put<uint64_t>(t, tv);
    heap.put<uint64_t>(tv + 56, kBase + kFnRows);
    heap.put<uint64_t>(c, cv);
    heap.put<uint64_t>(cv + 48, kBase + kFnRow);
    Guest::containers[t] = c;
    for (auto [k, v] : by_key) Guest::rows[{c, k}] = v;
    return t;
  }

  void SetUp() override {
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(heap.ok());
    install_env();
    Guest::containers.clear();
    Guest::rows.clear();
    Guest::texts.clear();
    Guest::calls = 0;
    m.function(kFnRows, Guest::fn_rows)
        .function(kFnRow, Guest::fn_row)
        .function(brv::kFnSetPartText, Guest::fn_text)
        .function(brv::kFnGuideLayout, Guest::fn_layout)
        .function(brv::kFnOnline, Guest::fn_online);
    db = alloc(0x3000);
    m.put<uint64_t>(kBase + brv::kUiDatabaseSlot, db);
    heap.put<uint32_t>(db + brv::kDbLoaded, 600);
    language = alloc(16);
    m.put<uint64_t>(kBase + brv::kLanguageSlot, language);
  }
};

}  // namespace brvtest
