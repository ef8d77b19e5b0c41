// The guest module loader: places AArch64 ELF64 images at their guest
// addresses, reads their dynamic sections and symbols, optionally links them
// (relocations and imports), protects their pages as their segments say, and
// answers address and symbol queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ctx.h"

namespace zolt {

namespace elf {
// Standard ELF64 little-endian records.
struct Ehdr {
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version;
  uint64_t entry, phoff, shoff;
  uint32_t flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
struct Shdr {
  uint32_t name, type;
  uint64_t flags, addr, offset, size;
  uint32_t link, info;
  uint64_t addralign, entsize;
};
struct Sym {
  uint32_t name;
  uint8_t info, other;
  uint16_t shndx;
  uint64_t value, size;
};
static_assert(sizeof(Ehdr) == 64 && sizeof(Phdr) == 56 && sizeof(Shdr) == 64 && sizeof(Sym) == 24);
}  // namespace elf

struct ModuleSymbol {
  std::string name;  // empty when the name offset lies outside the string table
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t type = 0;  // 0 none, 1 object, 2 function, 3 section, 4 file, 6 TLS
  uint8_t bind = 0;  // 0 local, 1 global, 2 weak
  uint16_t shndx = 0;  // 0 undefined, 0xFFF1 absolute
};

struct LoadOptions {
  std::string name;
  uint64_t base = 0;             // 0 lets the loader choose
  uint64_t limit = 0x40000000;   // largest image span accepted
};

// Lifted functions of a module, {guest address, host function}.
struct FuncEntry {
  uint64_t guest;
  LiftedFn fn;
};
static_assert(sizeof(FuncEntry) == sizeof(FnEntry));

struct TlsTemplate {
  uint64_t image = 0, filesz = 0, memsz = 0, align = 0, offset = 0;
};

class Module {
 public:
  struct Seg {
    uint64_t vaddr = 0, memsz = 0, filesz = 0, offset = 0;
    uint32_t flags = 0;  // 1 execute, 2 write, 4 read
  };
  struct LinkStats {
    uint64_t relocations = 0, relative = 0, abs64 = 0, glob_dat = 0, jump_slot = 0, tls = 0, unhandled = 0;
    uint64_t own = 0, other_module = 0, host_data = 0, hle = 0, weak_null = 0, stub = 0, outside = 0;
  };
  // Link-time addresses and sizes from the dynamic section; 0 when absent.
  struct Dynamic {
    uint64_t rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0, relr = 0, relrsz = 0;
    uint64_t init_array = 0, init_arraysz = 0, fini_array = 0, fini_arraysz = 0, init = 0, fini = 0;
  };

  // Written only by the loader (LoaderAccess); read by everyone.
  std::string name;
  std::string build_id;  // empty, or 64 lower-case hex digits
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t entry = 0;
  uint64_t bias = 0;
  bool linked = false;
  std::vector<ModuleSymbol> symbols;
  std::vector<uint64_t> init_array, fini_array;
  uint64_t tls_image = 0, tls_filesz = 0, tls_memsz = 0, tls_align = 1, tls_offset = 0;
  LinkStats stats;
  std::vector<Seg> segments;
  uint64_t relro_vaddr = 0, relro_size = 0;
  Dynamic dyn;

  // Guest address of a defined, non-local symbol, or 0.
  uint64_t find_symbol(std::string_view name) const;
  // "symbol+0x..." for the nearest symbol at or below the address, or "".
  std::string describe(uint64_t address) const;
  void set_build_id(const uint8_t id[32]);

 private:
  friend struct LoaderAccess;
  // Link-time image range [lowest page start, highest page end).
  uint64_t link_lo_ = 0, link_hi_ = 0;
  uint64_t symbol_address(const ModuleSymbol& s) const { return s.shndx == 0xFFF1 ? s.value : bias + s.value; }
  mutable std::once_flag index_once_;
  mutable std::unordered_map<std::string_view, size_t> index_;
};

// Maps an ELF image and appends it to the module list; null on failure with
// the reason in `error` and the log.
Module* module_load_memory(const uint8_t* data, size_t size, const LoadOptions& options, std::string* error);
// Links every module in load order; true when all succeeded.
bool module_link_all();
// Protects every module not yet linked; always true.
bool module_protect_all();
size_t module_register_functions(Module* module, const FuncEntry* entries, size_t count);
size_t module_register_functions(Module* module, const FnEntry* entries, size_t count);
Module* module_at(uint64_t address);
Module* module_by_name(std::string_view name);
std::vector<Module*> modules();
uint64_t module_find_symbol(std::string_view name);
std::string module_describe(uint64_t address);
bool module_symbol_overridden(std::string_view name);
void module_override_symbol(std::string_view name);
const TlsTemplate* module_tls_template();

namespace detail {
// The reason, cut at 511 bytes, goes to `error` and to the log; always false.
bool load_fail(std::string* error, const char* format, ...) __attribute__((format(printf, 2, 3)));
}  // namespace detail

}  // namespace zolt
