// The module loader on ELF images: placement, protections, relocations,
// symbols and the refusal of malformed images. Every case runs in its own
// process (ctest), so each starts with an empty module list and address space.
#include <gtest/gtest.h>

#include <functional>

#include "core/dispatch.h"
#include "core/log.h"
#include "core/replace.h"
#include "fixtures/elf_writer.h"
#include "kernel/loader.h"
#include "kernel/mem.h"
#include "win/vm.h"

namespace {

using fixtures::Bytes;
namespace fe = fixtures::elf;
// The bases are at least 4 GiB apart, while load limits an image to 1 GiB by default, so images at
// different bases cannot run into each other.
constexpr uint64_t kMain = 0x7100000000ull, kSdk = 0x7500000000ull, kSub = 0x7600000000ull, kRtld = 0x7700000000ull;

// Without an error pointer the load is expected to work, and a refusal fails the test with the
// loader's text. With one, the caller judges the result itself. A base of 0 lets the loader
// choose. The ELF bytes are freed on return, so the module must not depend on them afterwards.
zolt::Module* load(const fe::Module& m, const std::string& name, uint64_t base, std::string* error = nullptr,
                   uint64_t limit = 0x40000000) {
  const Bytes elf = fe::write(m);
  std::string e;
  zolt::Module* out = zolt::module_load_memory(elf.data(), elf.size(), {name, base, limit}, error ? error : &e);
  if (!error) {
    EXPECT_NE(out, nullptr) << e;
  }
  return out;
}

// A guest address is used directly as a host pointer, so the address must be mapped.
uint64_t slot(uint64_t address) { return *reinterpret_cast<const uint64_t*>(address); }

// Reads the protection the host really applies, as opposed to vm_query, which reports the guest's
// view. A free page is expected to give 0.
DWORD host_prot(uint64_t address) {
  MEMORY_BASIC_INFORMATION info;
  EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info), sizeof info);
  return info.Protect;
}

// The common test image: text at 0, read-only data at 0x10000 and data at 0x20000, each with its
// own filler byte so that a test can tell them apart. Text and data end in the middle of a page,
// which exercises the rounding. Tests change the returned copy before they load it.
fe::Module three_segments() {
  fe::Module m;
  m.text = Bytes(0x1800, 0xD5);
  m.ro = Bytes(0x100, 0x11);
  m.data = Bytes(0x1800, 0);
  m.bss = 0x3000;
  m.symbols = {{"entry_fn", 0x10}};
  return m;
}

// ---- Placement -----------------------------------------------------------

TEST(LoaderPlacement, AutomaticBasesStartAtMainThenFollowFromSdk) {
  zolt::Module* a = load(three_segments(), "a", 0);
  zolt::Module* b = load(three_segments(), "b", 0);
  zolt::Module* c = load(three_segments(), "", 0);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->base, kMain);
  EXPECT_EQ(b->base, kSdk);
  // The next module starts at the next 64 KiB boundary: b spans 0x25000 bytes, which rounds up to
  // 0x30000, so c lands at kSdk + 0x30000.
  EXPECT_EQ(c->base, kSdk + ((b->size + 0xFFFF) & ~0xFFFFull));
  // An empty name is replaced by "module" and the position in the list, counted from 0.
  EXPECT_EQ(c->name, "module2");
  EXPECT_EQ(zolt::modules().size(), 3u);
  EXPECT_EQ(zolt::module_by_name("b"), b);
  // A module covers its base up to, but not including, base + size: the last byte belongs to b and
  // the one after it to no module.
  EXPECT_EQ(zolt::module_at(b->base + b->size - 1), b);
  EXPECT_EQ(zolt::module_at(b->base + b->size), nullptr);
}

TEST(LoaderPlacement, FixedBaseBiasesEveryAddress) {
  fe::Module m = three_segments();
  m.entry = 0x40;
  zolt::Module* r = load(m, "rtld", kRtld);
  ASSERT_NE(r, nullptr);
  // The image is linked at 0, so the bias equals the load address and is added to the entry point
  // and to each symbol's value.
  EXPECT_EQ(r->bias, kRtld);
  EXPECT_EQ(r->entry, kRtld + 0x40);
  // 0x21800 + 0x3000 is 0x24800, and the size is that rounded up to a whole page.
  EXPECT_EQ(r->size, 0x25000u);  // data ends at 0x21800 + 0x3000 bss
  EXPECT_EQ(r->find_symbol("entry_fn"), kRtld + 0x10);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(kRtld + 0x17FF), 0xD5);
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(kRtld + 0x10000), 0x11);
}

