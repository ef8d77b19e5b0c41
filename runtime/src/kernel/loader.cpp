/*
 * Maps AArch64 ELF64 images into the guest address space, binds their imports and sets page
 * protections. Loading checks the headers, reserves the span of the PT_LOAD segments, copies the
 * bytes and reads the symbols. Linking is a separate pass over the modules in load order, so a
 * module can bind to one loaded after it. Both work on one shared State under its mutex, and the
 * LoaderAccess steps expect their caller to hold it. Overrides have to be set before linking,
 * because names are resolved then and a linked module is not linked again.
 */
#include "kernel/loader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "core/dispatch.h"
#include "core/gauge.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/replace.h"
#include "kernel/mem.h"

namespace zolt {
namespace {

using ull = unsigned long long;
constexpr const char* kLoaderTag = "loader";
constexpr uint64_t kPage = 0x1000;
// Reservations are rounded up to whole multiples of this, and so is the base of an image that can
// be placed freely.
constexpr uint64_t k64K = 0x10000;
constexpr uint64_t kFirstBase = 0x7100000000ull;
constexpr uint64_t kLaterBase = 0x7500000000ull;
// Highest link address accepted for a segment, 2^40.
constexpr uint64_t kMaxVaddr = 0x10000000000ull;
// Upper limit for a dynamic symbol count; it also keeps count * 24 far from overflowing in the
// bounds check.
constexpr uint64_t kMaxSymbols = 0x1000000;
constexpr size_t kSymSize = 24;

constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_TLS = 7, PT_GNU_RELRO = 0x6474E552;
constexpr uint32_t SHT_SYMTAB = 2, SHT_DYNSYM = 11;
constexpr uint32_t R_ABS64 = 257, R_GLOB_DAT = 1025, R_JUMP_SLOT = 1026, R_RELATIVE = 1027;
constexpr uint32_t R_TLS_DTPMOD64 = 1028, R_TLS_DTPREL64 = 1029, R_TLS_TPREL64 = 1030;

// Both roundings need `a` to be a power of two. up(0x1001, 0x1000) is 0x2000, and up(0x1000,
// 0x1000) stays 0x1000. up wraps near the top of the 64-bit range, so values from the file are
// checked before they get here.
uint64_t down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
uint64_t up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Copies instead of casting the pointer, because offsets taken from the file need not be aligned
// for T. The caller must have checked that the bytes exist.
template <class T>
T read_at(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// [offset, offset + n) lies inside a buffer of `size` bytes.
bool inside(uint64_t offset, uint64_t n, uint64_t size) { return offset <= size && n <= size - offset; }

using detail::load_fail;

struct State {
  // Recursive, so a thread that holds it can call another locking function of the loader.
  std::recursive_mutex mu;
  std::vector<std::unique_ptr<Module>> list;
  // The 64 KiB-rounded end of the module mapped last; 0 until one is mapped.
  uint64_t next_base = 0;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> overrides;
  std::unordered_map<std::string, uint64_t> host_data;
  TlsTemplate tls;
};

State& st() {
  static State* s = new State;  // lives for the process: modules are never unloaded
  return *s;
}

struct LoaderGauges {
  LoaderGauges() {
    gauge_register("loader.modules", [] {
      std::lock_guard l(st().mu);
      return int64_t(st().list.size());
    });
    gauge_register("loader.data_symbols", [] {
      std::lock_guard l(st().mu);
      return int64_t(st().host_data.size());
    });
    gauge_register("loader.overrides", [] {
      std::lock_guard l(st().mu);
      return int64_t(st().overrides.size());
    });
  }
};
const LoaderGauges g_gauges;

// A name from a string table: bounded by the table's end, empty when the
// offset lies outside it.
std::string table_name(const uint8_t* table, uint64_t table_size, uint64_t offset) {
  if (offset >= table_size) return {};
  const uint8_t* start = table + offset;
  const void* nul = std::memchr(start, 0, table_size - offset);
  const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - start) : size_t(table_size - offset);
  return std::string(reinterpret_cast<const char*>(start), n);
}

// The info byte packs two fields: 0x12 gives type 2 (function) and binding 1 (global).
ModuleSymbol symbol_of(const elf::Sym& s, std::string name) {
  ModuleSymbol m;
  m.name = std::move(name);
  m.value = s.value;
  m.size = s.size;
  m.type = s.info & 0xF;
  m.bind = s.info >> 4;
  m.shndx = s.shndx;
  return m;
}

}  // namespace

namespace detail {

// Always returns false, so a bool step can fail with `return load_fail(...)`. The text is cut at
// 511 characters, and it is logged even when the caller passes no error string.
bool load_fail(std::string* error, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (error) *error = text;
  logf(LogLevel::error, kLoaderTag, "%s", text);
  return false;
}

}  // namespace detail

// The internal steps; the only code that writes Module fields.
struct LoaderAccess {
  // Link-time [addr, addr + n) lies inside the image.
  static bool in_image(const Module& m, uint64_t addr, uint64_t n) {
    // The lower bound is tested first, so the subtraction cannot wrap for an address below the
    // image.
    return addr >= m.link_lo_ && inside(addr - m.link_lo_, n, m.link_hi_ - m.link_lo_);
  }
  // Does no check of its own; callers ask in_image first. Guest addresses serve directly as host
  // pointers, so adding the bias is the whole translation.
  static uint8_t* at(const Module& m, uint64_t link_addr) {
    return reinterpret_cast<uint8_t*>(m.bias + link_addr);
  }

