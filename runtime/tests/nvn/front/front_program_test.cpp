// Programs over a fake shader cache that counts its look-ups: the stages
// set, the missing ones retried at bind, the warnings, and what a recorded
// bind keeps when the game sets the shaders again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "front_game_calls.h"
#include "guest/kit.h"
#include "nvn/front/command_buffer.h"
#include "nvn/front/api_program.h"
#include "nvn/front/objects.h"
#include "nvn/front/pipeline_seam.h"
#include "nvn/gpu/program.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/record.h"

namespace zolt::nvn::front {
namespace {

using gpu::Program;
using shader_cache::ShaderInfo;
using shader_cache::ShaderStage;
using test_calls::Block;
using test_calls::Game;

// One guest shader: its code and a control section naming the code size.
struct GuestShader {
  // The 64 code bytes give the shader its key, and their address is the one the game passes, so
  // content and place both matter.
  alignas(16) uint8_t code[64] = {};
  alignas(16) uint8_t control[256] = {};
  // The fake cache hands out the address of this field and the tests compare stage pointers with
  // it, so a GuestShader must stay where it is as long as a cache entry or a program refers to it.
  ShaderInfo info;
  explicit GuestShader(uint8_t seed, ShaderStage stage = shader_cache::ShaderStage::vertex) {
    // 31 is odd, so each of the 256 seeds gives a different first byte (seed 1 gives 31, seed 2
    // gives 62) and no two seeds make the same code.
    for (size_t i = 0; i < sizeof code; ++i) code[i] = static_cast<uint8_t>(seed * 31 + i);
    const uint32_t magic = shader_cache::kControlMagic, layout = shader_cache::kControlLayout201, size = sizeof code;
    // The rest of the section stays zero. The code size at byte 68 is 64, the length key() hashes,
    // so a key the front end derives from the two addresses can be compared with key() in the log
    // and in missing_keys.
    std::memcpy(control, &magic, 4);
    std::memcpy(control + 4, &layout, 4);
    std::memcpy(control + 68, &size, 4);
    // The code has to be filled before this line, because key() hashes it as it stands.
    info.key = key();
    info.stage = stage;
  }
  std::string key() const { return shader_cache::shader_hash(code, sizeof code); }
  uint64_t code_address() const { return reinterpret_cast<uint64_t>(code); }
  uint64_t control_address() const { return reinterpret_cast<uint64_t>(control); }
};

// The fake cache: shaders it knows, look-ups it answered, its generation.
struct FakeCache {
  // Entries are found by the pair of addresses, not by content: the same code at another address
  // would be a miss. The map does not own the ShaderInfo objects it points to.
  std::map<std::pair<const void*, const void*>, const ShaderInfo*> known;
  std::atomic<int> finds{0};
  // add() does not move this number. A test that wants a bind to look for its pending stages again
  // has to raise it itself after adding a shader.
  std::atomic<uint64_t> generation{1};
  void add(const GuestShader& s) { known[{s.code, s.control}] = &s.info; }
} g_cache;

// The count goes up before the search, so misses are counted as well as hits. Null is the answer
// for a shader the cache does not know.
const ShaderInfo* fake_find(const void* code, const void* control) {
  ++g_cache.finds;
  const auto it = g_cache.known.find({code, control});
  return it == g_cache.known.end() ? nullptr : it->second;
}
uint64_t fake_generation() { return g_cache.generation.load(std::memory_order_acquire); }
constexpr front::ShaderSource kFake{fake_find, fake_generation};

// The fixture does not reset the prewarm count, so the tests read it first and check the
// difference.
std::atomic<int> g_prewarms{0}, g_bounds{0};
void count_prewarm(const ShaderInfo* const*) { ++g_prewarms; }
void count_bound(const ShaderInfo* const*) { ++g_bounds; }

// Each test gets one initialised program with the fake cache, the two observers and a present back
// end in place. The hooks are global state, so the destructor finalizes the program first and then
// passes null or -1 to each of them.
struct NvnPrograms : ::testing::Test {
  Game g;
  // The game's side of the program: 64 bytes of its own storage. The host object is separate and
  // is reached through host().
  Block<64> program;
  NvnPrograms() {
    // Entries left by an earlier test point to GuestShader objects from its stack, which are gone
    // by now, so they must be dropped before any look-up.
    g_cache.known.clear();
    g_cache.finds = 0;
    front::detail::set_shader_source_for_test(&kFake);
    front::detail::set_program_observers(count_prewarm, count_bound);
    front::detail::set_accept_unlinked_for_test(1);
    front::detail::set_backend_for_test(1);
    EXPECT_EQ(g("nvnProgramInitialize", {program.p(), nullptr}), 1u);
  }
  ~NvnPrograms() override {
    g("nvnProgramFinalize", {program.p()});
    front::detail::set_shader_source_for_test(nullptr);
    front::detail::set_program_observers(nullptr, nullptr);
    front::detail::set_accept_unlinked_for_test(-1);
    front::detail::set_backend_for_test(-1);
  }
  // Setting shaders puts a fresh Program behind the same guest object, so a pointer from here goes
  // stale at the next successful set. Ask again afterwards, or retain the old one first.
  Program* host() { return gpu::live<Program>(program.p()); }
  // The list is flat, a code address followed by a control address for each stage, so four words
  // make a count of 2. An odd last word would not be counted.
  uint64_t set(std::vector<uint64_t> pairs) {
    return g("nvnProgramSetShaders", {program.p(), static_cast<int32_t>(pairs.size() / 2), pairs.data()});
  }
  // The command buffer is null, yet the bind still retries the program's pending stages, and that
  // is all the tests need from it.
  void bind() { g("nvnCommandBufferBindProgram", {nullptr, program.p(), 0x1f}); }
};

// The cases run in order on one program, so each one also shows that nothing of the case before it
// stays behind in the stages, the pending list or the flags.
TEST_F(NvnPrograms, SetShadersLinksWhatTheCacheHasAndAnswersByTheSetting) {
  test::LogCapture log;
  GuestShader vertex(1), fragment(2, shader_cache::ShaderStage::fragment), missing(3, shader_cache::ShaderStage::fragment),
      unknown(4, shader_cache::ShaderStage::unknown);
  g_cache.add(vertex);
  g_cache.add(fragment);
  g_cache.add(unknown);
  const uint64_t v = vertex.code_address(), vc = vertex.control_address();
  const struct {
    const char* what;
    int32_t count;
    std::vector<uint64_t> pairs;  // empty: a null array
    // With 1 the game hears success although a translation is missing; with 0 it hears failure,
    // but the pending stage is kept just the same. The setting does not rescue bad arguments: a
    // stage without a control address answers 0 even with 1 here.
    int accept;
    uint64_t result;
    bool linked;
    size_t pending;
    // A stage without both addresses costs no look-up. The unknown stage is found with one
    // look-up, but it neither links the program nor becomes pending, since a later retry would
    // find the same thing.
    int finds;
  } cases[] = {
      {"no stages", 0, {}, 1, 1, true, 0, 0},
      {"a count without an array", 2, {}, 1, 0, false, 0, 0},
      {"both found", 2, {v, vc, fragment.code_address(), fragment.control_address()}, 0, 1, true, 0, 2},
      {"one missing, accepted", 2, {v, vc, missing.code_address(), missing.control_address()}, 1, 1, false, 1, 2},
      {"one missing, refused", 2, {v, vc, missing.code_address(), missing.control_address()}, 0, 0, false, 1, 2},
      {"no control address", 1, {v, 0}, 1, 0, false, 0, 0},
      {"a stage the back end does not run", 1, {unknown.code_address(), unknown.control_address()}, 1, 1, false, 0, 1},
  };
  for (const auto& c : cases) {
    // The setting has to change before the call, which reads it to choose its answer.
    front::detail::set_accept_unlinked_for_test(c.accept);
    g_cache.finds = 0;
    const int prewarms = g_prewarms;
    const uint64_t result =
        g("nvnProgramSetShaders", {program.p(), c.count, c.pairs.empty() ? nullptr : c.pairs.data()});
    Program* p = host();
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(p->linked.load() != 0, c.linked) << c.what;
    EXPECT_EQ(p->pending.size(), c.pending) << c.what;
    EXPECT_EQ(p->has_pending.load() != 0, c.pending != 0) << c.what;
    EXPECT_EQ(g_cache.finds.load(), c.finds) << c.what;
    // The cases with no stages and with both found raise the count by one. The others leave it
    // alone.
    EXPECT_EQ(g_prewarms.load(), prewarms + (c.linked ? 1 : 0)) << c.what << ": complete programs prewarm";
    // Only the two cases with a missing fragment shader get here. The vertex stage that was found
    // stays in slot 0 while slot 1 waits as null.
    if (c.pending) {
      EXPECT_EQ(p->stages[0].load(), &vertex.info) << c.what;
      EXPECT_EQ(p->stages[1].load(), nullptr) << c.what;
      EXPECT_STREQ(p->missing_keys, missing.key().c_str()) << c.what;
    }
  }
  // Two cases miss this same key, yet only the first writes the line.
  EXPECT_EQ(log.count("no translated shader for block " + missing.key() + "; program not linked"), 1u)
      << "each missing key warns once per process";
  EXPECT_EQ(log.count("a stage has no code or control address"), 1u);
  EXPECT_EQ(log.count("block " + unknown.key() + " is a stage the back end does not run"), 1u);
  // There are seven cases and the version ends at 7, so the calls that answered 0 moved it too.
  EXPECT_EQ(host()->version, static_cast<uint32_t>(std::size(cases)));
}

TEST_F(NvnPrograms, ABindRetriesMissingStagesOnlyAfterTheCacheMoved) {
  test::LogCapture log;
  GuestShader vertex(5), late(6, shader_cache::ShaderStage::fragment);
  g_cache.add(vertex);
  EXPECT_EQ(set({vertex.code_address(), vertex.control_address(), late.code_address(), late.control_address()}), 1u);
  Program* p = host();
  // The set has already looked both stages up, so the count starts again to show the binds alone.
  g_cache.finds = 0;
  bind();
  EXPECT_EQ(g_cache.finds.load(), 0) << "nothing moved: no look-up";
  EXPECT_EQ(g_bounds.load(), 0) << "an unlinked program is not told";
  const int prewarms = g_prewarms;

  g_cache.add(late);
  // Adding the shader is not enough: a bind compares the generation first, and only a moved one
  // sends it back to the cache.
  ++g_cache.generation;
  bind();
  // One look-up, not two: the vertex stage was already there, and only the pending one is asked
  // for.
  EXPECT_EQ(g_cache.finds.load(), 1);
  EXPECT_EQ(p->stages[1].load(), &late.info);
  EXPECT_EQ(p->hashes[1], gpu::key_value(late.key()));
  EXPECT_TRUE(p->linked.load());
  EXPECT_FALSE(p->has_pending.load());
  EXPECT_STREQ(p->missing_keys, "");
  EXPECT_EQ(log.count("shader " + late.key() + " arrived: program"), 1u);
  EXPECT_EQ(log.count("has its fragment stage now"), 1u);
  // The bind that fills the last stage does what a complete set does and prewarms the program.
  EXPECT_EQ(g_prewarms.load(), prewarms + 1);
  EXPECT_EQ(g_bounds.load(), 1);

  // The generation moves once more, but nothing is pending, so both binds skip the cache and the
  // count stays at 1.
  ++g_cache.generation;
  bind();
  bind();
  EXPECT_EQ(g_cache.finds.load(), 1) << "nothing pending: no look-up";
  EXPECT_EQ(g_bounds.load(), 1) << "the pipeline side hears of a program once";
}

TEST_F(NvnPrograms, SetShadersExtReadsItsWiderEntriesAndRefusesTooMany) {
  test::LogCapture log;
  GuestShader vertex(7), fragment(8, shader_cache::ShaderStage::fragment);
  g_cache.add(vertex);
  g_cache.add(fragment);
  // Room for seven entries of three words each, so the call with a count of 7 below has a full
  // array behind it and is refused for its count alone.
  uint64_t entries[7 * 3] = {};
  entries[0] = vertex.code_address();
  entries[1] = vertex.control_address();
  entries[2] = 0xdeadbeef;  // the third word of an entry is not read
  entries[3] = fragment.code_address();
  entries[4] = fragment.control_address();
  entries[5] = 0xdeadbeef;
  EXPECT_EQ(g("nvnProgramSetShadersExt", {program.p(), 2, entries}), 1u);
  Program* p = host();
  EXPECT_EQ(p->stages[0].load(), &vertex.info);
  EXPECT_EQ(p->stages[1].load(), &fragment.info);
  // The count is checked before a new program is made, so the old Program object and its stages
  // survive the refusal.
  EXPECT_EQ(g("nvnProgramSetShadersExt", {program.p(), 7, entries}), 0u);
  EXPECT_EQ(host(), p) << "too many stages leave the program as it was";
  EXPECT_EQ(p->stages[1].load(), &fragment.info);
  EXPECT_EQ(log.count("nvnProgramSetShadersExt: 7 stages (at most 6)"), 1u);
  // A negative count fails the same check and writes the same kind of line, which makes two in the
  // log.
  EXPECT_EQ(g("nvnProgramSetShadersExt", {program.p(), -1, entries}), 0u);
  EXPECT_EQ(log.count("stages (at most 6)"), 2u) << "this warning repeats";
}

// None of the four shaders is in the cache, so all of them are pending and their keys are joined
// with commas.
TEST_F(NvnPrograms, MissingKeysAreCutToTheirTextsRoom) {
  GuestShader a(9), b(10), c(11), d(12);
  EXPECT_EQ(set({a.code_address(), a.control_address(), b.code_address(), b.control_address(), c.code_address(),
                 c.control_address(), d.code_address(), d.control_address()}),
            1u);
  const std::string all = a.key() + "," + b.key() + "," + c.key() + "," + d.key();
  // The text holds 63 characters and its end mark. Four keys of sixteen digits with three commas
  // need 67, so the last key would lose four digits. The pending list below is not cut.
  EXPECT_EQ(std::string(host()->missing_keys), all.substr(0, 63));
  EXPECT_EQ(host()->pending.size(), 4u);
}

TEST(NvnProgramKeys, KeysReadAsHexadecimalNumbers) {
  const struct {
    const char* key;
    uint64_t value;
  } cases[] = {
      {"00000000000000a1", 0xa1},
      {"FFFFffff00000001", 0xffffffff00000001ull},
      {"00000000000000g1", 0},
      {"control@0x1000", 0},
  };
  // Digits count in either case. One character that is not hexadecimal makes the whole value 0,
  // and so does the control@ form a stage without a readable key gets.
  for (const auto& c : cases) EXPECT_EQ(gpu::key_value(c.key), c.value) << c.key;
  alignas(16) uint8_t control[256] = {};
  // The control section is all zero and so lacks the magic. The code address 0x1000 is not memory
  // of this test, so the key must be made without reading code there.
  EXPECT_EQ(front::stage_key(0x1000, reinterpret_cast<uint64_t>(control)).rfind("control@", 0), 0u)
      << "an unrecognised control section names its address";
}

TEST_F(NvnPrograms, PrewarmWaitsForTheBackEnd) {
  GuestShader vertex(16);
  g_cache.add(vertex);
  // The shader is found and the program links, but with the back end absent the prewarm observer
  // must not be called.
  front::detail::set_backend_for_test(0);
  const int prewarms = g_prewarms;
  EXPECT_EQ(set({vertex.code_address(), vertex.control_address()}), 1u);
  EXPECT_TRUE(host()->linked.load());
  EXPECT_EQ(g_prewarms.load(), prewarms);
}

TEST_F(NvnPrograms, InitializeCountsGameObjectsNotBackEndPrograms) {
  const int64_t before = test_calls::gauge("nvn.programs");
  // The fixture has already initialised this address, so a second initialise must not count it
  // again.
  EXPECT_EQ(g("nvnProgramInitialize", {program.p(), nullptr}), 1u);
  EXPECT_EQ(test_calls::gauge("nvn.programs"), before);
  set({});
  set({});
  EXPECT_EQ(test_calls::gauge("nvn.programs"), before) << "a fresh back-end program per set is still one object";
  EXPECT_EQ(g("nvnProgramInitialize", {nullptr, nullptr}), 0u);
  // Both start at 5 so that the zeros below show the call wrote them.
  int32_t w = 5, h = 5;
  EXPECT_EQ(g("nvnProgramGetSubtileSize", {program.p(), &w, &h}), 0u);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
}


// The linkage is ignored, but the game hears success for its program and
// the log says so once.
TEST_F(NvnPrograms, SubroutineLinkageIsAcceptedAndIgnored) {
  test::LogCapture log;
  const uint32_t linkage[4] = {};
  EXPECT_EQ(g("nvnProgramSetSubroutineLinkage", {program.p(), 1, linkage}), 1u);
  EXPECT_EQ(g("nvnProgramSetSubroutineLinkage", {program.p(), 1, linkage}), 1u);
  // This block was never initialised as a program, so the call answers 0 for it just as for null.
  Block<64> not_a_program;
  EXPECT_EQ(g("nvnProgramSetSubroutineLinkage", {not_a_program.p(), 1, linkage}), 0u);
  EXPECT_EQ(g("nvnProgramSetSubroutineLinkage", {nullptr, 1, linkage}), 0u);
  EXPECT_EQ(log.count("nvnProgramSetSubroutineLinkage: subroutines are not supported; the linkage is ignored"), 1u);
}
// A list that recorded a bind keeps the stages the program had then, while
// a render-thread reader walks them and the game sets new shaders.
TEST_F(NvnPrograms, ARecordedBindKeepsItsStagesWhenTheShadersAreSetAgain) {
  GuestShader first(13), second(14), fragment(15, shader_cache::ShaderStage::fragment);
  // The fragment shader is left out for now, so the program is recorded with its first stage found
  // and its second still pending.
  g_cache.add(first);
  g_cache.add(second);
  Block<256> cmd;
  ASSERT_EQ(g("nvnCommandBufferInitialize", {cmd.p(), nullptr}), 1u);
  g("nvnCommandBufferBeginRecording", {cmd.p()});
  EXPECT_EQ(set({first.code_address(), first.control_address(), fragment.code_address(), fragment.control_address()}),
            1u);
  g("nvnCommandBufferBindProgram", {cmd.p(), program.p(), 0x1f});
  const uint64_t handle = g("nvnCommandBufferEndRecording", {cmd.p()});
  ASSERT_NE(handle, 0u);
  Program* recorded = host();
  // The 50 sets below replace the program behind the guest object. This reference keeps the
  // recorded one valid for the reader and the checks until the release at the end.
  recorded->retain();  // the test's own look at it

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    // The loop has an upper bound, so the thread ends even if stop is never seen. Relaxed order is
    // enough because the flag carries no data; the join orders the reads of the result.
    for (int i = 0; i < 200000 && !stop.load(std::memory_order_relaxed); ++i) {
      const ShaderInfo* s = recorded->stages[0];
      if (s != &first.info) ++wrong;
      (void)static_cast<const ShaderInfo*>(recorded->stages[1]);
    }
  });
  // The shader the recorded program lacks is now available. The reader touches only the program
  // and never the cache, so changing the map here does not race with it.
  g_cache.add(fragment);
  for (int i = 0; i < 50; ++i) {
    set({second.code_address(), second.control_address()});
    // Moving the generation makes a retry possible at each bind, so a bind that reached the
    // recorded program would get its chance to change it.
    ++g_cache.generation;
    bind();  // fills the fresh program, never the recorded one
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(recorded->stages[0].load(), &first.info);
  EXPECT_NE(host(), recorded);
  EXPECT_EQ(host()->stages[0].load(), &second.info);
  // Each of the 50 sets adds one to the version, counted on from the recorded program.
  EXPECT_EQ(host()->version, recorded->version + 50);
  recorded->release();
  g("nvnCommandBufferFinalize", {cmd.p()});
}

}  // namespace
}  // namespace zolt::nvn::front