TEST(LoaderPlacement, SpanEqualToTheLimitLoadsOnePageMoreDoesNot) {
  std::string error;
  // The refused load must also leave the range free, because the next one uses the same base.
  EXPECT_EQ(load(three_segments(), "big", kMain, &error, 0x24000), nullptr);
  EXPECT_EQ(error, "image span 0x25000 exceeds the limit 0x24000");
  EXPECT_NE(load(three_segments(), "fits", kMain, &error, 0x25000), nullptr) << error;
}

TEST(LoaderPlacement, OverlappingImagesAreRefused) {
  ASSERT_NE(load(three_segments(), "first", kMain), nullptr);
  std::string error;
  // The first image spans 0x25000 bytes from kMain, so a start at +0x10000 falls inside it.
  EXPECT_EQ(load(three_segments(), "second", kMain + 0x10000, &error), nullptr);
  EXPECT_EQ(error, "module second at 0x7100010000 overlaps first");
  EXPECT_EQ(zolt::modules().size(), 1u);
}

TEST(LoaderPlacement, ExecImagesLoadOnlyWhereTheyAreLinked) {
  fe::Module m = three_segments();
  m.type = fe::ET_EXEC;
  // In an ET_EXEC image the addresses are absolute, so the segments and the symbol have to carry
  // kSub themselves.
  m.text_vaddr = kSub;
  m.ro_vaddr = kSub + 0x10000;
  m.data_vaddr = kSub + 0x20000;
  m.symbols[0].value = kSub + 0x10;
  std::string error;
  EXPECT_EQ(load(m, "exec", kMain, &error), nullptr);
  EXPECT_EQ(error, "ET_EXEC image is linked at 0x7600000000, cannot load at 0x7100000000");
  // Base 0 here means the address the image is linked at, not the first automatic base, although
  // kMain is free.
  zolt::Module* e = load(m, "exec", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->base, kSub);
  // Nothing needs shifting, so the bias is 0 and symbol values are used as they stand.
  EXPECT_EQ(e->bias, 0u);
  EXPECT_EQ(e->find_symbol("entry_fn"), kSub + 0x10);
}

// ---- Protections -----------------------------------------------------------

TEST(LoaderProtect, PagesFollowTheSegmentFlagsAndRelro) {
  fe::Module m = three_segments();
  // Relro covers the first data page, which the segment flags alone would leave writable.
  m.relro_vaddr = 0x20000;
  m.relro_size = 0x1000;
  zolt::Module* mod = load(m, "main", kMain);
  ASSERT_NE(mod, nullptr);
  // Protections are a step of their own after loading, so that the image can still be written to
  // while it is being relocated.
  ASSERT_TRUE(zolt::module_protect_all());
  struct Want {
    uint64_t offset;
    DWORD prot, prot16k;
    uint32_t state, perm;
  };
  // The host's protection on 4 KiB pages, and on 16 KiB pages, where the
  // gap shares the text's host page and relro the data's.
  const bool large = zolt::mem::host_page_size() > 0x1000;
  const Want want[] = {
      {0x0000, PAGE_READONLY, PAGE_READONLY, zolt::mem::kStateCode, 5},        // text: read, execute
      {0x1000, PAGE_READONLY, PAGE_READONLY, zolt::mem::kStateCode, 5},
      {0x2000, 0, PAGE_READONLY, zolt::mem::kStateFree, 0},                    // gap between text and ro
      {0x10000, PAGE_READONLY, PAGE_READONLY, zolt::mem::kStateCode, 1},       // ro
      {0x20000, PAGE_READONLY, PAGE_READWRITE, zolt::mem::kStateCode, 1},      // relro
      {0x21000, PAGE_READWRITE, PAGE_READWRITE, zolt::mem::kStateCodeData, 3}, // data
      {0x24000, PAGE_READWRITE, PAGE_READWRITE, zolt::mem::kStateCodeData, 3}, // bss
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.offset);
    EXPECT_EQ(host_prot(kMain + w.offset), large ? w.prot16k : w.prot);
    const zolt::mem::VmInfo vm = zolt::mem::vm_query(kMain + w.offset);
    EXPECT_EQ(vm.state, w.state);
    EXPECT_EQ(vm.perm, w.perm);
  }
  // Four pages from 0x21000 reach to the end of the image at 0x25000, so data and bss are mapped
  // without a hole.
  EXPECT_TRUE(zolt::mem::is_mapped(kMain + 0x21000, 0x4000));
  // The range takes in the last text page and the gap page at 0x2000. With 16 KiB host pages the
  // gap lies in the text's host page, 0 to 0x3FFF, and is mapped along with it.
  EXPECT_EQ(zolt::mem::is_mapped(kMain + 0x1000, 0x2000), large);
}

