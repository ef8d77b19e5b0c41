// movie::Buffer and movie::MediaData through the routed imports, the
// handle checks, and the MP4 walk over hand-built boxes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "media/movie_avf/common.h"
#include "media/movie_avf/mp4.h"
#include "media/movies.h"
#include "movie_kit.h"

namespace {

using namespace mtest;
using mv::fourcc;

// A lookup for integers accepts an entry of either integer width, while an entry of another kind
// counts as absent: the call returns 0 and the out word keeps what it held.
TEST(MediaData, LookupsFollowTheEntryTypes) {
  MediaData d;
  mv::set_i32((*mv::media_data(a(d.word))), "i32", -7);
  mv::set_i64((*mv::media_data(a(d.word))), "i64", 0x123456789ABCDEF0ll);
  mv::set_text((*mv::media_data(a(d.word))), "text", "video/avc");
  int probe = 0;
  mv::set_pointer((*mv::media_data(a(d.word))), "ptr", &probe);
  struct Case {
    int row;
    const char* key;
    uint64_t found;
    uint64_t out;  // the out word afterwards (starts as a marker)
  };
  // The marker shows how many bytes a lookup writes. Finding -7 as 32 bits changes only the low
  // half, giving 0xA5A5A5A5FFFFFFF9; a 64-bit write would also have replaced the upper 0xA5 bytes.
  constexpr uint64_t kMark = 0xA5A5A5A5A5A5A5A5ull;
  const Case cases[] = {
      {kFindI32, "i32", 1, 0xA5A5A5A5FFFFFFF9ull},
      {kFindI32, "i64", 1, 0xA5A5A5A59ABCDEF0ull},  // the low 32 bits
      {kFindI32, "text", 0, kMark},                  // untouched
      {kFindI32, "ptr", 0, kMark},
      {kFindI32, "absent", 0, kMark},
      {kFindI64, "i32", 1, uint64_t(int64_t(-7))},
      {kFindI64, "i64", 1, 0x123456789ABCDEF0ull},
      {kFindI64, "text", 0, kMark},
      {kFindStr, "i32", 0, kMark},
      {kFindStr, "ptr", 0, kMark},
  };
  for (const Case& c : cases) {
    uint64_t out = kMark;
    EXPECT_EQ(call(c.row, {a(d.word), a(c.key), a(&out)}), c.found) << c.row << " " << c.key;
    EXPECT_EQ(out, c.out) << c.row << " " << c.key;
  }
  const char* text = nullptr;
  ASSERT_EQ(call(kFindStr, {a(d.word), a("text"), a(&text)}), 1u);
  EXPECT_STREQ(text, "video/avc");
  EXPECT_EQ(call(kFindStr, {a(d.word), a("text"), 0}), 1u) << "a null out still finds the text";
  EXPECT_EQ(call(kFindI32, {a(d.word), 0, a(&probe)}), 0u) << "null key";
  // A zero first word means the object has no store, so the lookup has to report a miss instead of
  // following it.
  uint64_t none[2] = {};
  EXPECT_EQ(call(kFindI32, {a(none), a("i32"), a(&probe)}), 0u) << "object without a store";
}

TEST(MediaData, CopiesAreDeepAndClearEmpties) {
  MediaData d;
  mv::set_text((*mv::media_data(a(d.word))), "mime", "audio/opus");
  // Plain zeroed storage rather than a MediaData, so the routed copy and destructor calls alone
  // create and end the object held in it.
  alignas(16) uint64_t copy[2] = {};
  call(kMdCopy, {a(copy), a(d.word)});
  // The source changes after the copy was made. If both objects shared one store, the lookup below
  // would return the new text.
  mv::set_text((*mv::media_data(a(d.word))), "mime", "changed");
  const char* text = nullptr;
  ASSERT_EQ(call(kFindStr, {a(copy), a("mime"), a(&text)}), 1u);
  EXPECT_STREQ(text, "audio/opus");
  call(kMdClear, {a(copy)});
  EXPECT_EQ(call(kFindStr, {a(copy), a("mime"), a(&text)}), 0u);
  call(kMdDtor, {a(copy)});
  EXPECT_EQ(copy[0], 0u);

  uint64_t empty[2] = {}, from_empty[2] = {};
  call(kMdCopy, {a(from_empty), a(empty)});
  ASSERT_NE(from_empty[0], 0u) << "a copy of an object without a store gets a new empty one";
  EXPECT_TRUE(mv::media_data(a(from_empty))->empty());
  call(kMdDtor, {a(from_empty)});
}

TEST(Buffer, ConstructorsAndAccessors) {
  alignas(16) uint8_t b[64];
  std::memset(b, 0xEE, sizeof b);
  uint8_t memory[16];
  call(kBufCtorMem, {a(b), a(memory), sizeof memory});
  EXPECT_EQ(call(kBufBase, {a(b)}), a(memory));
  EXPECT_EQ(mv::load<uint64_t>(a(b) + mv::buf::kCapacity), sizeof memory);
  // The value has its top bit set, so an accessor that sign-extended the 32-bit field would return
  // 0xFFFFFFFFFFFFFFF0 and fail.
  mv::store<uint32_t>(a(b) + mv::buf::kSize, 0xFFFFFFF0u);
  mv::store<uint32_t>(a(b) + mv::buf::kOffset, 12);
  EXPECT_EQ(call(kBufSize, {a(b)}), 0xFFFFFFF0u) << "zero-extended";
  EXPECT_EQ(call(kBufOffset, {a(b)}), 12u);
  call(kBufDtor, {a(b)});
  EXPECT_EQ(call(kBufBase, {a(b)}), 0u);
  EXPECT_EQ(mv::load<uint32_t>(a(b) + mv::buf::kSize), 0xFFFFFFF0u) << "the destructor leaves the data fields";
  // The bytes are dirtied again, so the zeroes checked below can come only from the default
  // constructor, which has to clear all 64 of them.
  std::memset(b, 0xEE, sizeof b);
  call(kBufCtor, {a(b)});
  for (uint8_t v : b) ASSERT_EQ(v, 0);
  EXPECT_EQ(call(kThreadPriority, {}), 0u);
}

TEST(Handles, ForeignObjectsAreRefused) {
  // Two kinds of bad handle are tried: a first word that is not the tag, and the right tag
  // followed by a zero second word.
  alignas(16) uint64_t foreign[8] = {0x1234, 0x5678};
  alignas(16) uint64_t tagged_null[8] = {mv::kHandleTag, 0};
  int32_t i = 0;
  int64_t t = 0;
  uint32_t f = 0;
  MediaData d;
  alignas(16) uint8_t b[64] = {};
  for (uint64_t* obj : {foreign, tagged_null}) {
    const uint64_t o = a(obj);
    // Each row passes the bad handle as its first argument. A new routed call that takes such a
    // handle needs a row here, with its arguments in the order of the import.
    const struct {
      int row;
      std::initializer_list<uint64_t> args;
    } rows[] = {
        {kSetSource, {o, a(&i), 0}}, {kTrackCount, {o, a(&i)}}, {kTrackConfig, {o, 0, a(d.word)}},
        {kSelect, {o, 0}},           {kTrackForData, {o, a(&t)}}, {kSampleTime, {o, a(&t)}},
        {kRead, {o, a(b)}},          {kAdvance, {o}},           {kSeek, {o, 0}},
        {kRegisterEvents, {o, 0}},   {kConfigure, {o, a(d.word)}}, {kOutputSize, {o, a(&i), 0}},
        {kGetFormat, {o, a(d.word)}}, {kStart, {o}},            {kStop, {o}},
        {kAcquireInput, {o, a(&i), a(&i)}}, {kGetInput, {o, 0, a(b)}}, {kSendInput, {o, 0, 0, 0, 0, 0}},
        {kAcquireOutput, {o, a(&i), a(&t), a(&f), a(&i)}}, {kGetOutput, {o, 0, a(b), 0}}, {kReleaseOutput, {o, 0}},
    };
    for (const auto& r : rows) EXPECT_EQ(call(r.row, r.args), 0x100Bu) << "row " << r.row;
    call(kExtDtor, {o});
    call(kDecDtor, {o});
    EXPECT_EQ(obj[0], o == a(foreign) ? 0x1234u : mv::kHandleTag) << "destructors leave foreign objects alone";
  }
}

// ---- the MP4 walk ----

mv::Mp4Walker walk(const Bytes& b) {
  // Some callers pass a temporary, whose bytes are gone once the full expression ends. Afterwards
  // they read only the collected tracks and the movie timescale from the returned walker.
  mv::Mp4Walker w(b.data(), b.size());
  w.walk(0, b.size(), 0, -1);
  return w;
}

TEST(Mp4Walk, TracksAndEditTimes) {
  const uint32_t vide = fourcc('v', 'i', 'd', 'e'), soun = fourcc('s', 'o', 'u', 'n');
  struct Case {
    const char* name;
    TrakSpec trak;
    bool edit;
    int64_t offset, start;
  };
  // Times come out in microseconds. The offset is the empty edit minus the media time, and the
  // start is the empty edit alone. 1024 units at 48000 give 1024 * 1000000 / 48000 = 21333.3, so
  // the offset is -21333; 500 units at the movie timescale of 1000 give 500000 for both. With a
  // media timescale of 0 the media time 77 is left out, as it can't be divided.
  const Case cases[] = {
      {"media time 1024 at 48000", {soun, 2, -1, 1024, 48000}, true, -21333, 0},
      {"500 ms empty edit then media time 0", {vide, 1, 500, 0, 90000}, true, 500000, 500000},
      {"no edit list", {vide, 1, -1, -2, 90000}, false, 0, 0},
      {"media time without a media timescale", {vide, 1, 250, 77, 0}, true, 250000, 250000},
  };
  for (const Case& c : cases) {
    const mv::Mp4Walker w = walk(mp4({c.trak}));
    ASSERT_EQ(w.tracks.size(), 1u) << c.name;
    EXPECT_EQ(w.movie_timescale, 1000u);
    EXPECT_EQ(w.tracks[0].handler, c.trak.handler) << c.name;
    EXPECT_EQ(w.tracks[0].track_id, c.trak.id) << c.name;
    int64_t offset = 0, start = 0;
    EXPECT_EQ(mv::edit_times(w.tracks[0], &offset, &start), c.edit) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(start, c.start) << c.name;
  }
}

TEST(Mp4Walk, BoxSizesAndMalformedBoxes) {
  // In an hdlr payload the handler type follows eight bytes of other fields, so this is the
  // shortest payload that still names one.
  const Bytes hdlr_payload = {0, 0, 0, 0, 0, 0, 0, 0, 's', 'o', 'u', 'n'};
  const Bytes trak = box("trak", box("mdia", box("hdlr", hdlr_payload)));
  // A 64-bit sized moov holding the trak.
  Bytes large;
  // A size field of 1 says that the real size follows the type as 64 bits. The header is then 16
  // bytes long, which is why 16 and not 8 is added to the trak's size.
  put32(large, 1);
  large.insert(large.end(), {'m', 'o', 'o', 'v'});
  put64(large, 16 + trak.size());
  large = cat({large, trak});
  // A moov of size 0 runs to the end.
  Bytes to_end;
  put32(to_end, 0);
  to_end.insert(to_end.end(), {'m', 'o', 'o', 'v'});
  to_end = cat({to_end, trak, trak});
  // A trak whose size runs past the end is not entered.
  Bytes truncated = box("moov", cat({trak, box("trak", box("mdia", box("hdlr", hdlr_payload)))}));
  truncated.resize(truncated.size() - 3);
  // Only the lowest size byte is patched, which works because the whole box is shorter than 256
  // bytes: 80 before the cut and 77 after it. The second trak still claims 36 bytes from position
  // 44, so it ends at 80, past the end.
  truncated[3] = uint8_t(truncated.size());  // the moov itself fits
  // Sizes below the header stop the level.
  Bytes tiny = box("moov", trak);
  // The box of size 4 can't even hold its own header. A walker that stepped over it would reach
  // the trak behind it and count two tracks instead of one.
  tiny = cat({tiny, Bytes{0, 0, 0, 4, 't', 'r', 'a', 'k'}, trak});

  const struct {
    const char* name;
    Bytes bytes;
    size_t tracks;
  } cases[] = {
      {"64-bit size", large, 1}, {"size 0 to the end", to_end, 2}, {"truncated second trak", truncated, 1},
      {"size below the header", tiny, 1}, {"fewer than 8 bytes", Bytes{0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    const mv::Mp4Walker w = walk(c.bytes);
    ASSERT_EQ(w.tracks.size(), c.tracks) << c.name;
    for (const mv::Mp4Track& t : w.tracks) EXPECT_EQ(t.handler, fourcc('s', 'o', 'u', 'n')) << c.name;
  }
}

// Version-1 edit entries carry 64-bit values: their products with 1000000
// saturate instead of wrapping around.
TEST(Mp4Walk, HugeEditValuesSaturate) {
  // Builds a moov whose edit list has an empty edit, marked by media time -1, followed by a normal
  // edit. Both timescales are 1, so the values passed in are whole seconds.
  auto trak = [](uint64_t empty, int64_t media_time) {
    Bytes elst;
    put32(elst, 0x01000000);  // version 1
    put32(elst, 2);
    put64(elst, empty);
    put64(elst, uint64_t(int64_t(-1)));
    put32(elst, 0x10000);
    put64(elst, 1000);
    put64(elst, uint64_t(media_time));
    put32(elst, 0x10000);
    Bytes mdhd(20, 0);
    mdhd[15] = 1;  // media timescale 1
    Bytes mvhd(20, 0);
    mvhd[15] = 1;  // movie timescale 1
    return box("moov", cat({box("mvhd", mvhd), box("trak", cat({box("edts", box("elst", elst)), box("mdia", box("mdhd", mdhd))}))}));
  };
  // 2^62 * 1000000 doesn't fit in 64 bits. The negative limit is -INT64_MAX, not INT64_MIN. The
  // start stays 0 without an empty edit, whatever the media time is.
  const struct {
    const char* name;
    uint64_t empty;
    int64_t media_time;
    int64_t offset, start;
  } cases[] = {
      {"an empty edit of 2^62 s", 1ull << 62, 0, INT64_MAX, INT64_MAX},
      {"a media time of -2^62 s", 0, -(int64_t(1) << 62), INT64_MAX, 0},
      {"a media time of 2^62 s", 0, int64_t(1) << 62, -INT64_MAX, 0},
  };
  for (const auto& c : cases) {
    const mv::Mp4Walker w = walk(trak(c.empty, c.media_time));
    ASSERT_EQ(w.tracks.size(), 1u) << c.name;
    int64_t offset = 0, start = 0;
    ASSERT_TRUE(mv::edit_times(w.tracks[0], &offset, &start)) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(start, c.start) << c.name;
  }
}

TEST(Mp4Walk, NestingIsBounded) {
  Bytes inner = box("trak", box("mdia", box("hdlr", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 'v', 'i', 'd', 'e'})));
  Bytes deep = inner;
  // With the moov at depth 0, the 14 wrappers take depths 1 to 14, which puts the trak at 15 and
  // its mdia at 16.
  for (int i = 0; i < 14; ++i) deep = box("edts", deep);
  EXPECT_EQ(walk(box("moov", deep)).tracks.size(), 1u) << "a trak at depth 15, its hdlr at 17 is not read";
  // A hundred thousand nested headers, each sized to hold the rest.
  constexpr size_t kLevels = 100000;
  Bytes nested;
  nested.reserve(kLevels * 8 + deep.size());
  for (size_t i = 0; i < kLevels; ++i) {
    // Header i has to cover itself, the headers after it and the innermost boxes. The last one, i
    // = 99999, therefore gets 8 + deep.size().
    put32(nested, uint32_t((kLevels - i) * 8 + deep.size()));
    nested.insert(nested.end(), {'m', 'd', 'i', 'a'});
  }
  nested = cat({nested, deep});
  const mv::Mp4Walker w = walk(box("moov", nested));
  EXPECT_TRUE(w.tracks.empty()) << "a hundred thousand levels end at the bound without exhausting the stack";
}

TEST(Mp4Walk, MutatedFilesStayInsideTheirBytes) {
  const Bytes base = mp4({{fourcc('v', 'i', 'd', 'e'), 1, 500, 0, 90000}, {fourcc('s', 'o', 'u', 'n'), 2, -1, 1024, 48000}});
  // The fixed seed makes the same mutations on each run, so a failing round can be reproduced.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    const int flips = 1 + int(rng() % 8);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = uint8_t(rng());
    // About one round in four is also cut short, possibly to no bytes at all; the buffer below
    // then still gets one byte to allocate.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    // A copy of exactly the file's length, so a read past it is caught by
    // the address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() ? b.size() : 1]);
    std::memcpy(exact.get(), b.data(), b.size());
    mv::Mp4Walker w(exact.get(), b.size());
    w.walk(0, b.size(), 0, -1);
    for (const mv::Mp4Track& t : w.tracks) {
      // Left unset because they are read only when edit_times returns true. The start must not
      // turn negative even when a mutated duration is huge.
      int64_t offset, start;
      if (mv::edit_times(t, &offset, &start)) {
        EXPECT_GE(start, 0);
      }
    }
  }
}

}  // namespace
