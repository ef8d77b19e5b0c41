// NSO segment decompression (stream check, then liblz4) next to liblz4's
// LZ4_decompress_safe alone on the same data, and a whole-image conversion.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include "core/log.h"
#include "fixtures/nso_writer.h"
#include "kernel/nso.h"

namespace {

// Code-like data: words from a small vocabulary, so LZ4 finds matches.
fixtures::Bytes segment(size_t size) {
  // Builds a table of 256 four-byte words, then takes one pick per output word. A pick of 5 copies
  // table bytes 20 to 23.
  const fixtures::Bytes words = fixtures::pattern(256 * 4, 3);
  const fixtures::Bytes pick = fixtures::pattern(size / 4, 4);
  fixtures::Bytes out(size);
  // Stopping at i + 4 <= size keeps both the copy and the index into pick in range when size isn't
  // a multiple of four.
  for (size_t i = 0; i + 4 <= size; i += 4) std::copy_n(words.begin() + (pick[i / 4] % 256) * 4, 4, out.begin() + i);
  return out;
}

// Members initialise in declaration order: packed compresses raw and out takes its size from raw,
// so raw must stay first.
struct Data {
  fixtures::Bytes raw = segment(size_t(4) << 20);
  fixtures::Bytes packed = fixtures::nso::lz4_compress(raw);
  std::vector<uint8_t> out = std::vector<uint8_t>(raw.size());
};

// Built on the first call, which both decode benchmarks make before their loops, so generating and
// compressing stay untimed. They share the input and the output buffer.
Data& data() {
  static Data d;
  return d;
}

void BM_NsoSegmentDecode(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    const bool ok = zolt::nso::lz4_decode_segment(d.packed.data(), d.packed.size(), d.out.data(), d.out.size());
    benchmark::DoNotOptimize(ok);
  }
  // Counts decompressed bytes, 4 MiB per iteration, so this rate compares directly with the one
  // from plain liblz4.
  state.SetBytesProcessed(int64_t(state.iterations() * d.raw.size()));
}
BENCHMARK(BM_NsoSegmentDecode)->Unit(benchmark::kMicrosecond);

void BM_Lz4DecompressSafe(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(d.packed.data()), reinterpret_cast<char*>(d.out.data()),
                                      int(d.packed.size()), int(d.out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.raw.size()));
}
BENCHMARK(BM_Lz4DecompressSafe)->Unit(benchmark::kMicrosecond);

void BM_NsoConvertImage(benchmark::State& state) {
  zolt::LogOptions quiet;
  quiet.path = "";
  quiet.level = uint32_t(zolt::LogLevel::error);
  quiet.echo_stderr = 0;
  zolt::log_init(quiet);
  fixtures::nso::Segments s;
  s.text = segment(size_t(2) << 20);
  // Segments sit back to back: read-only data at 2 MiB, where text ends, and data at 3 MiB.
  s.ro_mem = uint32_t(s.text.size());
  s.ro = segment(size_t(1) << 20);
  s.data_mem = s.ro_mem + uint32_t(s.ro.size());
  s.data = segment(size_t(256) << 10);
  s.compress = {true, true, true};
  const fixtures::Bytes nso = fixtures::nso::write(s);
  for (auto _ : state) {
    // A fresh result per iteration puts its allocation and release into the measured time.
    zolt::nso::Converted out;
    std::string error;
    benchmark::DoNotOptimize(zolt::nso::convert(nso.data(), nso.size(), 1ull << 30, "bench", out, &error));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * (s.text.size() + s.ro.size() + s.data.size())));
}
BENCHMARK(BM_NsoConvertImage)->Unit(benchmark::kMicrosecond);

}  // namespace