// One page each of text, read-only data at 0x1000 and data at `data_vaddr`.
fe::Module page_segments(uint64_t data_vaddr) {
  // With data at 0x2000 all three segments fit in one 16 KiB page. With data at 0x10000 only text
  // and read-only data share one.
  fe::Module m;
  m.text = Bytes(0x1000, 0xD5);
  m.ro_vaddr = 0x1000;
  m.ro = Bytes(0x1000, 1);
  m.data_vaddr = data_vaddr;
  m.data = Bytes(0x1000, 2);
  m.dynamic = false;
  return m;
}

// On a host with 16 KiB pages, guest pages that share a host page take the
// union of their protections; the guest's memory map keeps its own view.
TEST(LoaderProtect, SixteenKiBHostPagesMergeProtections) {
  // The page size has to be set before the first load, because mapping and protection both go by
  // it.
  ASSERT_TRUE(zwin::vm_set_page_size(0x4000));
  ASSERT_EQ(zolt::mem::host_page_size(), 0x4000u);
  ASSERT_NE(load(page_segments(0x2000), "main", kMain), nullptr);
  // Text and read-only data alone in a host page: it is read-only, though
  // the image was mapped read-write and the two differ in a guest page.
  ASSERT_NE(load(page_segments(0x10000), "sdk", kSdk), nullptr);
  zolt::module_protect_all();
  // The read-only page at 0x1000 shares its host page with the data at 0x2000, so the host must
  // leave it writable. The guest's view below still says read-only.
  EXPECT_EQ(host_prot(kMain + 0x1000), PAGE_READWRITE);
  EXPECT_EQ(zolt::mem::vm_query(kMain + 0x1000).perm, 1u);
  EXPECT_EQ(zolt::mem::vm_query(kMain + 0x2000).perm, 3u);
  // The page at 0x3000 belongs to no segment, but it lies in the same host page as the text and so
  // gets the same protection.
  for (uint64_t at : {kSdk, kSdk + 0x1000, kSdk + 0x3000}) EXPECT_EQ(host_prot(at), PAGE_READONLY) << at - kSdk;
  EXPECT_EQ(host_prot(kSdk + 0x10000), PAGE_READWRITE);
  EXPECT_EQ(zolt::mem::vm_query(kSdk).perm, 5u);
  EXPECT_EQ(zolt::mem::vm_query(kSdk + 0x1000).perm, 1u);
}

// ---- Linking -------------------------------------------------------------

void host_fn(Ctx*) {}

// Link-time address of the k-th 8-byte word of the data segment, without the bias: k = 3 gives
// 0x20018. Loaded at kMain, it is read at kMain + 0x20018.
uint64_t data_slot(int k) { return 0x20000 + 8 * uint64_t(k); }

struct Linked {
  zolt::Module* sdk;
  zolt::Module* other;
  zolt::Module* main;
  // The address hle_register returned for "hle_fn", which is what the relocation against that
  // symbol must store.
  uint64_t thunk;
};

