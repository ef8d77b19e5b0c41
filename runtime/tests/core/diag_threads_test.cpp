/*
 * Checks the registry of live threads and the ring of recently opened files that the diagnostic
 * reports draw on. `Registered` holds a real thread in the registry until told to let go, so a
 * test decides the order in which slots are taken and freed. Both stores are shared by the whole
 * process, so tests that need them empty run in a child or a fresh process.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/diag_threads.h"
#include "diag_child.h"
#include "win/object.h"
#include "win/thread.h"

namespace {

using diagtest::run_in_child;

// Gives distinct, aligned, non-null values for small n, such as 0x100 for 4. They point at
// nothing, and the tests only compare them.
Ctx* fake_ctx(uintptr_t n) { return reinterpret_cast<Ctx*>(n * 64); }

// A thread that registers, then waits for the word to unregister and end.
class Registered {
 public:
  Registered(const char* name, uintptr_t ctx, uint64_t guest_id) {
    thread_ = std::thread([this, name, ctx, guest_id] {
      // The promise hands the slot to the constructor, which blocks on it, so the thread is surely
      // registered once the object exists.
      slot_.set_value(zolt::diag_register_thread(name, fake_ctx(ctx), guest_id));
      // The time limit lets the thread end by itself if `finish` is never reached.
      go_.get_future().wait_for(std::chrono::seconds(20));
      zolt::diag_unregister_thread();
    });
    slot = slot_.get_future().get();
  }
  ~Registered() { finish(); }
  void finish() {
    // Makes a second call harmless: the destructor calls this again after an explicit `finish`,
    // and setting the promise twice would throw.
    if (!thread_.joinable()) return;
    go_.set_value();
    thread_.join();
  }
  int slot;

 private:
  std::promise<int> slot_;
  std::promise<void> go_;
  std::thread thread_;
};

TEST(ThreadRegistry, FreedSlotsAreReused) {
  const std::string err = run_in_child([]() -> std::string {
    // Slot numbers counted from 0 hold only in a registry nobody has used, hence the child
    // process.
    Registered a("a", 1, 11), b("b", 2, 12), c("c", 3, 13);
    if (a.slot != 0 || b.slot != 1 || c.slot != 2) return std::string("first slots are 0, 1, 2");
    b.finish();
    Registered d("d", 4, 14);
    if (d.slot != 1) return "the fourth takes the freed slot 1, got " + std::to_string(d.slot);
    const auto live = zolt::diag_threads();
    if (live.size() != 3) return "three live records, got " + std::to_string(live.size());
    for (const auto& r : live) {
      if (r.handle != nullptr) return std::string("copies carry no handle");
      if (r.tid == 0) return std::string("live records have a thread id");
    }
    // Records come back in slot order, so index 1 is the reused slot between a and c.
    if (live[1].name != "d" || live[1].ctx != fake_ctx(4) || live[1].guest_id != 14) {
      return std::string("slot 1 holds the fourth thread");
    }
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(ThreadRegistry, UnregisteringAnUnregisteredThreadChangesNothing) {
  Registered a("keep", 5, 21);
  const auto before = zolt::diag_threads();
  // Tried both from a new thread and from this one; neither may drop the record of "keep".
  std::thread([] { zolt::diag_unregister_thread(); }).join();
  zolt::diag_unregister_thread();
  const auto after = zolt::diag_threads();
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].tid, after[i].tid);
    EXPECT_EQ(before[i].name, after[i].name);
  }
}

TEST(ThreadRegistry, ThreadLocalContext) {
  EXPECT_EQ(zolt::diag_thread_ctx(), nullptr);
  zolt::diag_register_thread(nullptr, fake_ctx(9), 0);
  EXPECT_EQ(zolt::diag_thread_ctx(), fake_ctx(9));
  bool found = false;
  // A null name is stored as an empty one.
  for (const auto& r : zolt::diag_threads()) found |= r.tid == GetCurrentThreadId() && r.name.empty();
  EXPECT_TRUE(found);
  zolt::diag_unregister_thread();
  EXPECT_EQ(zolt::diag_thread_ctx(), nullptr);
}

// Duplicated handles stay usable after the thread unregisters, until released.
TEST(ThreadRegistry, DuplicatesOutliveUnregistration) {
  Registered a("dup", 6, 31);
  auto dup = zolt::diag_threads_dup();
  HANDLE h = nullptr;
  for (const auto& r : dup) {
    if (r.name == "dup") h = r.handle;
  }
  ASSERT_NE(h, nullptr);
  // The thread has ended and left the registry here, so only the duplicate can keep the handle
  // resolvable.
  a.finish();
  ULONGLONG cycles = 0;
  EXPECT_NE(zwin::resolve(h), nullptr) << "the duplicate is still a live handle";
  QueryThreadCycleTime(h, &cycles);
  zolt::diag_threads_release(dup);
  EXPECT_TRUE(dup.empty());
}

TEST(RecentFiles, RingKeepsTheLast32OldestFirst) {
  // 33 entries in a ring of 32: file0 is overwritten, leaving file1 to file32.
  for (int i = 0; i < 33; ++i) zolt::diag_note_file("open", ("file" + std::to_string(i)).c_str());
  const auto files = zolt::diag_recent_files();
  ASSERT_EQ(files.size(), 32u);
  const std::string prefix = "[" + std::to_string(GetCurrentThreadId()) + "] open ";
  EXPECT_EQ(files.front(), prefix + "file1");
  EXPECT_EQ(files.back(), prefix + "file32");
  zolt::diag_note_file(nullptr, nullptr);
  EXPECT_EQ(zolt::diag_recent_files().back(), "[" + std::to_string(GetCurrentThreadId()) + "] ? (null)");
  const std::string long_path(1000, 'p');
  zolt::diag_note_file("rom", long_path.c_str());
  // One byte of the 600 goes to the terminating zero.
  EXPECT_EQ(zolt::diag_recent_files().back().size(), 599u) << "entries are cut to the 600-byte buffer";
}

TEST(RecentFiles, FewerThanFull) {
  // Other tests in the same process fill the ring, so the test starts itself again by name in a
  // fresh process, where this branch is skipped and the body below runs.
  if (!diagtest::in_fresh_process()) {
    EXPECT_EQ(diagtest::run_fresh("RecentFiles.FewerThanFull"), "");
    return;
  }
  zolt::diag_note_file("dir", "/a");
  zolt::diag_note_file("save", "/b");
  const auto f = zolt::diag_recent_files();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0].find("] dir /a"), std::string::npos);
  EXPECT_NE(f[1].find("] save /b"), std::string::npos);
}

}  // namespace
