// Installation of the video-codec replacement, one fresh child process per
// case: installation runs once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "core/config.h"
#include "core/dispatch.h"
#include "core/game.h"
#include "core/replace.h"
#include "entry/hle_switch2.h"
#include "fixtures/elf_writer.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "media/movies.h"
#include "media/video_codec/codec.h"
#include "media/video_codec/install.h"
#include "vcodec_kit.h"

namespace {

namespace vc = zolt::media::vcodec;

// Runs `body` in a child; its failures end it with code 1.
void in_child(const std::function<void()>& body) {
  // Failures recorded in the child stay in its own memory, so they reach the parent only through
  // the exit code; r.err is attached to the parent's message.
  const zolt::test::ChildResult r = zolt::test::run_child([&] {
    body();
    // _exit ends the child without running the exit handlers and static destructors it shares with
    // the parent.
    if (::testing::Test::HasFailure()) _exit(1);
  });
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
}

// The remaining descriptor fields stay zero; the short name and the newer-console flag are what
// the cases below vary.
zolt::game::GameDescriptor game(const char* short_name, bool newer) {
  zolt::game::GameDescriptor d{};
  d.short_name = short_name;
  d.title = "";
  d.guest_base = zolt::test::kMainBase;
  d.newer_console = newer ? 1 : 0;
  return d;
}

struct SettingCase {
  const char* name;
  const char* short_name;
  bool newer;
  const char* decoder;  // null: not set
  const char* threads;  // null: not set
  // The answer expected from the installation, and also whether every name in the routing table is
  // routed.
  bool enabled;
  const char* line;  // a line the installation writes, or null
};

// Each row is one set of settings in its own process. The thread rows show the limits: unset gives
// 4, 0 and -3 are raised to 1, and 40 is cut to 16.
TEST(Install, SettingsDecideWhatIsRouted) {
  const SettingCase cases[] = {
      {"a title without the newer-console flag", "brv", false, "host", nullptr, false, nullptr},
      {"video_decoder off", "brv", true, "off", nullptr, false,
       "[media] video_decoder = off: nn::codec video decoders are not on the host (movies are left out)"},
      {"vdk defaults to off", "vdk", true, nullptr, nullptr, false, "video_decoder = off"},
      {"vdk asked for host", "vdk", true, "host", nullptr, true, "(libvpx "},
      {"default four threads", "brv", true, nullptr, nullptr, true, ", 4 threads): 49 imports routed"},
      {"threads 0", "brv", true, nullptr, "0", true, ", 1 threads): 49 imports routed"},
      {"threads -3", "brv", true, nullptr, "-3", true, ", 1 threads): 49 imports routed"},
      {"threads 40", "brv", true, nullptr, "40", true, ", 16 threads): 49 imports routed"},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&] {
      zolt::test::LogCapture log;
      // Static because set_current is given a pointer, which must stay valid beyond this body.
      static zolt::game::GameDescriptor d;
      d = game(c.short_name, c.newer);
      zolt::game::set_current(&d);
      // A null entry leaves the setting untouched, which is how the rows reach the defaults.
      if (c.decoder) zolt::config_set("media", "video_decoder", c.decoder);
      if (c.threads) zolt::config_set("media", "video_decoder_threads", c.threads);
      EXPECT_EQ(zolt::media::install_video_codec_hle(), c.enabled);
      EXPECT_EQ(zolt::media::install_video_codec_hle(), c.enabled) << "a second call only answers";
      EXPECT_EQ(zolt::media::video_codec_enabled(), c.enabled);
      // Routing is all or nothing: with the decoders off, not one name of the table may be found.
      for (const vc::Route& r : vc::routing_table())
        EXPECT_EQ(zolt::hle_lookup(r.name) != nullptr, c.enabled) << r.name;
      if (c.line) {
        // Exactly one match also shows that the second install call above didn't log again.
        EXPECT_EQ(log.count(c.line), 1u);
      } else {
        EXPECT_EQ(log.count("vcodec"), 0u) << "nothing logged";
      }
      // With the decoders off the platform calls answer the movie library
      // as unavailable.
      zolt::install_switch2_hle();
      const bool unavailable = zolt::hle_lookup("_ZN2nn5movie10InitializeEv") != nullptr;
      // Holds only for a newer-console title with its decoders off, the second and third rows.
      // Without the flag the name is not routed at all.
      EXPECT_EQ(unavailable, c.newer && !c.enabled);
      if (unavailable) {
        Ctx ctx = zolt::test::make_ctx();
        zolt::dispatch_call(&ctx, zolt::hle_address("_ZN2nn5movie10InitializeEv"));
        // The routed call returns its result in x0, where any nonzero value means failure.
        EXPECT_NE(ctx.x[0], 0u);
      }
    });
  }
}