// Builds three modules whose relocations cover the kinds and symbol sources the linker tells
// apart, and loads them without linking. The caller links, so it can check the result. Each data
// slot gets one case, and the slot number is the index the expectations use.
Linked link_three() {
  fe::Module sdk = three_segments();
  // Both sdk and other define "dup" at different offsets, so the slot's value tells which
  // definition won. Load order decides, so sdk has to be loaded before other.
  sdk.symbols = {{"shared_fn", 0x100}, {"dup", 0x200}};
  fe::Module other = three_segments();
  other.symbols = {{"dup", 0x300}};

  fe::Module main = three_segments();
  // The number after each entry is its index in the symbol table, which the relocations below use
  // as their third field. Index 0 is the null symbol every ELF symbol table begins with.
  main.symbols = {
      {"local_fn", 0x400},                                            // 1
      {"shared_fn", 0, 0, fe::STT_FUNC, fe::STB_GLOBAL, 0},           // 2
      {"dup", 0, 0, fe::STT_FUNC, fe::STB_GLOBAL, 0},                 // 3
      {"hle_fn", 0, 0, fe::STT_FUNC, fe::STB_GLOBAL, 0},              // 4
      {"weak_missing", 0, 0, fe::STT_FUNC, fe::STB_WEAK, 0},          // 5
      {"strong_missing", 0, 0, fe::STT_FUNC, fe::STB_GLOBAL, 0},      // 6
      {"overridden_fn", 0x500},                                       // 7
      {"tls_var", 0x10, 8, fe::STT_TLS},                              // 8
      {"abs_sym", 0x1234, 0, fe::STT_OBJECT, fe::STB_GLOBAL, fe::SHN_ABS},  // 9
      {"__rel_dyn_start", 0, 0, fe::STT_NOTYPE, fe::STB_GLOBAL, 0},   // 10
  };
  main.tls = fe::Tls{0x20800, 0x10, 0x40, 16};
  fixtures::put_u64(main.data, 8 * 13, 0xDEAD);  // left alone: unhandled type
  fixtures::put_u64(main.data, 8 * 14, 0x50);    // RELR slots add the bias
  fixtures::put_u64(main.data, 8 * 15, 0x60);
  // Each entry holds place, type, symbol index and addend. The last rows are the odd ones: an
  // unknown type 999, a place at 0x900000 far beyond the image, and symbol 40 in a table that ends
  // at 10.
  main.rela = {
      {data_slot(0), fe::R_RELATIVE, 0, 0x1000},   {data_slot(1), fe::R_ABS64, 1, 8},
      {data_slot(2), fe::R_GLOB_DAT, 2, 0},        {data_slot(3), fe::R_GLOB_DAT, 3, 0},
      {data_slot(7), fe::R_ABS64, 7, 0},           {data_slot(8), fe::R_TLS_DTPMOD64, 0, 0},
      {data_slot(9), fe::R_TLS_DTPREL64, 8, 4},    {data_slot(10), fe::R_TLS_TPREL64, 8, 4},
      {data_slot(11), fe::R_ABS64, 9, 0},          {data_slot(12), fe::R_ABS64, 10, 0},
      {data_slot(13), 999, 0, 0},                  {0x900000, fe::R_RELATIVE, 0, 0},
      {data_slot(16), fe::R_ABS64, 40, 0},
  };
  main.plt = {{data_slot(4), fe::R_JUMP_SLOT, 4, 0},
              {data_slot(5), fe::R_JUMP_SLOT, 5, 0},
              {data_slot(6), fe::R_JUMP_SLOT, 6, 0}};
  main.relr = fe::encode_relr({data_slot(14), data_slot(15)});
  main.init_array = {0x400};
  main.fini_array = {0x401};
  fe::Layout layout;
  // This first write is only for the layout, which tells where init_array lies so that a
  // relocation for it can be added. load writes the image again with that entry, so the extra
  // entry must not move the array.
  fe::write(main, &layout);
  main.rela.push_back({layout.init_array_vaddr, fe::R_RELATIVE, 0, 0x400});

  Linked out{};
  // The host function has to be registered before the link, or "hle_fn" would be just another
  // missing symbol.
  out.thunk = zolt::hle_register("hle_fn", host_fn);
  out.sdk = load(sdk, "sdk", kSdk);
  out.other = load(other, "other", kSub);
  out.main = load(main, "main", kMain);
  // Marks a symbol that main defines itself. It has to happen before the link, since the resolved
  // address is stored in the slots then.
  zolt::module_override_symbol("overridden_fn");
  return out;
}

