// The DNS-SD TXT record of a LAN co-op host, as a station reads it: no
// record crashes the reader, and what it accepts the writer puts down in a
// record it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "net/node/cwire.h"

namespace {

bool same(const zolt::coop::CTxt& a, const zolt::coop::CTxt& b) {
  if (a.proto != b.proto || std::strcmp(a.build, b.build) != 0 || a.mods != b.mods || a.addr != b.addr ||
      a.more_count != b.more_count)
    return false;
  for (int i = 0; i < a.more_count && i < 3; ++i)
    if (a.more[i] != b.more[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zolt::coop;
  CTxt txt;
  std::memset(&txt, 0xA5, sizeof txt);
  if (!cdisc_txt_read(data, size, &txt)) return 0;
  if (txt.more_count < 0 || txt.more_count > 3 || std::memchr(txt.build, 0, sizeof txt.build) == nullptr)
    fuzz::finding();
  uint8_t out[kTxtWriteMax];
  const size_t n = cdisc_txt_write(txt, out, sizeof out);
  if (n == 0) return 0;
  if (n > sizeof out) fuzz::finding();
  CTxt back;
  if (!cdisc_txt_read(out, n, &back) || !same(txt, back)) fuzz::finding();
  return 0;
}
