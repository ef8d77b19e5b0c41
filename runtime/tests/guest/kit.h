// The test-guest kit: what a recompiled game gives the runtime, in small.
// Lifted functions are plain void(Ctx*) functions; the builders make the
// descriptor tables the recompiler would emit; the call helpers enter the
// runtime's exports the way lifted code does (arguments in x0.., result in
// x0). Also a log capture and a child-process runner for fatal paths.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace zolt::test {

// The fixed guest bases of the game's four modules.
constexpr uint64_t kRtldBase = 0x7700000000ull;
constexpr uint64_t kMainBase = 0x7100000000ull;
constexpr uint64_t kSdkBase = 0x7500000000ull;
constexpr uint64_t kSubsdk0Base = 0x7600000000ull;

// A zeroed context with the exclusive monitor cleared (all ones), as a new
// guest thread gets it.
Ctx make_ctx();

// Guest functions that answer a constant in x0.
inline void returns_one(Ctx* ctx) { ctx->x[0] = 1; }
inline void returns_two(Ctx* ctx) { ctx->x[0] = 2; }

// Sample lifted functions.
void lifted_add(Ctx* ctx);        // x0 = x0 + x1
void lifted_increment(Ctx* ctx);  // x0 = x0 + 1
void lifted_nop(Ctx* ctx);

// Builds one module descriptor. Tables keep the order entries were added
// in, so a test can make an unsorted one on purpose.
class ModuleBuilder {
 public:
  ModuleBuilder(std::string name, uint32_t index, uint64_t base, uint64_t size);

  // A lifted function at base + offset.
  ModuleBuilder& function(uint64_t offset, LiftedFn fn);
  // A lifted function at an absolute address (which may lie outside the module).
  ModuleBuilder& function_at(uint64_t address, LiftedFn fn);
  // A defined dynamic symbol (an export) with its guest address.
  ModuleBuilder& export_symbol(const std::string& name, uint64_t address);
  // An undefined dynamic symbol; returns the import id lifted code passes
  // to host_import for it.
  uint32_t import(const std::string& name);
  ModuleBuilder& resume_pad(uint64_t pad);
  // A frame-description entry; the first one also makes the unwind tables.
  ModuleBuilder& fde(uint64_t address);

  uint32_t index() const { return index_; }
  uint64_t base() const { return base_; }
  // Import id of the dynamic symbol at `symbol`.
  uint32_t import_id_of(uint32_t symbol) const { return zolt::import_id(index_, symbol); }

  // A descriptor backed by storage that lives for the whole process, as a
  // registered one must. Each call makes a fresh copy.
  const NxModule* build() const;

 private:
  std::string name_;
  uint32_t index_;
  uint64_t base_;
  uint64_t size_;
  std::vector<FnEntry> functions_;
  std::vector<std::pair<std::string, DynSym>> dynsyms_;
  std::vector<ResumePad> pads_;
  std::vector<UnwindFde> fdes_;
};

// Builders of the game's four modules at their fixed bases (16 MiB each),
// with module indexes 0 to 3.
struct GameModules {
  ModuleBuilder rtld{"rtld", 0, kRtldBase, 0x1000000};
  ModuleBuilder main{"main", 1, kMainBase, 0x1000000};
  ModuleBuilder sdk{"sdk", 2, kSdkBase, 0x1000000};
  ModuleBuilder subsdk0{"subsdk0", 3, kSubsdk0Base, 0x1000000};
};

// A start record of four descriptors, each lifted against `abi`.
StartRecord start_record(const NxModule* rtld, const NxModule* main, const NxModule* sdk, const NxModule* subsdk0,
                         uint32_t abi = kAbiVersion);

// Registers a descriptor without a loaded image; false (and the message in
// the failure output) when it is refused.
bool register_module(const NxModule* desc, std::string* message = nullptr);

// Calls through call_indirect with the arguments in x0.. and returns x0.
uint64_t call(Ctx& ctx, uint64_t target, std::initializer_list<uint64_t> args = {});
// Calls through host_import as an import call at guest address `call_site`
// (the link register is set to the address after it) and returns x0.
uint64_t call_import(Ctx& ctx, uint32_t id, std::initializer_list<uint64_t> args = {},
                     uint64_t call_site = 0x7100001000ull);

// Opens the runtime log on a private file for the life of the object, at
// debug level and without echo to standard error.
class LogCapture {
 public:
  LogCapture();
  // Every line written so far (flushed first).
  std::vector<std::string> lines() const;
  // Lines containing `needle`.
  size_t count(const std::string& needle) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ChildResult {
  bool exited = false;     // ended by exit with `code`
  int code = -1;
  bool signaled = false;   // ended by signal `signal`
  int signal = 0;
  bool timed_out = false;  // killed after the time limit
  std::string err;         // everything the child wrote to standard error
};

// Runs `body` in a forked child (which exits 0 when it returns) and waits
// at most `timeout_ms` for it.
ChildResult run_child(const std::function<void()>& body, int timeout_ms = 10000);

}  // namespace zolt::test