TEST(LoaderLink, RelocationsResolveInTheDocumentedOrder) {
  const Linked l = link_three();
  ASSERT_TRUE(l.sdk && l.other && l.main);
  // Missing symbols, an unknown type and a place outside the image do not fail the link. They are
  // only counted, as the statistics below show.
  EXPECT_TRUE(zolt::module_link_all());
  const uint64_t d = kMain + 0x20000;
  EXPECT_EQ(slot(d + 0), kMain + 0x1000);                       // relative
  EXPECT_EQ(slot(d + 8), kMain + 0x408);                        // own symbol + addend
  EXPECT_EQ(slot(d + 16), kSdk + 0x100);                        // another module
  EXPECT_EQ(slot(d + 24), kSdk + 0x200);                        // the earlier-loaded of two
  EXPECT_EQ(slot(d + 32), l.thunk);                             // host replacement
  EXPECT_EQ(slot(d + 40), 0u);                                  // weak undefined
  EXPECT_TRUE(zolt::hle_is_thunk(slot(d + 48)));                // logging stub
  EXPECT_STREQ(zolt::hle_name_at(slot(d + 48)), "strong_missing");
  EXPECT_STREQ(zolt::hle_name_at(slot(d + 56)), "overridden_fn");  // overridden, though defined
  EXPECT_EQ(slot(d + 64), 1u);                                  // DTPMOD64
  EXPECT_EQ(slot(d + 72), 0x14u);                               // DTPREL64: value + addend
  // The symbol's value 0x10 plus the addend 4 is 0x14. The module's TLS offset of 16 comes on top,
  // which makes 0x24.
  EXPECT_EQ(slot(d + 80), 16u + 0x14u);                         // TPREL64: TLS offset too
  EXPECT_EQ(slot(d + 88), 0x1234u);                             // absolute
  // No module defines this symbol. The linker supplies it as the address of the module's own
  // relocation table.
  EXPECT_EQ(slot(d + 96), kMain + l.main->dyn.rela);            // linker section name
  EXPECT_EQ(slot(d + 104), 0xDEADu);                            // unhandled: unchanged
  EXPECT_EQ(slot(d + 112), kMain + 0x50);                       // RELR
  EXPECT_EQ(slot(d + 120), kMain + 0x60);
  EXPECT_EQ(slot(d + 128), 0u);                                 // symbol beyond the table

  const zolt::Module::LinkStats& s = l.main->stats;
  // Thirteen entries in the table plus the one added for init_array, then three PLT entries and
  // two RELR slots.
  EXPECT_EQ(s.relocations, 14u + 3u + 2u);
  // Slot 0 and the init_array entry, then the two RELR slots. The relative entry at 0x900000 is
  // counted as outside and not here.
  EXPECT_EQ(s.relative, 2u + 2u);
  EXPECT_EQ(s.tls, 3u);
  EXPECT_EQ(s.unhandled, 1u);
  EXPECT_EQ(s.outside, 1u);
  EXPECT_EQ(s.other_module, 2u);
  // "hle_fn" and "overridden_fn". The latter counts as host-provided although main defines it.
  EXPECT_EQ(s.hle, 2u);
  EXPECT_EQ(s.weak_null, 1u);
  EXPECT_EQ(s.stub, 1u);
  ASSERT_EQ(l.main->init_array.size(), 1u);
  // The array is collected after relocation, so the entry is a full address that can be called.
  EXPECT_EQ(l.main->init_array[0], kMain + 0x400);
  ASSERT_EQ(l.main->fini_array.size(), 1u);
  EXPECT_EQ(l.main->fini_array[0], 0x401u);  // nothing relocated it

  const zolt::TlsTemplate* tls = zolt::module_tls_template();
  EXPECT_EQ(tls->image, kMain + 0x20800);
  EXPECT_EQ(tls->memsz, 0x40u);
  EXPECT_EQ(tls->offset, 16u);
  EXPECT_TRUE(l.main->linked);
  // Linked modules are protected too.
  EXPECT_EQ(host_prot(kMain), PAGE_READONLY);
}

// The module named "rtld" is the guest's own linker, which relocates itself when it runs. A RELR
// slot adds the bias to what it already holds, so if the loader left its result in place, the bias
// would be added twice. The main module in link_three has RELR too, yet it keeps its relocated
// values.
TEST(LoaderLink, RtldWithRelrLeavesTheSlotsForTheGuestLinker) {
  fe::Module rtld = three_segments();
  fixtures::put_u64(rtld.data, 0, 0x77);
  rtld.relr = fe::encode_relr({data_slot(0)});
  rtld.rela = {{data_slot(1), fe::R_RELATIVE, 0, 0x999}};
  rtld.init_array = {0x10};
  fe::Layout layout;
  fe::write(rtld, &layout);
  rtld.rela.push_back({layout.init_array_vaddr, fe::R_RELATIVE, 0, 0x10});
  ASSERT_NE(load(rtld, "rtld", kRtld), nullptr);
  ASSERT_NE(load(three_segments(), "main", kMain), nullptr);
  EXPECT_TRUE(zolt::module_link_all());
  zolt::Module* r = zolt::module_by_name("rtld");
  EXPECT_EQ(slot(kRtld + 0x20000), 0x77u);
  // The relative entry would have stored kRtld + 0x999. The slot is back at its value from the
  // file.
  EXPECT_EQ(slot(kRtld + 0x20008), 0u);
  ASSERT_EQ(r->init_array.size(), 1u);
  EXPECT_EQ(r->init_array[0], kRtld + 0x10);  // collected after relocation, then restored
  EXPECT_EQ(slot(kRtld + layout.init_array_vaddr), 0x10u);
  // One RELR slot and two table entries. They are counted although their results were taken back.
  EXPECT_EQ(r->stats.relative, 3u);
  EXPECT_TRUE(r->linked);
}