TEST(Install, TheTableRoutesFortyNineDistinctImportsWithDistinctTags) {
  std::set<std::string> names;
  for (const vc::Route& r : vc::routing_table()) names.insert(r.name);
  // A set drops duplicates, so equal sizes mean that no import name appears twice.
  EXPECT_EQ(names.size(), vc::routing_table().size());
  EXPECT_EQ(vc::routing_table().size(), 49u);
  const uint64_t tags[] = {vc::kPrefTag, vc::kPoolTag, vc::kDecoderTag, vc::kSyncPointTag};
  for (size_t i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) {
      // Takes the tag apart one byte at a time, lowest first. Each byte must be printable, so a
      // tag with a zero byte fails too.
      const auto ch = static_cast<unsigned char>(tags[i] >> (8 * b));
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "ASCII";
    }
    // Starting at i + 1 compares each of the six pairs once and never a tag with itself.
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(tags[i], tags[j]);
  }
}

TEST(Install, H264AndAv1AreRefusedEveryCallAndLoggedOnce) {
  in_child([] {
    zolt::test::LogCapture log;
    ASSERT_TRUE(vtest::install());
    // kInitH264a stands first and last, so five calls include a repeated row. All five must be
    // refused, while the log keeps a single line, which names the first row called.
    for (int row : {vtest::kInitH264a, vtest::kInitH264b, vtest::kInitAv1a, vtest::kInitAv1b, vtest::kInitH264a}) {
      // A fresh record for each call, so byte 8 can't carry over from the call before.
      vtest::Record decoder;
      EXPECT_EQ(vtest::call(row, {vtest::a(decoder.bytes)}), 0x1A6Fu);
      EXPECT_EQ(decoder.bytes[8], 0) << "no decoder made";
    }
    EXPECT_EQ(log.count("H.264 / AV1 hardware decoding is not implemented on the host"), 1u);
    EXPECT_EQ(log.count(std::string(vtest::row_name(vtest::kInitH264a)) + ": H.264 / AV1"), 1u);
  });
}

// The game's own MediaExtractor::Initialize, answering the result in x9.
std::atomic<uint32_t> g_init_result{0};
// Counts the runs of the function below, which tells a wrapper that passes the call on from one
// that only logs it.
std::atomic<uint32_t> g_init_calls{0};
// Stands in for translated guest code: it returns g_init_result in x0 and spoils x30, as a real
// function that makes calls of its own may do.
void lifted_extractor_init(Ctx* ctx) {
  g_init_calls.fetch_add(1);
  ctx->x[0] = g_init_result.load();
  ctx->x[30] = 0xBAD;  // the wrapper keeps the caller's link register
}

