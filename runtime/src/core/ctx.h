// The binary interface between the runtime and the recompiled game, ABI
// version 3: the guest context, the start record, module descriptors and
// import ids. The recompiler emits the same layouts, so every offset and
// width below is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

struct Ctx;

// A lifted guest function: arguments and results live in the context.
using LiftedFn = void (*)(Ctx*);

// One vector register; a float or double argument sits in its low bytes.
union V128 {
  uint8_t b[16];
  uint32_t s[4];
  uint64_t d[2];
  float f32[4];
  double f64[2];
};

// The guest CPU state of one guest thread.
struct Ctx {
  uint64_t x[31];  // x29 frame pointer, x30 link register
  uint64_t sp;
  V128 v[32];
  uint8_t reserved_lifted0[32];  // owned by the lifted code
  uint64_t tpidr;                // the thread's TLS block
  uint64_t tpidrro;              // the 4 KiB thread-local region; its first 256 bytes are the IPC buffer
  uint64_t monitor;              // the lifted code's exclusive-access word
  uint8_t reserved_lifted1[16];
  uint64_t stxr_failures;
  uint64_t cur_fn;  // guest address of the lifted function running now
  const char* cur_import;
  uint64_t cur_import_site;  // link register minus 4 of the import call
  uint8_t reserved_lifted2[8];
};

struct FnEntry {
  uint64_t address;
  LiftedFn fn;
};

struct DynSym {
  const char* name;  // may be null
  uint64_t value;
  uint32_t defined;  // non-zero when the module exports the symbol
  uint32_t pad;
};

struct ResumePad {
  uint64_t pad;
  uint64_t opaque;  // not interpreted by the runtime
};

// One frame-description entry; only its leading address is the runtime's.
struct UnwindFde {
  uint64_t address;
  uint8_t opaque[32];
};

struct UnwindTables {
  const UnwindFde* fdes;
  int32_t count;
};

// The recompiler's descriptor of one lifted module. Read-only to the
// runtime and alive for the whole process; nothing past `unwind` is read.
struct NxModule {
  const char* name;
  uint32_t index;  // below 4096: the high 12 bits of this module's import ids
  uint64_t base;
  uint64_t text_end;
  const FnEntry* functions;  // strictly ascending by address
  int32_t function_count;
  const DynSym* dynsyms;  // the module's own symbol order
  int32_t dynsym_count;
  const ResumePad* resume_pads;  // ascending by pad
  int32_t resume_pad_count;
  const UnwindTables* unwind;  // may be null
};

// What the game executable hands to brv_rt_main.
struct StartRecord {
  uint32_t size;     // 72
  uint32_t version;  // 1
  const NxModule* rtld;
  const NxModule* main;
  const NxModule* sdk;
  const NxModule* subsdk0;
  const uint32_t* rtld_abi;
  const uint32_t* main_abi;
  const uint32_t* sdk_abi;
  const uint32_t* subsdk0_abi;
};

namespace zolt {

constexpr uint32_t kAbiVersion = 3;
constexpr uint32_t kStartRecordSize = 72;
constexpr uint32_t kStartRecordVersion = 1;

// Structured exception codes raised for guest conditions.
constexpr uint32_t kExceptionGuestTrap = 0xE0000001;
constexpr uint32_t kExceptionUntranslated = 0xE0000002;
constexpr uint32_t kExceptionGuestBreak = 0xE0000003;

// Import id: module index in bits 20..31, dynamic-symbol index in bits 0..19.
constexpr uint32_t kImportSymbolBits = 20;
constexpr uint32_t kImportSymbolMask = 0xFFFFF;
constexpr uint32_t kMaxModuleIndex = 4095;

constexpr uint32_t import_id(uint32_t module_index, uint32_t symbol) {
  return (module_index << kImportSymbolBits) | (symbol & kImportSymbolMask);
}
constexpr uint32_t import_module(uint32_t id) { return id >> kImportSymbolBits; }
constexpr uint32_t import_symbol(uint32_t id) { return id & kImportSymbolMask; }

}  // namespace zolt

static_assert(sizeof(V128) == 16);
static_assert(sizeof(Ctx) == 880);
static_assert(alignof(Ctx) == 8);
static_assert(offsetof(Ctx, x) == 0);
static_assert(offsetof(Ctx, x) + 30 * sizeof(uint64_t) == 240, "x30 is the link register at 240");
static_assert(offsetof(Ctx, sp) == 248);
static_assert(offsetof(Ctx, v) == 256);
static_assert(offsetof(Ctx, reserved_lifted0) == 768);
static_assert(offsetof(Ctx, tpidr) == 800);
static_assert(offsetof(Ctx, tpidrro) == 808);
static_assert(offsetof(Ctx, monitor) == 816);
static_assert(offsetof(Ctx, reserved_lifted1) == 824);
static_assert(offsetof(Ctx, stxr_failures) == 840);
static_assert(offsetof(Ctx, cur_fn) == 848);
static_assert(offsetof(Ctx, cur_import) == 856);
static_assert(offsetof(Ctx, cur_import_site) == 864);
static_assert(offsetof(Ctx, reserved_lifted2) == 872);

static_assert(sizeof(FnEntry) == 16);
static_assert(offsetof(FnEntry, address) == 0);
static_assert(offsetof(FnEntry, fn) == 8);

static_assert(sizeof(DynSym) == 24);
static_assert(offsetof(DynSym, name) == 0);
static_assert(offsetof(DynSym, value) == 8);
static_assert(offsetof(DynSym, defined) == 16);

static_assert(sizeof(ResumePad) == 16);
static_assert(offsetof(ResumePad, pad) == 0);

static_assert(sizeof(UnwindFde) == 40);
static_assert(offsetof(UnwindFde, address) == 0);
static_assert(offsetof(UnwindTables, fdes) == 0);
static_assert(offsetof(UnwindTables, count) == 8);

static_assert(sizeof(NxModule) == 88);
static_assert(offsetof(NxModule, name) == 0);
static_assert(offsetof(NxModule, index) == 8);
static_assert(offsetof(NxModule, base) == 16);
static_assert(offsetof(NxModule, text_end) == 24);
static_assert(offsetof(NxModule, functions) == 32);
static_assert(offsetof(NxModule, function_count) == 40);
static_assert(offsetof(NxModule, dynsyms) == 48);
static_assert(offsetof(NxModule, dynsym_count) == 56);
static_assert(offsetof(NxModule, resume_pads) == 64);
static_assert(offsetof(NxModule, resume_pad_count) == 72);
static_assert(offsetof(NxModule, unwind) == 80);

static_assert(sizeof(StartRecord) == 72);
static_assert(offsetof(StartRecord, size) == 0);
static_assert(offsetof(StartRecord, version) == 4);
static_assert(offsetof(StartRecord, rtld) == 8);
static_assert(offsetof(StartRecord, main) == 16);
static_assert(offsetof(StartRecord, sdk) == 24);
static_assert(offsetof(StartRecord, subsdk0) == 32);
static_assert(offsetof(StartRecord, rtld_abi) == 40);
static_assert(offsetof(StartRecord, main_abi) == 48);
static_assert(offsetof(StartRecord, sdk_abi) == 56);
static_assert(offsetof(StartRecord, subsdk0_abi) == 64);