TEST(LoaderLink, TablesOutsideTheImageFailTheLinkButNotTheLoad) {
  fe::Module m = three_segments();
  m.rela = {{data_slot(0), fe::R_RELATIVE, 0, 1}};
  Bytes elf = fe::write(m);
  fe::Layout layout;
  fe::write(m, &layout);
  // DT_RELASZ far past the image.
  for (uint64_t off = layout.dynamic_vaddr + 0x1000;; off += 16) {
    if (fixtures::get_u64(elf, off) == 8) {
      fixtures::put_u64(elf, off + 8, 0x10000000);
      break;
    }
  }
  std::string error;
  ASSERT_NE(zolt::module_load_memory(elf.data(), elf.size(), {"main", kMain, 0x40000000}, &error), nullptr) << error;
  EXPECT_FALSE(zolt::module_link_all());
  // The relocation would have stored kMain + 1. A table that does not fit in the image is not
  // applied in part, so even its valid first entry has no effect.
  EXPECT_EQ(slot(kMain + 0x20000), 0u);
}

// ---- Symbols ---------------------------------------------------------------

TEST(LoaderSymbols, EveryWayOfCountingTheDynamicSymbolsAgrees) {
  // A dynamic section does not state the number of symbols, so the loader has to derive it from
  // whatever the image offers. Each mode leaves it a different source, and the result must be the
  // same.
  const fe::SymCount modes[] = {fe::SymCount::section_headers, fe::SymCount::hash, fe::SymCount::gnu_hash,
                                fe::SymCount::strtab_gap};
  uint64_t base = kMain;
  for (fe::SymCount mode : modes) {
    fe::Module m = three_segments();
    m.sym_count = mode;
    m.symbols = {{"a", 0x10}, {"b", 0x20}, {"c", 0x30, 0, fe::STT_OBJECT, fe::STB_LOCAL}};
    zolt::Module* mod = load(m, "m" + std::to_string(int(mode)), base);
    ASSERT_NE(mod, nullptr);
    // Three symbols and the null symbol at index 0. The local one is counted, but a search by name
    // does not return it.
    EXPECT_EQ(mod->symbols.size(), 4u) << int(mode);
    EXPECT_EQ(mod->find_symbol("b"), base + 0x20);
    EXPECT_EQ(mod->find_symbol("c"), 0u);  // local
    // The next image goes 1 MiB further on, well past the 0x25000 bytes of this one.
    base += 0x100000;
  }
}

TEST(LoaderSymbols, ImagesWithoutDynamicSectionUseTheirSymbolTable) {
  fe::Module m = three_segments();
  m.dynamic = false;
  m.static_symbols = {{"fn", 0x40},
                      {"obj", 0x20010, 8, fe::STT_OBJECT},
                      {"sect", 0x0, 0, fe::STT_SECTION, fe::STB_LOCAL},
                      {"undef", 0, 0, fe::STT_FUNC, fe::STB_GLOBAL, 0},
                      {"file.c", 0, 0, fe::STT_FILE, fe::STB_LOCAL, fe::SHN_ABS}};
  zolt::Module* mod = load(m, "main", kMain);
  ASSERT_NE(mod, nullptr);
  // Only the function and the object stay. Section, file and undefined entries name nothing in the
  // image that could be looked up, and there is no null entry here, unlike in the dynamic table.
  ASSERT_EQ(mod->symbols.size(), 2u);
  EXPECT_EQ(mod->find_symbol("fn"), kMain + 0x40);
  EXPECT_EQ(mod->find_symbol("obj"), kMain + 0x20010);
}

TEST(LoaderSymbols, AddressesAreDescribedByModuleAndNearestSymbol) {
  fe::Module m = three_segments();
  // "f2" and "twin" share an address, so the lookup has to choose one of them. The absolute and
  // the TLS symbol have values closer to 0x260 than "f2", but those are no places in the image and
  // must not be used for a description.
  m.symbols = {{"f1", 0x100}, {"f2", 0x200}, {"twin", 0x200},
               {"abs", 0x250, 0, fe::STT_OBJECT, fe::STB_GLOBAL, fe::SHN_ABS},
               {"tls", 0x240, 0, fe::STT_TLS}};
  zolt::Module* mod = load(m, "main", kMain);
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->describe(kMain + 0x260), "f2+0x60");
  // 0x50 lies below the first symbol, so there is none to measure from, and module_describe then
  // gives just the module and the offset.
  EXPECT_EQ(mod->describe(kMain + 0x50), "");
  EXPECT_EQ(zolt::module_describe(kMain + 0x260), "main+0x260 (f2+0x60)");
  EXPECT_EQ(zolt::module_describe(kMain + 0x50), "main+0x50");
  // An address in no module and no host thunk is printed as a plain number.
  EXPECT_EQ(zolt::module_describe(0x1234), "0x1234");
  const uint64_t thunk = zolt::hle_register("described_fn", host_fn);
  EXPECT_EQ(zolt::module_describe(thunk), "hle:described_fn");
  EXPECT_EQ(zolt::module_find_symbol("f1"), kMain + 0x100);
  EXPECT_EQ(zolt::module_find_symbol("nothing"), 0u);
}