TEST(Install, TracedExtractorCallsAreRateLimited) {
  in_child([] {
    constexpr uint64_t kBase = 0x7610000000ull;
    namespace fe = fixtures::elf;
    fe::Module m;
    m.symbols.push_back(fe::Sym{"_ZN2nn5movie14MediaExtractor10InitializeEPvmm", 0x40, 0x10});
    const fixtures::Bytes elf = fe::write(m);
    std::string error;
    ASSERT_NE(zolt::module_load_memory(elf.data(), elf.size(), {"nnMovie", kBase, 0x40000000}, &error), nullptr)
        << error;
    // The symbol at offset 0x40 and this registration meet at the same address, 0x7610000040, so
    // resolving the module's symbol leads to lifted_extractor_init.
    zolt::fn_register(kBase + 0x40, lifted_extractor_init);
    zolt::test::LogCapture log;
    ASSERT_TRUE(vtest::install());
    EXPECT_EQ(log.count("[media] movie_trace: 8 nn::movie extractor calls logged (rate-limited)"), 1u);
    const uint64_t thunk = zolt::hle_address("_ZN2nn5movie14MediaExtractor10InitializeEPvmm");
    // Nine successful calls with caches 1000 to 1008: the eighth, 1007, is the last one logged.
    for (int i = 0; i < 9; ++i) {
      Ctx ctx = zolt::test::make_ctx();
      // By the mangled signature x0 holds the object and x1 the pointer, so x2 is the first of the
      // two sizes, printed as the cache.
      ctx.x[2] = 1000 + uint64_t(i);
      ctx.x[30] = 0x7100001234;
      zolt::dispatch_call(&ctx, thunk);
      EXPECT_EQ(ctx.x[30], 0x7100001234u);
    }
    EXPECT_EQ(g_init_calls.load(), 9u) << "the game's own definition runs";
    EXPECT_EQ(log.count("MediaExtractor::Initialize(cache 1007) -> 0x0"), 1u);
    EXPECT_EQ(log.count("MediaExtractor::Initialize(cache 1008)"), 0u) << "the ninth success is silent";
    // From here on the game's function fails. The allowance for successes is already used up, so
    // the next line can appear only because failures bypass it.
    g_init_result.store(0x1234);
    Ctx ctx = zolt::test::make_ctx();
    ctx.x[2] = 77;
    zolt::dispatch_call(&ctx, thunk);
    EXPECT_EQ(ctx.x[0], 0x1234u);
    EXPECT_EQ(log.count("MediaExtractor::Initialize(cache 77) -> 0x1234"), 1u) << "a failure always logs";
  });
}

TEST(Install, TraceOffRoutesOnlyTheDecoders) {
  in_child([] {
    // Set before install, since the installation decides then which names to route.
    zolt::config_set("media", "movie_trace", "false");
    ASSERT_TRUE(vtest::install());
    // The decoders must still install, as asserted above; only the traced extractor names stay
    // unrouted.
    for (const char* name : vc::traced_imports()) EXPECT_EQ(zolt::hle_lookup(name), nullptr) << name;
  });
}

}  // namespace

namespace {

TEST(Install, TheFirstSubmitsAndTheStatisticsLineAreLoggedSparingly) {
  in_child([] {
    zolt::test::LogCapture log;
    ASSERT_TRUE(vtest::install());
    vtest::FakeOs::get();
    const vtest::Clip clip = vtest::encode(9, 64, 48, 5);
    vtest::Session s(9, 0, 0, 1);
    // Forty bytes of 0xFF are not a decodable packet. They go in first, so the error line must
    // carry this size and pts 0.
    const std::vector<uint8_t> junk(40, 0xFF);
    s.submit(&junk, 0);
    // These bring the submits to six, twice the number that may be logged. The first of them is a
    // key frame, so decoding can start after the failed packet.
    for (size_t f = 0; f < 5; ++f) s.submit(&clip.packets[f], int64_t(f));
    EXPECT_EQ(log.count(": submit "), 3u) << "the first three with the log switch off";
    EXPECT_EQ(log.count("first error: decoder 1: vpx_codec_decode(40 bytes, pts 0) failed: "), 1u);
    // One statistics line for the first change; the next ones fall within
    // the same 5 s.
    EXPECT_EQ(log.count("stats: decoders 1/1 live, packets 0, decoded 0"), 0u) << "nothing moved at the start";
    // The counters keep moving over the six submits, so a single line shows that the statistics
    // are limited by time and not written for each change.
    EXPECT_EQ(log.count("stats: decoders "), 1u);
  });
}

}  // namespace