  static std::unique_ptr<Module> create_and_map(const uint8_t* data, size_t size, const LoadOptions& opts,
                                                std::string* error);
  static bool parse_dynamic(Module& m, const uint8_t* data, size_t size, std::string* error);
  static void load_static_symtab(Module& m, const uint8_t* data, size_t size);
  static uint64_t dynamic_symbol_count(const Module& m, const uint8_t* data, size_t size, uint64_t hash,
                                       uint64_t gnu_hash, uint64_t strtab, uint64_t symtab);
  static uint64_t resolve(Module& m, uint32_t index, bool& weak_null);
  static bool link(Module& m, bool restore);
  static void protect(Module& m);
};

// Up to the reservation a failure leaves nothing to undo; after it, every failure path must
// release the range. The module is returned, not listed: the caller adds it to the list, so a
// failed load never shows up there.
std::unique_ptr<Module> LoaderAccess::create_and_map(const uint8_t* data, size_t size, const LoadOptions& opts,
                                                     std::string* error) {
  State& s = st();
  if (size < sizeof(elf::Ehdr)) {
    load_fail(error, "not an ELF image (%zu bytes)", size);
    return nullptr;
  }
  const auto eh = read_at<elf::Ehdr>(data);
  if (std::memcmp(eh.ident, "\x7F" "ELF", 4) != 0 || eh.ident[4] != 2 || eh.ident[5] != 1) {
    load_fail(error, "not a little-endian ELF64 image");
    return nullptr;
  }
  if (eh.machine != 183) {
    load_fail(error, "ELF machine %u is not AArch64", unsigned(eh.machine));
    return nullptr;
  }
  if (eh.type != 2 && eh.type != 3) {
    load_fail(error, "ELF type %u is neither ET_DYN nor ET_EXEC", unsigned(eh.type));
    return nullptr;
  }
  // The entry size must match exactly because the loops step through the table by
  // sizeof(elf::Phdr).
  if (eh.phentsize != sizeof(elf::Phdr) || eh.phnum < 1 || eh.phnum > 256) {
    load_fail(error, "bad program header table (entsize %u, count %u)", unsigned(eh.phentsize), unsigned(eh.phnum));
    return nullptr;
  }
  if (!inside(eh.phoff, uint64_t(eh.phnum) * sizeof(elf::Phdr), size)) {
    load_fail(error, "program header table is outside the file");
    return nullptr;
  }

  auto m = std::make_unique<Module>();
  uint64_t lo = UINT64_MAX, hi = 0;
  for (unsigned i = 0; i < eh.phnum; ++i) {
    const auto ph = read_at<elf::Phdr>(data + eh.phoff + i * sizeof(elf::Phdr));
    if (ph.type == PT_GNU_RELRO) {
      // Kept as a link-time address; protect adds the bias.
      m->relro_vaddr = ph.vaddr;
      m->relro_size = ph.memsz;
    } else if (ph.type == PT_TLS) {
      m->tls_image = ph.vaddr;
      m->tls_filesz = ph.filesz;
      m->tls_memsz = ph.memsz;
      // Alignments 0 and 1 both mean none. Without this a 0 would be a division by zero on the
      // next line.
      m->tls_align = ph.align < 2 ? 1 : ph.align;
      // The first multiple of the alignment that is at least 16: alignment 8 gives 23 / 8 * 8 =
      // 16, alignment 64 gives 79 / 64 * 64 = 64. On AArch64 the 16 bytes at the thread pointer
      // belong to the thread control block, and the TLS block follows.
      m->tls_offset = (m->tls_align + 15) / m->tls_align * m->tls_align;
    } else if (ph.type == PT_LOAD) {
      // The copy below writes filesz bytes, while the image is sized by memsz; a larger filesz
      // could run past the mapping.
      if (ph.memsz < ph.filesz) {
        load_fail(error, "PT_LOAD with memsz < filesz");
        return nullptr;
      }
      if (!inside(ph.offset, ph.filesz, size)) {
        load_fail(error, "PT_LOAD data (offset 0x%llx, size 0x%llx) is outside the file", ull(ph.offset),
                  ull(ph.filesz));
        return nullptr;
      }
      // The page-rounded end must not wrap either.
      if (ph.vaddr > kMaxVaddr || ph.memsz > UINT64_MAX - ph.vaddr - (kPage - 1)) {
        load_fail(error, "PT_LOAD address range is absurd");
        return nullptr;
      }
      m->segments.push_back({ph.vaddr, ph.memsz, ph.filesz, ph.offset, ph.flags});
      // The image covers whole pages: a lone segment at 0x1234 of 0x100 bytes gives lo 0x1000 and
      // hi 0x2000.
      lo = std::min(lo, down(ph.vaddr, kPage));
      hi = std::max(hi, up(ph.vaddr + ph.memsz, kPage));
    }
  }
  if (m->segments.empty()) {
    load_fail(error, "no PT_LOAD segments");
    return nullptr;
  }
  const uint64_t span = hi - lo;
  if (span > opts.limit) {
    load_fail(error, "image span 0x%llx exceeds the limit 0x%llx", ull(span), ull(opts.limit));
    return nullptr;
  }

  uint64_t start;
  // Type 2 is ET_EXEC: its addresses are final, so the image goes exactly where it was linked,
  // with bias 0.
  if (eh.type == 2) {
    if (opts.base != 0 && opts.base != lo) {
      load_fail(error, "ET_EXEC image is linked at 0x%llx, cannot load at 0x%llx", ull(lo), ull(opts.base));
      return nullptr;
    }
    start = lo;
    m->bias = 0;
  } else {
    uint64_t wanted = opts.base;
    // With no address requested, the first module goes to kFirstBase. If it ends at 0x7100200000,
    // the next one still starts at kLaterBase, the larger of the two candidates; those after it
    // follow the last mapped module.
    if (wanted == 0) wanted = s.list.empty() ? kFirstBase : std::max(s.next_base, kLaterBase);
    // Rounding up to 64 KiB would wrap for such an address.
    if (wanted > UINT64_MAX - k64K) {
      load_fail(error, "cannot reserve 0x%llx bytes at 0x%llx for %s (range in use)", ull(span), ull(wanted),
                opts.name.c_str());
      return nullptr;
    }
    start = up(wanted, k64K);
    // Guest address minus link address, the same for the whole image: with lo 0 and start
    // 0x7100000000, link address 0x1234 is found at 0x7100001234.
    m->bias = start - lo;
  }
  m->base = start;
  m->size = span;
  m->link_lo_ = lo;
  m->link_hi_ = hi;
  m->name = opts.name.empty() ? "module" + std::to_string(s.list.size()) : opts.name;
  // An entry of 0 means there is none, so it is not biased into a plausible address.
  m->entry = eh.entry ? eh.entry + m->bias : 0;
  // From here on tls_image is a guest address, unlike the relro and dynamic fields, which stay
  // link-time.
  if (m->tls_memsz) m->tls_image += m->bias;

  // Ranges are half-open, so a module may begin exactly where another ends.
  for (const auto& other : s.list) {
    if (start < other->base + other->size && other->base < start + span) {
      load_fail(error, "module %s at 0x%llx overlaps %s", m->name.c_str(), ull(start), other->name.c_str());
      return nullptr;
    }
  }
  // The start is compared first so that the subtraction cannot wrap. The reservation is rounded up
  // to 64 KiB, while only the page-rounded span is committed.
  if (start > mem::kUserEnd || span > mem::kUserEnd - start ||
      !mem::reserve_fixed(start, up(span, k64K), m->name.c_str())) {
    load_fail(error, "cannot reserve 0x%llx bytes at 0x%llx for %s (range in use)", ull(span), ull(start),
              m->name.c_str());
    return nullptr;
  }
  // Writable for now, since the copy and later the relocations store into it; protect narrows the
  // access afterwards.
  if (!mem::commit(start, span, mem::Prot::read_write)) {
    mem::release_fixed(start);
    load_fail(error, "cannot commit the image of %s", m->name.c_str());
    return nullptr;
  }
  // Only the bytes in the file are copied; the rest of a segment, up to memsz, keeps what the
  // commit left there.
  for (const Module::Seg& seg : m->segments)
    if (seg.filesz) std::memcpy(at(*m, seg.vaddr), data + seg.offset, seg.filesz);

  // Needs the segments in place, because the dynamic section and its tables are read from the
  // mapped image, not from the file.
  if (!parse_dynamic(*m, data, size, error)) {
    mem::release_fixed(start);
    return nullptr;
  }
  // Reached only on success, so a failed load does not move the next default base.
  s.next_base = up(start + span, k64K);
  logf(LogLevel::info, kLoaderTag, "mapped %s at 0x%llx (+0x%llx bytes, %zu segments, %zu symbols, entry 0x%llx)",
       m->name.c_str(), ull(m->base), ull(m->size), m->segments.size(), m->symbols.size(), ull(m->entry));
  return m;
}

// The dynamic section does not state how many symbols there are, so sources are tried in turn: the
// section header, the DT_HASH table, the GNU hash table, and last the distance between two tables.
// A source that yields 0 passes on to the next; 0 at the end means no symbols.
uint64_t LoaderAccess::dynamic_symbol_count(const Module& m, const uint8_t* data, size_t size, uint64_t hash,
                                            uint64_t gnu_hash, uint64_t strtab, uint64_t symtab) {
  const auto eh = read_at<elf::Ehdr>(data);
  // Section headers are optional at run time and may be stripped, so a missing or misfitting table
  // is not an error here.
  if (eh.shoff != 0 && eh.shentsize == sizeof(elf::Shdr) && inside(eh.shoff, uint64_t(eh.shnum) * sizeof(elf::Shdr), size)) {
    uint64_t n = 0;
    for (unsigned i = 0; i < eh.shnum; ++i) {
      const auto sh = read_at<elf::Shdr>(data + eh.shoff + i * sizeof(elf::Shdr));
      if (sh.type == SHT_DYNSYM && sh.entsize == kSymSize) n = sh.size / kSymSize;
    }
    if (n) return n;
  }
  if (hash && in_image(m, hash, 8)) {
    // The second word of a DT_HASH table is its chain count, which equals the number of symbols.
    const uint64_t n = read_at<uint32_t>(at(m, hash) + 4);
    if (n) return n;
  }
  if (gnu_hash && in_image(m, gnu_hash, 16)) {
    const uint8_t* h = at(m, gnu_hash);
    const uint64_t buckets = read_at<uint32_t>(h), symoffset = read_at<uint32_t>(h + 4);
    const uint64_t bloom = read_at<uint32_t>(h + 8);
    // Four header words (16 bytes), then 8-byte bloom words, then 4-byte buckets: with 2 bloom
    // words the buckets start 32 bytes in.
    const uint64_t bucket_at = gnu_hash + 16 + 8 * bloom;
    // Counts the image could not hold are refused before any bucket is read.
    if (bloom <= (m.link_hi_ - m.link_lo_) / 8 && buckets <= (m.link_hi_ - m.link_lo_) / 4 &&
        in_image(m, bucket_at, 4 * buckets)) {
      uint64_t top = 0;
      // A bucket holds the first symbol index of its chain. Chains lie in symbol order, so the one
      // that starts highest contains the last symbol.
      for (uint64_t i = 0; i < buckets; ++i) top = std::max<uint64_t>(top, read_at<uint32_t>(at(m, bucket_at) + 4 * i));
      // Symbols below symoffset are not hashed; if no bucket is in use, they are all there is.
      uint64_t n = symoffset;
      if (top >= symoffset) {
        const uint64_t chain_at = bucket_at + 4 * buckets;
        // Bounded by the image: each step reads one more chain word.
        for (uint64_t i = top;; ++i) {
          // Chain words begin with symbol symoffset: with symoffset 1 and top 40, the first word
          // read is number 39.
          const uint64_t word = chain_at + 4 * (i - symoffset);
          if (!in_image(m, word, 4)) {
            // The chain ran off the image, so its result is dropped and the last source gets its
            // turn.
            n = 0;
            break;
          }
          // A set low bit marks the end of a chain; symbol i is then the last one, and the count
          // is i + 1.
          if (read_at<uint32_t>(at(m, word)) & 1) {
            n = i + 1;
            break;
          }
        }
      }
      if (n) return n;
    }
  }
  // Takes the string table to follow the symbol table directly, the usual layout: tables 0x600
  // bytes apart give 0x600 / 24 = 64 symbols.
  if (strtab > symtab) return (strtab - symtab) / kSymSize;
  return 0;
}

// Fills m.dyn with raw values, then copies every dynamic symbol with its name into m.symbols. The
// addresses in m.dyn stay link-time ones and get the bias where they are used.
bool LoaderAccess::parse_dynamic(Module& m, const uint8_t* data, size_t size, std::string* error) {
  const auto eh = read_at<elf::Ehdr>(data);
  bool have = false;
  elf::Phdr dyn{};
  for (unsigned i = 0; i < eh.phnum; ++i) {
    const auto ph = read_at<elf::Phdr>(data + eh.phoff + i * sizeof(elf::Phdr));
    if (ph.type == PT_DYNAMIC) {
      dyn = ph;
      have = true;
    }
  }
  if (!have) {
    // Without a dynamic segment there are no relocation tables to apply; the static table still
    // supplies names for lookups and descriptions.
    load_static_symtab(m, data, size);
    return true;
  }
  if (!in_image(m, dyn.vaddr, dyn.memsz)) return load_fail(error, "PT_DYNAMIC is outside the image");
  if (dyn.memsz < 16) return true;

  uint64_t hash = 0, strtab = 0, symtab = 0, strsz = 0, syment = kSymSize, gnu_hash = 0;
  // Entries are pairs of 8-byte tag and value. Tag 0 ends the list, and the segment size bounds it
  // when that tag is missing.
  for (uint64_t off = 0; off + 16 <= dyn.memsz; off += 16) {
    const uint8_t* e = at(m, dyn.vaddr + off);
    const uint64_t tag = read_at<uint64_t>(e), val = read_at<uint64_t>(e + 8);
    if (tag == 0) break;
    // The cases are the DT_ numbers of the ELF standard, for example 7 for DT_RELA, 23 for
    // DT_JMPREL and 36 for DT_RELR. Unknown tags are ignored.
    switch (tag) {
      case 2: m.dyn.pltrelsz = val; break;
      case 4: hash = val; break;
      case 5: strtab = val; break;
      case 6: symtab = val; break;
      case 7: m.dyn.rela = val; break;
      case 8: m.dyn.relasz = val; break;
      case 10: strsz = val; break;
      case 11: syment = val; break;
      case 12: m.dyn.init = val; break;
      case 13: m.dyn.fini = val; break;
      case 23: m.dyn.jmprel = val; break;
      case 25: m.dyn.init_array = val; break;
      case 26: m.dyn.fini_array = val; break;
      case 27: m.dyn.init_arraysz = val; break;
      case 28: m.dyn.fini_arraysz = val; break;
      case 35: m.dyn.relrsz = val; break;
      case 36: m.dyn.relr = val; break;
      case 0x6FFFFEF5: gnu_hash = val; break;
      default: break;
    }
  }
  if (syment != kSymSize) return load_fail(error, "DT_SYMENT %llu is not %zu", ull(syment), kSymSize);
  // Not an error: relocations that need no symbol can still be applied from m.dyn.
  if (!symtab) return true;

  const uint64_t count = dynamic_symbol_count(m, data, size, hash, gnu_hash, strtab, symtab);
  // The count is limited first, so the multiplication after it cannot overflow.
  if (count > kMaxSymbols || !in_image(m, symtab, count * kSymSize))
    return load_fail(error, "dynamic symbol table (%llu entries at 0x%llx) is outside the image", ull(count),
                     ull(symtab));
  if (strtab == 0 || strtab < m.link_lo_ || strtab >= m.link_hi_ ||
      !in_image(m, strtab, strsz ? strsz : m.link_hi_ - strtab))
    return load_fail(error, "dynamic string table is outside the image");
  // Without a stated size the string table is taken to reach to the end of the image.
  if (strsz == 0) strsz = m.link_hi_ - strtab;

  const uint8_t* names = at(m, strtab);
  m.symbols.reserve(count);
  // Every entry is kept, undefined ones and entry 0 included, because relocations name a symbol by
  // its index in this vector.
  for (uint64_t i = 0; i < count; ++i) {
    const auto sym = read_at<elf::Sym>(at(m, symtab + i * kSymSize));
    m.symbols.push_back(symbol_of(sym, table_name(names, strsz, sym.name)));
  }
  return true;
}

// Reads from the file, since a static symbol table is usually not part of a loaded segment. It
// only supplies names, so any misfit just leaves the module without them and the load goes on.
void LoaderAccess::load_static_symtab(Module& m, const uint8_t* data, size_t size) {
  const auto eh = read_at<elf::Ehdr>(data);
  if (eh.shoff == 0 || eh.shentsize != sizeof(elf::Shdr) ||
      !inside(eh.shoff, uint64_t(eh.shnum) * sizeof(elf::Shdr), size))
    return;
  auto shdr = [&](unsigned i) { return read_at<elf::Shdr>(data + eh.shoff + i * sizeof(elf::Shdr)); };
  for (unsigned i = 0; i < eh.shnum; ++i) {
    const elf::Shdr sh = shdr(i);
    if (sh.type != SHT_SYMTAB || sh.entsize != kSymSize || !inside(sh.offset, sh.size, size) || sh.link >= eh.shnum)
      continue;
    // The link field of a symbol table is the section index of its string table.
    const elf::Shdr str = shdr(sh.link);
    if (!inside(str.offset, str.size, size)) continue;
    for (uint64_t k = 0; k < sh.size / kSymSize; ++k) {
      const auto sym = read_at<elf::Sym>(data + sh.offset + k * kSymSize);
      const uint8_t type = sym.info & 0xF;
      // Leaves out undefined symbols, section (3) and file (4) entries, types above TLS (6), and
      // names outside the string table. Positions in m.symbols therefore differ from the file's
      // indices here, unlike for dynamic symbols.
      if (sym.shndx == 0 || type > 6 || type == 3 || type == 4 || sym.name >= str.size) continue;
      m.symbols.push_back(symbol_of(sym, table_name(data + str.offset, str.size, sym.name)));
    }
    // The first usable table ends the search.
    return;
  }
}

// Gives the value for an import by a fixed order: override, own definition, table-bound names,
// other modules in load order, host data, host function, weak null, stub. The first match wins and
// is counted in m.stats. weak_null tells an absent weak import apart from a plain 0, to which the
// caller still adds the addend.
uint64_t LoaderAccess::resolve(Module& m, uint32_t index, bool& weak_null) {
  weak_null = false;
  // Index 0 means no symbol, so the addend alone makes up the value.
  if (index == 0) return 0;
  if (index >= m.symbols.size()) {
    logf(LogLevel::warning, kLoaderTag, "%s: relocation names symbol %u beyond the table (%zu)", m.name.c_str(), index,
         m.symbols.size());
    return 0;
  }
  State& s = st();
  const ModuleSymbol& sym = m.symbols[index];
  // Comes before the module's own definition, so an overridden name leads to the host even where
  // the guest defines it.
  if (!sym.name.empty() && s.overrides.count(sym.name)) {
    ++m.stats.hle;
    return hle_address(sym.name.c_str());
  }
  if (sym.shndx != 0) {
    ++m.stats.own;
    // TLS symbols (type 6) hold offsets and absolute ones (section 0xFFF1) hold plain values;
    // neither moves with the image, so neither gets the bias.
    return (sym.type == 6 || sym.shndx == 0xFFF1) ? sym.value : m.bias + sym.value;
  }
  // Undefined names that stand for the bounds of the relocation tables. No module exports them, so
  // they are worked out from the dynamic section: __rel_dyn_end is rela + relasz.
  const std::pair<const char*, uint64_t> sections[] = {
      {"__rel_dyn_start", m.dyn.rela},
      {"__rel_dyn_end", m.dyn.rela + m.dyn.relasz},
      {"__rel_plt_start", m.dyn.jmprel},
      {"__rel_plt_end", m.dyn.jmprel + m.dyn.pltrelsz},
  };
  for (const auto& [name, value] : sections) {
    if (sym.name == name) {
      ++m.stats.own;
      return m.bias + value;
    }
  }
  for (const auto& other : s.list) {
    if (other.get() == &m) continue;
    if (const uint64_t a = other->find_symbol(sym.name)) {
      ++m.stats.other_module;
      return a;
    }
  }
  if (auto it = s.host_data.find(sym.name); it != s.host_data.end()) {
    ++m.stats.host_data;
    return it->second;
  }
  // Asked first because hle_address alone does not tell: the last line of this function calls it
  // for names with no implementation too.
  if (hle_lookup(sym.name.c_str())) {
    ++m.stats.hle;
    return hle_address(sym.name.c_str());
  }
  // Binding 2 is weak: the import is optional, and the guest can test the slot for null.
  if (sym.bind == 2) {
    ++m.stats.weak_null;
    weak_null = true;
    return 0;
  }
  logf(LogLevel::warning, kLoaderTag, "%s: import %s has no host implementation: bound to a logging stub", m.name.c_str(),
       sym.name.c_str());
  ++m.stats.stub;
  return hle_address(sym.name.c_str());
}

// Applies the relocations, collects the init and fini arrays, optionally puts the old slot values
// back, and protects the pages last. A bad table makes the result false but does not stop the
// rest, and the module counts as linked even then.
bool LoaderAccess::link(Module& m, bool restore) {
  if (m.linked) return true;
  bool ok = true;
  std::vector<std::pair<uint8_t*, uint64_t>> saved;
  auto save = [&](uint8_t* slot) {
    if (restore) saved.push_back({slot, read_at<uint64_t>(slot)});
  };
  auto store = [](uint8_t* slot, uint64_t v) { std::memcpy(slot, &v, sizeof v); };
  uint64_t unhandled_logged = 0;

  // Both tables use the same 24-byte record: offset, info, addend.
  const std::pair<uint64_t, uint64_t> tables[] = {{m.dyn.rela, m.dyn.relasz}, {m.dyn.jmprel, m.dyn.pltrelsz}};
  for (const auto& [table, bytes] : tables) {
    if (table == 0 || bytes == 0) continue;
    if (!in_image(m, table, bytes)) {
      logf(LogLevel::error, kLoaderTag, "%s: relocation table is outside the image", m.name.c_str());
      ok = false;
      continue;
    }
    for (uint64_t i = 0; i < bytes / 24; ++i) {
      const uint8_t* rec = at(m, table + 24 * i);
      const uint64_t offset = read_at<uint64_t>(rec), info = read_at<uint64_t>(rec + 8);
      const int64_t addend = read_at<int64_t>(rec + 16);
      // The upper half of info is the symbol, the lower half the type: 0x0000000500000402 is
      // symbol 5 with type 1026, R_JUMP_SLOT.
      const uint32_t type = uint32_t(info), sym = uint32_t(info >> 32);
      ++m.stats.relocations;
      if (!in_image(m, offset, 8)) {
        ++m.stats.outside;
        logf(LogLevel::warning, kLoaderTag, "%s: relocation at 0x%llx is outside the image", m.name.c_str(), ull(offset));
        continue;
      }
      uint8_t* slot = at(m, offset);
      save(slot);
      // The symbol's own value for the TLS offsets, when it is defined.
      auto defined_value = [&]() -> uint64_t {
        // Looks only at this module's own symbols; an undefined one counts as 0.
        return sym != 0 && sym < m.symbols.size() && m.symbols[sym].shndx != 0 ? m.symbols[sym].value : 0;
      };
      switch (type) {
        case R_ABS64:
        case R_GLOB_DAT:
        case R_JUMP_SLOT: {
          (type == R_ABS64 ? m.stats.abs64 : type == R_GLOB_DAT ? m.stats.glob_dat : m.stats.jump_slot)++;
          bool weak_null = false;
          const uint64_t target = resolve(m, sym, weak_null);
          // A weak null stays 0 whatever the addend, or a guest's test for null would fail.
          // Otherwise target 0x7100001000 with addend 8 stores 0x7100001008.
          store(slot, weak_null ? 0 : target + uint64_t(addend));
          break;
        }
        case R_RELATIVE:
          ++m.stats.relative;
          store(slot, m.bias + uint64_t(addend));
          break;
        case R_TLS_DTPMOD64:
          ++m.stats.tls;
          // The module id stored is 1 whichever module is being linked; State holds a single TLS
          // template.
          store(slot, 1);
          break;
        case R_TLS_DTPREL64:
          ++m.stats.tls;
          store(slot, uint64_t(addend) + defined_value());
          break;
        case R_TLS_TPREL64:
          ++m.stats.tls;
          // Offset from the thread pointer: with tls_offset 16, a symbol at 0x20 and addend 0, the
          // slot gets 0x30.
          store(slot, m.tls_offset + uint64_t(addend) + defined_value());
          break;
        default:
          ++m.stats.unhandled;
          // Logs at most eight per call; the statistics count them all.
          if (unhandled_logged++ < 8)
            logf(LogLevel::warning, kLoaderTag, "%s: relocation type %u (sym %u) at 0x%llx is not handled", m.name.c_str(),
                 type, sym, ull(offset));
          break;
      }
    }
  }

  if (m.dyn.relr && m.dyn.relrsz) {
    if (!in_image(m, m.dyn.relr, m.dyn.relrsz)) {
      logf(LogLevel::error, kLoaderTag, "%s: DT_RELR table is outside the image", m.name.c_str());
      ok = false;
    } else {
      uint64_t base = 0;
      auto relocate = [&](uint64_t where) {
        ++m.stats.relocations;
        if (!in_image(m, where, 8)) {
          ++m.stats.outside;
          return;
        }
        ++m.stats.relative;
        uint8_t* slot = at(m, where);
        save(slot);
        // The addend is the slot's present content, so a second run would add the bias twice. The
        // `linked` test at the top prevents that.
        store(slot, read_at<uint64_t>(slot) + m.bias);
      };
      for (uint64_t i = 0; i < m.dyn.relrsz / 8; ++i) {
        const uint64_t word = read_at<uint64_t>(at(m, m.dyn.relr + 8 * i));
        // An even word is the address of one slot; an odd word is a bitmap for the 63 slots after
        // the last position. Word 0x1000 relocates 0x1000 and sets base to 0x1008; a following 0x5
        // has bit 2 set and relocates 0x1008 + 8 = 0x1010.
        if ((word & 1) == 0) {
          relocate(word);
          base = word + 8;
        } else {
          for (int bit = 1; bit < 64; ++bit)
            if ((word >> bit) & 1) relocate(base + uint64_t(bit - 1) * 8);
          // Moves on by all 63 slots, 504 bytes, however many bits were set, so that bitmaps can
          // follow one another.
          base += 63 * 8;
        }
      }
    }
  }

  m.init_array.clear();
  m.fini_array.clear();
  const std::pair<uint64_t, uint64_t> arrays[] = {{m.dyn.init_array, m.dyn.init_arraysz},
                                                  {m.dyn.fini_array, m.dyn.fini_arraysz}};
  for (int k = 0; k < 2; ++k) {
    const auto [array, bytes] = arrays[k];
    if (array == 0 || bytes == 0) continue;
    if (!in_image(m, array, bytes)) {
      logf(LogLevel::error, kLoaderTag, "%s: init/fini array is outside the image", m.name.c_str());
      ok = false;
      continue;
    }
    std::vector<uint64_t>& out = k == 0 ? m.init_array : m.fini_array;
    // Has to run after the relocations, which turn the entries into guest addresses, and before
    // the restore below, which takes those addresses out of the image again.
    for (uint64_t i = 0; i < bytes / 8; ++i) out.push_back(read_at<uint64_t>(at(m, array + 8 * i)));
  }

  if (restore && !saved.empty()) {
    // Goes backwards so that a slot relocated twice ends up with the value it had before the first
    // store.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) store(it->first, it->second);
    logf(LogLevel::info, kLoaderTag, "%s: %zu relocated slots restored to the image's values for the guest's dynamic linker",
         m.name.c_str(), saved.size());
  }
  TlsTemplate& tls = st().tls;
  // The first linked module that has TLS supplies the template; later ones leave it alone.
  if (m.tls_memsz && tls.memsz == 0) tls = TlsTemplate{m.tls_image, m.tls_filesz, m.tls_memsz, m.tls_align, m.tls_offset};

  // Comes after the last store into the image, since it takes write access away.
  protect(m);
  m.linked = true;
  const Module::LinkStats& c = m.stats;
  logf(LogLevel::info, kLoaderTag,
       "linked %s: %zu relocations (relative %zu, abs64 %zu, glob_dat %zu, jump_slot %zu, tls %zu, unhandled %zu); "
       "targets: own %zu, other module %zu, host data %zu, hle %zu, weak null %zu, stub %zu",
       m.name.c_str(), size_t(c.relocations), size_t(c.relative), size_t(c.abs64), size_t(c.glob_dat),
       size_t(c.jump_slot), size_t(c.tls), size_t(c.unhandled), size_t(c.own), size_t(c.other_module),
       size_t(c.host_data), size_t(c.hle), size_t(c.weak_null), size_t(c.stub));
  return ok;
}

// Works out the access twice: per host page for the real protection, and per 4 KiB guest page for
// the permissions recorded with vm_set. The two differ when host pages are larger.
void LoaderAccess::protect(Module& m) {
  const uint64_t pages = m.size / kPage;
  if (pages == 0) return;
  // flags holds the ELF segment bits: 1 execute, 2 write, 4 read. covered tells a page of a
  // segment without access from a gap between segments.
  std::vector<uint8_t> flags(pages, 0), covered(pages, 0);
  const uint64_t end = m.base + m.size;
  for (const Module::Seg& seg : m.segments) {
    if (seg.memsz == 0) continue;
    const uint64_t lo = std::max(down(m.bias + seg.vaddr, kPage), m.base);
    const uint64_t hi = std::min(up(m.bias + seg.vaddr + seg.memsz, kPage), end);
    for (uint64_t a = lo; a < hi; a += kPage) {
      // Combined with OR, because two segments may share a page and each needs its access.
      flags[(a - m.base) / kPage] |= seg.flags & 7;
      covered[(a - m.base) / kPage] = 1;
    }
  }
  if (m.relro_size) {
    // Rounded inwards, so only pages wholly inside the range lose write access: 0x2F00 to 0x5000
    // affects 0x3000 to 0x4FFF. Data sharing the first page stays writable.
    const uint64_t lo = std::max(up(m.bias + m.relro_vaddr, kPage), m.base);
    const uint64_t hi = std::min(down(m.bias + m.relro_vaddr + m.relro_size, kPage), end);
    for (uint64_t a = lo; a < hi; a += kPage) flags[(a - m.base) / kPage] &= ~2u;
  }
  std::vector<uint8_t> mflags = flags, mcovered = covered;
  const uint64_t host = mem::host_page_size();
  if (host >= 2 * kPage) {
    // With 16 KiB host pages the group is 4. If one guest page in it is read-execute (5) and
    // another read-write (6), all four get 7 for the host's protection.
    const uint64_t group = host / kPage;
    for (uint64_t g = 0; g < pages; g += group) {
      uint8_t f = 0, c = 0;
      const uint64_t stop = std::min(pages, g + group);
      for (uint64_t p = g; p < stop; ++p) {
        f |= flags[p];
        c |= covered[p];
      }
      for (uint64_t p = g; p < stop; ++p) {
        mflags[p] = f;
        mcovered[p] = c;
      }
    }
  }
  // Host protections go in runs of whole host pages: a change to part of a
  // host page only adds to its access (the host layer keeps the union), so
  // a run split at a guest page would leave code pages writable.
  const uint64_t unit = std::max(host, kPage);
  for (uint64_t p = 0; p < pages;) {
    uint64_t q = p + 1;
    while (q < pages && mflags[q] == mflags[p] && mcovered[q] == mcovered[p]) ++q;
    const uint8_t f = mflags[p];
    mem::Prot prot = mem::Prot::none;
    // Relies on the order of the Prot values: read is 1, read-write 2, read-execute 3, all three
    // 4. Read access comes with the others, even if the segment asks for write alone.
    if (mcovered[p] && (f & 7)) prot = mem::Prot(1 + ((f & 1) ? 2 : 0) + ((f & 2) ? 1 : 0));
    // The image's reservation is 64 KiB-aligned, so its last host page is its own.
    mem::protect(m.base + p * kPage, up((q - p) * kPage, unit), prot);
    p = q;
  }
  // Uses the flags from before the merge, so what is recorded for the guest stays exact to the
  // page. Gaps between segments are not recorded.
  for (uint64_t p = 0; p < pages;) {
    uint64_t q = p + 1;
    while (q < pages && flags[q] == flags[p] && covered[q] == covered[p]) ++q;
    if (covered[p]) {
      const uint8_t u = flags[p];
      const uint32_t perm = ((u & 4) ? mem::kPermRead : 0) | ((u & 2) ? mem::kPermWrite : 0) |
                            ((u & 1) ? mem::kPermExecute : 0);
      // A page that lost its write bit to the relro range is recorded as kStateCode, not
      // kStateCodeData.
      mem::vm_set(m.base + p * kPage, (q - p) * kPage, (u & 2) ? mem::kStateCodeData : mem::kStateCode, perm);
    }
    p = q;
  }
}

// ---- Module methods --------------------------------------------------------

uint64_t Module::find_symbol(std::string_view wanted) const {
  // Built on the first lookup, and once only even if threads race for it, so symbols must be
  // complete by then and not change later.
  std::call_once(index_once_, [this] {
    for (size_t i = 0; i < symbols.size(); ++i) {
      const ModuleSymbol& s = symbols[i];
      // Undefined and local symbols stay out. emplace keeps the first of several symbols with one
      // name.
      if (s.shndx != 0 && s.bind != 0 && !s.name.empty()) index_.emplace(s.name, i);
    }
  });
  auto it = index_.find(wanted);
  return it == index_.end() ? 0 : symbol_address(symbols[it->second]);
}

// Names the closest symbol at or below the address: with symbols at 0x1000 and 0x1400, address
// 0x1410 becomes the second one's name +0x10. Symbol sizes are not consulted, so an address past a
// function's end still gets its name.
std::string Module::describe(uint64_t address) const {
  const ModuleSymbol* best = nullptr;
  uint64_t best_at = 0;
  for (const ModuleSymbol& s : symbols) {
    // Leaves out absolute symbols, which are not places in the image, and every type above 2
    // (function).
    if (s.shndx == 0 || s.shndx == 0xFFF1 || s.type > 2 || s.name.empty()) continue;
    const uint64_t a = symbol_address(s);
    if (a > address || (best && a <= best_at)) continue;
    best = &s;
    best_at = a;
  }
  if (!best) return {};
  char text[384];
  std::snprintf(text, sizeof text, "%s+0x%llx", best->name.c_str(), ull(address - best_at));
  return text;
}

// Reads exactly 32 bytes and gives 64 lower-case digits, high half of each byte first: 0x3F
// becomes 3f.
void Module::set_build_id(const uint8_t id[32]) {
  static const char digits[] = "0123456789abcdef";
  build_id.clear();
  for (int i = 0; i < 32; ++i) {
    build_id.push_back(digits[id[i] >> 4]);
    build_id.push_back(digits[id[i] & 15]);
  }
}

// ---- Process-wide interface ------------------------------------------------

Module* module_load_memory(const uint8_t* data, size_t size, const LoadOptions& options, std::string* error) {
  State& s = st();
  // Held from the choice of base until the module is listed, so two loads cannot pick the same
  // range.
  std::lock_guard l(s.mu);
  std::unique_ptr<Module> m = LoaderAccess::create_and_map(data, size, options, error);
  if (!m) return nullptr;
  s.list.push_back(std::move(m));
  // The list holds unique_ptrs, so this pointer stays valid when the vector grows.
  return s.list.back().get();
}

bool module_link_all() {
  State& s = st();
  std::lock_guard l(s.mu);
  // Set when a module called rtld has a RELR table. Every module's slots are then restored after
  // linking, because the guest's linker relocates them itself and would add the bias a second
  // time.
  bool restore = false;
  for (const auto& m : s.list)
    if (m->name == "rtld" && m->dyn.relr && m->dyn.relrsz) restore = true;
  bool ok = true;
  // link stands before `&& ok`, so one failed module does not keep the rest from being linked.
  for (const auto& m : s.list) ok = LoaderAccess::link(*m, restore) && ok;
  return ok;
}

// Handles modules that were not linked; linked ones got their protections from link. The result is
// always true.
bool module_protect_all() {
  State& s = st();
  std::lock_guard l(s.mu);
  for (const auto& m : s.list)
    if (!m->linked) LoaderAccess::protect(*m);
  return true;
}

size_t module_register_functions(Module* module, const FuncEntry* entries, size_t count) {
  if (!module) return 0;
  std::lock_guard l(st().mu);
  size_t registered = 0;
  for (size_t i = 0; i < count; ++i) {
    const FuncEntry& e = entries[i];
    // The lower bound is checked first, so the unsigned difference cannot wrap. Rejected entries
    // are counted in the warning below.
    if (e.fn && e.guest >= module->base && e.guest - module->base < module->size) {
      fn_register(e.guest, e.fn);
      ++registered;
    }
  }
  if (registered < count)
    logf(LogLevel::warning, kLoaderTag, "%s: %zu of %zu function entries are outside the image or null: rejected",
         module->name.c_str(), count - registered, count);
  if (log_enabled(LogLevel::debug))
    logf(LogLevel::debug, kLoaderTag, "%s: %zu lifted functions registered", module->name.c_str(), registered);
  return registered;
}

size_t module_register_functions(Module* module, const FnEntry* entries, size_t count) {
  // The cast needs FnEntry and FuncEntry to have the same layout; a change to one must be made to
  // the other.
  return module_register_functions(module, reinterpret_cast<const FuncEntry*>(entries), count);
}

// Covers the module's whole span, gaps between segments included; the end address is already
// outside.
Module* module_at(uint64_t address) {
  State& s = st();
  std::lock_guard l(s.mu);
  for (const auto& m : s.list)
    if (address >= m->base && address - m->base < m->size) return m.get();
  return nullptr;
}

Module* module_by_name(std::string_view name) {
  State& s = st();
  std::lock_guard l(s.mu);
  for (const auto& m : s.list)
    if (m->name == name) return m.get();
  return nullptr;
}

// A snapshot in load order: callers walk it without the lock, and the pointers stay valid as
// modules are never unloaded.
std::vector<Module*> modules() {
  State& s = st();
  std::lock_guard l(s.mu);
  std::vector<Module*> out;
  for (const auto& m : s.list) out.push_back(m.get());
  return out;
}

// The first module in load order that exports the name wins. Overrides and host functions are not
// consulted.
uint64_t module_find_symbol(std::string_view name) {
  State& s = st();
  std::lock_guard l(s.mu);
  for (const auto& m : s.list)
    if (const uint64_t a = m->find_symbol(name)) return a;
  return 0;
}

// Gives one of three forms: hle:name for a thunk, module+offset with the nearest symbol in
// brackets if there is one, or the bare address when no module covers it.
std::string module_describe(uint64_t address) {
  char text[384];
  if (hle_is_thunk(address)) {
    const char* name = hle_name_at(address);
    std::snprintf(text, sizeof text, "hle:%s", name ? name : "");
    return text;
  }
  Module* m = module_at(address);  // the lock is not held while describing
  if (!m) {
    std::snprintf(text, sizeof text, "0x%llx", ull(address));
    return text;
  }
  const std::string near = m->describe(address);
  if (near.empty()) {
    std::snprintf(text, sizeof text, "%s+0x%llx", m->name.c_str(), ull(address - m->base));
  } else {
    std::snprintf(text, sizeof text, "%s+0x%llx (%s)", m->name.c_str(), ull(address - m->base), near.c_str());
  }
  return text;
}

bool module_symbol_overridden(std::string_view name) {
  State& s = st();
  std::lock_guard l(s.mu);
  return s.overrides.find(name) != s.overrides.end();
}

void module_override_symbol(std::string_view name) {
  {
    State& s = st();
    std::lock_guard l(s.mu);
    s.overrides.emplace(name);
  }
  // Runs after the name is in the set, so an import looked up afresh already sees the override,
  // and outside the block, so the loader lock is not held during the call.
  import_cache_invalidate();
}

// Points at the live template, without the lock. Its memsz is 0 until a module with TLS has been
// linked.
const TlsTemplate* module_tls_template() { return &st().tls; }

}  // namespace zolt