TEST(LoaderSymbols, LiftedFunctionsOutsideTheImageAreRejected) {
  zolt::Module* mod = load(three_segments(), "main", kMain);
  ASSERT_NE(mod, nullptr);
  // Only the first entry is acceptable. The second lies one byte past the image's end and the
  // third has no function, so the count returned is 1.
  const zolt::FuncEntry entries[] = {{kMain + 0x10, host_fn}, {kMain + mod->size, host_fn}, {kMain + 0x20, nullptr}};
  EXPECT_EQ(zolt::module_register_functions(mod, entries, 3), 1u);
  EXPECT_EQ(zolt::fn_lookup(kMain + 0x10), host_fn);
  EXPECT_EQ(zolt::fn_lookup(kMain + mod->size), nullptr);
}

// ---- Malformed images ----------------------------------------------------

// The file offset of a dynamic entry's value, found by its tag.
size_t dynamic_value(const Bytes& elf, const fe::Layout& L, uint64_t tag) {
  // Dynamic addresses are offsets into the image, so image_file_offset turns them into file
  // offsets. The null tag ends the section, and the search stops there if the tag is absent,
  // returning the position of the null entry's value.
  for (uint64_t off = L.image_file_offset + L.dynamic_vaddr;; off += 16)
    if (fixtures::get_u64(elf, off) == tag || fixtures::get_u64(elf, off) == 0) return off + 8;
}

struct Broken {
  // Also serves as the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Changes a valid image in place. The layout is that of the image before the edit.
  std::function<void(Bytes&, const fe::Layout&)> edit;
  // The exact text expected, which also proves that the image was refused for this reason and not
  // by some other check.
  const char* error;
};

// GoogleTest finds this by argument lookup and prints the case's name with it. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Broken& c, std::ostream* os) { *os << c.name; }

using fixtures::put_u16;
using fixtures::put_u32;
using fixtures::put_u64;

