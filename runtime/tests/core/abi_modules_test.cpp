/*
 * Checks how lifted modules are registered and how their imports are resolved. Descriptors come
 * from a builder or from an edited copy of a sound one, and registration either accepts them or
 * returns a status and message without recording anything. An accepted module makes its functions
 * available by address and its symbols available by import id. Import results are cached, so the
 * import tests watch when an answer is kept and when it is looked up again. A fixture supplies
 * fake loader callbacks that answer from file-level globals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/gauge.h"
#include "core/modules.h"
#include "core/replace.h"
#include "guest/kit.h"

namespace zolt {
namespace {

using test::make_ctx;
using test::ModuleBuilder;

constexpr uint64_t kBase = 0x7100000000ull;

// The two bodies differ so that f and g stay distinct functions, which the lookup checks rely on
// when they compare pointers.
void f(Ctx* ctx) { ctx->x[0] = 1; }
void g(Ctx* ctx) { ctx->x[0] = 2; }

// A sound descriptor every malformed case starts from.
ModuleBuilder good_module() {
  ModuleBuilder b("main", 1, kBase, 0x10000);
  // Functions are given as offsets from the base, whereas the pads and FDEs below take full
  // addresses. The module covers kBase up to but not including kBase + 0x10000, and both functions
  // lie inside it.
  b.function(0x1000, f).function(0x1004, g).import("strlen");
  b.resume_pad(kBase + 0x1000).resume_pad(kBase + 0x1008);
  b.fde(kBase + 0x1000).fde(kBase + 0x1004);
  return b;
}

struct Malformed {
  const char* what;
  // A factory rather than a descriptor, so that nothing is built until the test for that case
  // runs.
  std::function<const NxModule*()> make;
  uint32_t abi;
  RegStatus status;
  const char* message;
};

// Shallow copy of a built descriptor, changed by `edit`; its tables stay
// valid. Kept for the process, as registered descriptors are.
const NxModule* edited(const std::function<void(NxModule&)>& edit) {
  static auto* kept = new std::vector<std::unique_ptr<NxModule>>;
  // Each copy sits behind a unique_ptr, so its address stays the same when the vector grows. The
  // vector itself is never deleted, which keeps the descriptors alive through process exit.
  NxModule* d = kept->emplace_back(std::make_unique<NxModule>(*good_module().build())).get();
  edit(*d);
  return d;
}

UnwindTables* unwind_of(std::initializer_list<uint64_t> addresses) {
  // The empty braces zero the remaining fields, so an entry differs from its neighbours only in
  // the address being tested.
  auto* fdes = new UnwindFde[addresses.size()]{};
  size_t i = 0;
  for (uint64_t a : addresses) fdes[i++].address = a;
  return new UnwindTables{fdes, static_cast<int32_t>(addresses.size())};
}

// Kept for the process, as the descriptors that point into them are.
const FnEntry* table_of(std::initializer_list<FnEntry> entries) {
  static auto* kept = new std::vector<std::vector<FnEntry>>;
  // When the outer vector grows it moves the inner ones, and a moved vector keeps its buffer.
  // Pointers returned earlier therefore stay valid.
  return kept->emplace_back(entries).data();
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Malformed. It makes a failure show the case name instead of raw bytes.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.what; }

class AbiModulesRefused : public ::testing::TestWithParam<Malformed> {};

TEST_P(AbiModulesRefused, LeavesNoTrace) {
  test::LogCapture log;
  const Malformed& c = GetParam();
  const RegResult r = nxmodule_register(nullptr, c.make(), c.abi);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.message, c.message);
  // Some bad tables begin with a valid entry, such as f at kBase + 0x1000 followed by a null
  // pointer. Zero functions here and in fn_count() show that such an entry was not added before
  // the refusal.
  EXPECT_EQ(r.functions, 0u);
  EXPECT_TRUE(nxmodules().empty());
  EXPECT_EQ(fn_count(), 0u);
  EXPECT_EQ(log.count(std::string("refused: ") + c.message), 1u);
}

// Apart from the null descriptor, cases start from the sound module and usually break one rule, so
// the message identifies the check. Two cases also fix the order of checks: version 2 with a null
// name must report the version, and a text_end below the base must be reported before the
// functions that then lie outside the range.
const Malformed kMalformed[] = {
    {"null_descriptor", [] { return static_cast<const NxModule*>(nullptr); }, 3, RegStatus::invalid,
     "null descriptor"},
    {"abi_before_other_checks", [] { return edited([](NxModule& d) { d.name = nullptr; }); }, 2,
     RegStatus::abi_mismatch, "lifted against ABI version 2, this runtime implements version 3 (re-lift the module)"},
    {"null_name", [] { return edited([](NxModule& d) { d.name = nullptr; }); }, 3, RegStatus::invalid, "null name"},
    {"negative_functions", [] { return edited([](NxModule& d) { d.function_count = -1; }); }, 3, RegStatus::invalid,
     "negative table length"},
    {"negative_dynsyms", [] { return edited([](NxModule& d) { d.dynsym_count = -2; }); }, 3, RegStatus::invalid,
     "negative table length"},
    {"negative_resume_pads", [] { return edited([](NxModule& d) { d.resume_pad_count = -1; }); }, 3,
     RegStatus::invalid, "negative table length"},
    {"negative_unwind", [] { return edited([](NxModule& d) { d.unwind = new UnwindTables{nullptr, -1}; }); }, 3,
     RegStatus::invalid, "negative table length"},
    {"null_functions", [] { return edited([](NxModule& d) { d.functions = nullptr; }); }, 3, RegStatus::invalid,
     "null table with a non-zero length"},
    {"null_dynsyms", [] { return edited([](NxModule& d) { d.dynsyms = nullptr; }); }, 3, RegStatus::invalid,
     "null table with a non-zero length"},
    {"null_resume_pads", [] { return edited([](NxModule& d) { d.resume_pads = nullptr; }); }, 3, RegStatus::invalid,
     "null table with a non-zero length"},
    {"null_fdes", [] { return edited([](NxModule& d) { d.unwind = new UnwindTables{nullptr, 2}; }); }, 3,
     RegStatus::invalid, "null table with a non-zero length"},
    {"text_end_below_base", [] { return edited([](NxModule& d) { d.text_end = d.base - 4; }); }, 3,
     RegStatus::invalid, "text_end below base"},
    {"index_4096", [] { return edited([](NxModule& d) { d.index = 4096; }); }, 3, RegStatus::invalid,
     "module index does not fit an import id (12 bits)"},
    {"null_function_pointer",
     [] { return edited([](NxModule& d) { d.functions = table_of({{kBase + 0x1000, f}, {kBase + 0x1004, nullptr}}); }); },
     3, RegStatus::invalid, "null function pointer in the function table"},
    {"function_at_text_end",
     [] { return edited([](NxModule& d) { d.functions = table_of({{kBase + 0x1000, f}, {kBase + 0x10000, g}}); }); },
     3, RegStatus::invalid, "function address outside [base, text_end)"},
    {"function_below_base",
     [] { return edited([](NxModule& d) { d.functions = table_of({{kBase - 4, f}, {kBase + 4, g}}); }); }, 3,
     RegStatus::invalid, "function address outside [base, text_end)"},
    {"equal_function_addresses",
     [] { return edited([](NxModule& d) { d.functions = table_of({{kBase + 0x1000, f}, {kBase + 0x1000, g}}); }); },
     3, RegStatus::invalid, "function table not strictly sorted by address"},
    {"descending_resume_pads",
     [] {
       // Only a falling order is refused. Equal neighbours pass, as the sound descriptor test
       // shows.
       return edited([](NxModule& d) { d.resume_pads = new ResumePad[2]{{kBase + 8, 0}, {kBase + 4, 0}}; });
     },
     3, RegStatus::invalid, "resume table not sorted by pad"},
    {"descending_fdes",
     [] { return edited([](NxModule& d) { d.unwind = unwind_of({kBase + 8, kBase + 4}); }); }, 3,
     RegStatus::invalid, "FDE table not sorted"},
};

// The case name becomes part of the test name, so each one must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Descriptors, AbiModulesRefused, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(AbiModules, SoundDescriptorRegistersItsFunctions) {
  test::LogCapture log;
  ModuleBuilder b = good_module();
  b.resume_pad(kBase + 0x1008);  // equal neighbours are allowed
  const NxModule* d = b.build();
  const RegResult r = nxmodule_register(nullptr, d, 3);
  ASSERT_EQ(r.status, RegStatus::ok) << r.message;
  EXPECT_TRUE(r.message.empty());
  EXPECT_EQ(r.functions, 2u);
  EXPECT_EQ(fn_lookup(kBase + 0x1004), g);
  ASSERT_EQ(nxmodules().size(), 1u);
  EXPECT_EQ(nxmodules()[0], d);
  // The extra pad brings the total to three although two of them share an address, so equal pads
  // are counted separately.
  EXPECT_EQ(log.count("registered lifted module main (index 1): 2 of 2 functions, 1 dynamic symbols, 3 resume pads, "
                      "unwind tables yes"),
            1u);
}

TEST(AbiModules, HighestIndexAndEmptyTablesAreAccepted) {
  // 4095 is the largest index that fits in 12 bits, one below the refused 4096. Size 0 makes
  // text_end equal to base, which is allowed.
  ModuleBuilder b("tiny", 4095, kBase, 0);
  std::string message;
  EXPECT_TRUE(test::register_module(b.build(), &message)) << message;
  // No symbols at all: symbol 0 of this module is not an import.
  EXPECT_EQ(import_resolve(import_id(4095, 0)), 0u);
  // EXPECT_STREQ tells a null pointer from an empty string, so this requires a real empty string.
  EXPECT_STREQ(import_name(import_id(4095, 0)), "");
}

TEST(AbiModules, SecondModuleIsCheckedAgainstTheFirst) {
  ASSERT_TRUE(test::register_module(ModuleBuilder("main", 1, kBase, 0x10000).build()));
  struct Case {
    const char* what;
    uint32_t index;
    uint64_t base;
    uint64_t size;
    RegStatus status;
    const char* message;
  };
  // The first overlap shares only the last byte of main, at kBase + 0xFFFF. The second encloses
  // main completely, so neither of its ends falls inside main and a check of the end points alone
  // would miss it. The touching range is accepted because the end is exclusive. It must stay last:
  // once registered it holds index 2, which the overlap cases also use.
  const Case cases[] = {
      {"same index", 1, 0x7500000000ull, 0x1000, RegStatus::duplicate_index,
       "module index 1 is already registered (main)"},
      {"overlapping range", 2, kBase + 0xFFFF, 0x10, RegStatus::overlap,
       "code range 0x710000ffff..0x710001000f overlaps module main"},
      {"range around it", 2, kBase - 0x10, 0x20000, RegStatus::overlap,
       "code range 0x70fffffff0..0x710001fff0 overlaps module main"},
      {"touching range", 2, kBase + 0x10000, 0x1000, RegStatus::ok, ""},
  };
  for (const Case& c : cases) {
    const RegResult r = nxmodule_register(nullptr, ModuleBuilder("other", c.index, c.base, c.size).build(), 3);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
}

TEST(AbiModules, SixtyFifthModuleIsRefused) {
  for (uint32_t i = 0; i < kMaxNxModules; i++)
    ASSERT_TRUE(test::register_module(ModuleBuilder("m", i, kBase + 0x10000ull * i, 0x1000).build())) << i;
  // Index 100 and this distant base clash with none of the modules above, so the limit is the only
  // thing left to refuse it.
  const RegResult r = nxmodule_register(nullptr, ModuleBuilder("m", 100, 0x7600000000ull, 0x1000).build(), 3);
  EXPECT_EQ(r.status, RegStatus::invalid);
  EXPECT_EQ(r.message, "more than 64 modules");
}

// Stand-ins for what the loader answers.
std::set<std::string> g_overridden;
// image_symbol returns this address whatever name it is asked for.
uint64_t g_image_symbol = 0;
bool overridden(const char* name) { return g_overridden.count(name) != 0; }
uint64_t image_symbol(const char*) { return g_image_symbol; }

class AbiImports : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::LoaderHooks hooks;
    hooks.symbol_overridden = overridden;
    hooks.find_symbol = image_symbol;
    detail::set_loader_hooks(hooks);
  }
  // Puts back empty callbacks, so tests outside this fixture do not run with these fakes.
  void TearDown() override { detail::set_loader_hooks({}); }
};

TEST_F(AbiImports, ExportOfAnotherModuleWinsUntilTheNameIsOverridden) {
  ModuleBuilder sdk("sdk", 2, 0x7500000000ull, 0x10000);
  sdk.function(0x40, f).export_symbol("shared", 0x7500000040ull);
  ModuleBuilder main("main", 1, kBase, 0x10000);
  // If a module could import from itself, the first resolution would give kBase + 0x80 instead of
  // the address in sdk.
  main.export_symbol("shared", kBase + 0x80);  // a module's own export is not its import
  const uint32_t id = main.import("shared");
  ASSERT_TRUE(test::register_module(main.build()));
  ASSERT_TRUE(test::register_module(sdk.build()));

  EXPECT_EQ(import_resolve(id), 0x7500000040ull);
  EXPECT_EQ(hle_count(), 0u);
  EXPECT_STREQ(import_name(id), "shared");

  g_overridden.insert("shared");
  EXPECT_EQ(import_resolve(id), 0x7500000040ull);  // still cached
  // An override takes effect only after this call, because the earlier answer is cached. The next
  // resolution then gives the address of a replacement thunk, even though sdk still exports the
  // name.
  import_cache_invalidate();
  const uint64_t thunk = import_resolve(id);
  EXPECT_TRUE(hle_is_thunk(thunk));
  EXPECT_STREQ(hle_name_at(thunk), "shared");
}

TEST_F(AbiImports, LoadedImageSymbolCountsOnlyWhenItIsLifted) {
  ModuleBuilder main("main", 1, kBase, 0x10000);
  const uint32_t id = main.import("in_image");
  ASSERT_TRUE(test::register_module(main.build()));

  // The loader knows this address but no lifted function is registered there, so the import falls
  // back to a thunk.
  g_image_symbol = 0x7700000100ull;  // not lifted
  EXPECT_TRUE(hle_is_thunk(import_resolve(id)));

  fn_register(0x7700000100ull, g);
  // Drops the thunk from the first resolution, so that the newly registered function can be found.
  import_cache_invalidate();
  EXPECT_EQ(import_resolve(id), 0x7700000100ull);
}

TEST_F(AbiImports, UnprovidedSymbolBecomesALoggingStub) {
  test::LogCapture log;
  ModuleBuilder main("main", 1, kBase, 0x10000);
  const uint32_t id = main.import("nowhere");
  ASSERT_TRUE(test::register_module(main.build()));
  Ctx ctx = make_ctx();
  // Passing 5 and expecting 0 shows that the stub writes x0 rather than leaving the argument there
  // as the result.
  EXPECT_EQ(test::call_import(ctx, id, {5}), 0u);
  EXPECT_EQ(hle_list().at(0).name, "nowhere");
  EXPECT_EQ(log.count("UNIMPLEMENTED import nowhere called (call #1,"), 1u);
}

TEST_F(AbiImports, RegistrationForgetsEarlierResolutions) {
  ModuleBuilder main("main", 1, kBase, 0x10000);
  const uint32_t id = main.import("late");
  ASSERT_TRUE(test::register_module(main.build()));
  // Resolving before sdk exists leaves a thunk as the earlier answer. Registering sdk has to
  // discard it, as the test never invalidates the cache itself.
  EXPECT_TRUE(hle_is_thunk(import_resolve(id)));

  ModuleBuilder sdk("sdk", 2, 0x7500000000ull, 0x10000);
  sdk.function(0x10, f).export_symbol("late", 0x7500000010ull);
  ASSERT_TRUE(test::register_module(sdk.build()));
  EXPECT_EQ(import_resolve(id), 0x7500000010ull);
}

TEST_F(AbiImports, NamesOfIdsOutsideTheTablesAreEmpty) {
  ModuleBuilder main("main", 1, kBase, 0x10000);
  main.import("one");
  const NxModule* built = main.build();
  // build() returns a const descriptor, so the test edits a copy. The longer table keeps symbol 0
  // and adds a symbol with a null name, which makes 2 the first id past the end.
  auto* d = new NxModule(*built);
  auto* syms = new DynSym[2]{built->dynsyms[0], DynSym{nullptr, 0, 0, 0}};
  d->dynsyms = syms;
  d->dynsym_count = 2;
  ASSERT_TRUE(test::register_module(d));
  EXPECT_STREQ(import_name(import_id(1, 0)), "one");
  EXPECT_STREQ(import_name(import_id(1, 1)), "");  // null name
  EXPECT_EQ(import_resolve(import_id(1, 1)), 0u);
  EXPECT_STREQ(import_name(import_id(1, 2)), "");  // past the table
  EXPECT_STREQ(import_name(import_id(9, 0)), "");  // module never registered
}

TEST(AbiModules, ImportCallsAreCountedInBatchesPerThread) {
  hle_register("counted", f);
  hle_mark_leaf("counted");
  ModuleBuilder main("main", 1, kBase, 0x10000);
  const uint32_t id = main.import("counted");
  ASSERT_TRUE(test::register_module(main.build()));
  Ctx ctx = make_ctx();
  // Calls are tallied per thread and added to the total in batches of 4096. After 4095 calls the
  // total is still 0, and one more on the same thread brings it to 4096 at once.
  for (int i = 0; i < 4095; i++) test::call_import(ctx, id);
  EXPECT_EQ(import_calls(), 0u);
  test::call_import(ctx, id);
  EXPECT_EQ(import_calls(), 4096u);

  // Starting at -1 separates a gauge that is absent from one that reads zero.
  int64_t gauge_calls = -1, gauge_modules = -1;
  for (const auto& [name, value] : gauge_read_all()) {
    if (name == "core.import_calls") gauge_calls = value;
    if (name == "core.nx_modules") gauge_modules = value;
  }
  EXPECT_EQ(gauge_calls, 4096);
  EXPECT_EQ(gauge_modules, 1);
}

}  // namespace
}  // namespace zolt
