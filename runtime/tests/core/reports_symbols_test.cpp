/*
 * Checks how a host address is turned into an image name, an offset and a symbol. The tests look
 * up functions defined here, one from the C library and an address in no image, and compare the
 * lookup's fields with the one-line description. Expected values come from the dynamic loader and
 * /proc at run time, because load addresses and the executable's name vary.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/symbols.h"

namespace reports_probe {
// External linkage lets the name reach the dynamic symbol table, and noinline keeps a real body to
// point into.
__attribute__((noinline)) int described_function(int v) { return v * 3 + 1; }
}  // namespace reports_probe

extern "C" __attribute__((noinline, used)) int _Zreports_not_a_mangled_name(int v) { return v + 7; }

namespace {

uint64_t addr_of(const void* fn) { return reinterpret_cast<uint64_t>(fn); }

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string exe_name() {
  char path[4096] = {0};
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // an empty name.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string p(path, n > 0 ? static_cast<size_t>(n) : 0);
  // Without a slash, npos + 1 wraps to 0 and the whole string is kept.
  return p.substr(p.rfind('/') + 1);
}

TEST(HostSymbols, AddressInsideExportedFunctionNamesImageOffsetAndDemangledSymbol) {
  const uint64_t fn = addr_of(reinterpret_cast<const void*>(&reports_probe::described_function));
  const zolt::SymbolInfo info = zolt::symbols_lookup(fn + 4);
  Dl_info dl{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(fn), &dl), 0);
  EXPECT_EQ(info.module, exe_name());
  EXPECT_EQ(info.module_offset, fn + 4 - reinterpret_cast<uint64_t>(dl.dli_fbase));
  EXPECT_EQ(info.symbol, "reports_probe::described_function(int)");
  EXPECT_EQ(info.symbol_offset, 4u);
  EXPECT_EQ(zolt::symbols_describe(fn + 4),
            exe_name() + "+" + hex(info.module_offset) + " (reports_probe::described_function(int)+0x4)");
}

TEST(HostSymbols, SharedLibraryFunctionIsNamedByItsLibraryFile) {
  const uint64_t fn = addr_of(dlsym(RTLD_DEFAULT, "getpid"));
  ASSERT_NE(fn, 0u);
  const zolt::SymbolInfo info = zolt::symbols_lookup(fn);
  EXPECT_EQ(info.module.rfind("libc.so", 0), 0u) << info.module;
  EXPECT_EQ(info.symbol_offset, 0u);
  // A substring match, since a library may give one address several names.
  EXPECT_NE(info.symbol.find("getpid"), std::string::npos) << info.symbol;
  EXPECT_NE(zolt::symbols_describe(fn).find(" (" + info.symbol + "+0x0)"), std::string::npos);
}

TEST(HostSymbols, NameThatDoesNotDemangleIsShownAsStored) {
  const uint64_t fn = addr_of(reinterpret_cast<const void*>(&_Zreports_not_a_mangled_name));
  EXPECT_EQ(zolt::symbols_lookup(fn).symbol, "_Zreports_not_a_mangled_name");
}

TEST(HostSymbols, AddressInNoImageIsPlainHex) {
  const uint64_t guest = 0x7100001234ull;
  const zolt::SymbolInfo info = zolt::symbols_lookup(guest);
  EXPECT_EQ(info.module, "?");
  EXPECT_TRUE(info.symbol.empty());
  EXPECT_EQ(zolt::symbols_describe(guest), "0x7100001234");
}

TEST(HostSymbols, NoLinkerMapOnThisHost) {
  EXPECT_TRUE(zolt::symbols_map_path().empty());
  EXPECT_EQ(zolt::symbols_load_map(nullptr), 0u);
}

}  // namespace