// Program headers 0 to 2 are the three PT_LOAD entries and 3 is PT_DYNAMIC. Within a header, +8 is
// the file offset, +16 the address and +40 the memory size; 32 in the file header is the program
// header table's offset. The wrap cases need a check that cannot overflow: 0xFFFFFFFFFFFFFFEF +
// 0x158 wraps to 0x147, which a plain sum would take for a place inside the file.
const Broken kBroken[] = {
    {"too_short", [](Bytes& b, const fe::Layout&) { b.resize(63); }, "not an ELF image (63 bytes)"},
    {"magic", [](Bytes& b, const fe::Layout&) { b[1] = 'X'; }, "not a little-endian ELF64 image"},
    {"class_32", [](Bytes& b, const fe::Layout&) { b[4] = 1; }, "not a little-endian ELF64 image"},
    {"big_endian", [](Bytes& b, const fe::Layout&) { b[5] = 2; }, "not a little-endian ELF64 image"},
    {"machine", [](Bytes& b, const fe::Layout&) { put_u16(b, fe::kOffMachine, 62); }, "ELF machine 62 is not AArch64"},
    {"type", [](Bytes& b, const fe::Layout&) { put_u16(b, fe::kOffType, 1); }, "ELF type 1 is neither ET_DYN nor ET_EXEC"},
    {"phentsize", [](Bytes& b, const fe::Layout&) { put_u16(b, fe::kOffPhentsize, 32); },
     "bad program header table (entsize 32, count 4)"},
    {"no_phdrs", [](Bytes& b, const fe::Layout&) { put_u16(b, fe::kOffPhnum, 0); },
     "bad program header table (entsize 56, count 0)"},
    {"too_many_phdrs", [](Bytes& b, const fe::Layout&) { put_u16(b, fe::kOffPhnum, 257); },
     "bad program header table (entsize 56, count 257)"},
    {"phdrs_past_file", [](Bytes& b, const fe::Layout&) { put_u64(b, 32, b.size() - 100); },
     "program header table is outside the file"},
    {"phoff_wraps", [](Bytes& b, const fe::Layout&) { put_u64(b, 32, ~0ull - 8); },
     "program header table is outside the file"},
    {"memsz_below_filesz", [](Bytes& b, const fe::Layout&) { put_u64(b, fe::phdr_offset(0) + 40, 0x10); },
     "PT_LOAD with memsz < filesz"},
    {"load_data_past_file", [](Bytes& b, const fe::Layout&) { put_u64(b, fe::phdr_offset(1) + 8, b.size() - 0x10); },
     "PT_LOAD data (offset 0x22850, size 0x158) is outside the file"},
    {"load_offset_wraps", [](Bytes& b, const fe::Layout&) { put_u64(b, fe::phdr_offset(1) + 8, ~0ull - 0x10); },
     "PT_LOAD data (offset 0xffffffffffffffef, size 0x158) is outside the file"},
    {"vaddr_absurd", [](Bytes& b, const fe::Layout&) { put_u64(b, fe::phdr_offset(1) + 16, 0x10000000001ull); },
     "PT_LOAD address range is absurd"},
    {"end_wraps", [](Bytes& b, const fe::Layout&) { put_u64(b, fe::phdr_offset(2) + 40, ~0ull - 0x10000); },
     "PT_LOAD address range is absurd"},
    {"no_load",
     [](Bytes& b, const fe::Layout&) {
       // Turns the three load headers into another type but leaves PT_DYNAMIC, so the header table
       // itself stays valid and the missing segments are what gets noticed.
       for (int i = 0; i < 3; ++i) put_u32(b, fe::phdr_offset(i), 6);
     },
     "no PT_LOAD segments"},
    {"dynamic_outside", [](Bytes& b, const fe::Layout&) { put_u64(b, fe::phdr_offset(3) + 16, 0x900000); },
     "PT_DYNAMIC is outside the image"},
    {"syment", [](Bytes& b, const fe::Layout& L) { put_u64(b, dynamic_value(b, L, 11), 16); }, "DT_SYMENT 16 is not 24"},
    {"symtab_outside", [](Bytes& b, const fe::Layout& L) { put_u64(b, dynamic_value(b, L, 6), 0x900000); },
     "dynamic symbol table (2 entries at 0x900000) is outside the image"},
    {"symbol_count_huge",
     [](Bytes& b, const fe::Layout& L) {
       // The second word of the hash table is its chain count, which equals the number of symbols.
       // 0x2000000 is the 33554432 in the message, and at 24 bytes each that is 768 MiB.
       const uint64_t hash = fixtures::get_u64(b, dynamic_value(b, L, 4));
       put_u32(b, L.image_file_offset + hash + 4, 0x2000000);
     },
     "dynamic symbol table (33554432 entries at 0x10110) is outside the image"},
    {"strtab_outside", [](Bytes& b, const fe::Layout& L) { put_u64(b, dynamic_value(b, L, 5), 0x900000); },
     "dynamic string table is outside the image"},
    {"strsz_huge", [](Bytes& b, const fe::Layout& L) { put_u64(b, dynamic_value(b, L, 10), ~0ull); },
     "dynamic string table is outside the image"},
};

// Needs no state of its own. It only carries the parameter type, so that each entry of kBroken
// runs as a separate test.
class LoaderBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(LoaderBroken, IsRefusedAndLeavesNoTrace) {
  const Broken& c = GetParam();
  fe::Layout layout;
  Bytes elf = fe::write(three_segments(), &layout);
  c.edit(elf, layout);
  std::string error;
  // The base and limit are ones that suit the unedited image, so the edit alone can cause the
  // refusal.
  EXPECT_EQ(zolt::module_load_memory(elf.data(), elf.size(), {"main", kMain, 0x40000000}, &error), nullptr);
  EXPECT_EQ(error, c.error);
  EXPECT_TRUE(zolt::modules().empty());
  // The range is free again.
  EXPECT_NE(load(three_segments(), "main", kMain), nullptr);
}

// The last argument names each instance after its case instead of its index, so a single one can
// be chosen by name. The names must be unique.
INSTANTIATE_TEST_SUITE_P(Images, LoaderBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoaderSymbols, NamesPastTheStringTableAreEmpty) {
  fe::Layout layout;
  Bytes elf = fe::write(three_segments(), &layout);
  // Symbol 1's name offset, in the dynamic symbol table.
  put_u32(elf, layout.image_file_offset + layout.dynsym_vaddr + 24, 0xFFFFFF);
  std::string error;
  zolt::Module* m = zolt::module_load_memory(elf.data(), elf.size(), {"main", kMain, 0x40000000}, &error);
  // A bad name is not a reason to refuse the image, unlike a table that lies outside it. The
  // symbol stays in the list, without a name.
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->symbols.at(1).name, "");
  // Symbol 1 now has an empty name and a valid address, yet a search for the empty string must not
  // return it.
  EXPECT_EQ(m->find_symbol(""), 0u);
}

}  // namespace
