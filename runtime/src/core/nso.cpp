#include "core/nso.h"

#include <lz4.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"

namespace zolt {
namespace {

constexpr uint32_t kNsoMagic = 0x304F534E;
constexpr uint32_t kMod0Magic = 0x30444F4D;
constexpr size_t kNsoHeader = 256;
constexpr uint64_t kMaxFile = 0x80000000;

uint64_t le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

using detail::load_fail;

// Reads an LZ4 length continuation; false past the input or once it exceeds `cap`.
bool extend_length(const uint8_t*& ip, const uint8_t* end, uint64_t& length, uint64_t cap) {
  for (;;) {
    if (ip >= end) return false;
    const uint8_t b = *ip++;
    length += b;
    if (length > cap) return false;
    if (b != 255) return true;
  }
}

// Walks the block's sequences without copying: every length, offset and
// bound is checked before liblz4 touches the data.
bool lz4_stream_valid(const uint8_t* src, size_t src_size, uint64_t out_size) {
  const uint8_t* ip = src;
  const uint8_t* const end = src + src_size;
  uint64_t op = 0;
  for (;;) {
    if (ip >= end) return false;
    const uint8_t token = *ip++;
    uint64_t literals = token >> 4;
    if (literals == 15 && !extend_length(ip, end, literals, out_size)) return false;
    if (literals > uint64_t(end - ip) || literals > out_size - op) return false;
    ip += literals;
    op += literals;
    if (ip == end) return op == out_size;
    if (end - ip < 2) return false;
    const uint64_t offset = le(ip, 2);
    ip += 2;
    if (offset == 0 || offset > op) return false;
    uint64_t match = token & 15;
    if (match == 15 && !extend_length(ip, end, match, out_size)) return false;
    match += 4;
    if (match > out_size - op) return false;
    op += match;
  }
}

}  // namespace

namespace nso {

bool lz4_decode_segment(const uint8_t* src, size_t src_size, uint8_t* out, size_t out_size) {
  if (out_size > size_t(INT_MAX) || src_size > size_t(INT_MAX)) return false;
  if (!lz4_stream_valid(src, src_size, out_size)) return false;
  if (out_size == 0) return true;
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(out), int(src_size),
                                    int(out_size));
  return n >= 0 && size_t(n) == out_size;
}

bool convert(const uint8_t* data, size_t size, uint64_t limit, const std::string& name, Converted& out,
             std::string* error) {
  if (size < kNsoHeader || le(data, 4) != kNsoMagic) return load_fail(error, "not an NSO image (no NSO0 magic)");
  const uint32_t flags = uint32_t(le(data + 0x0C, 4));
  uint64_t file_off[3], mem_off[3], seg_size[3], stored[3];
  for (int s = 0; s < 3; ++s) {
    file_off[s] = le(data + 0x10 + 0x10 * s, 4);
    mem_off[s] = le(data + 0x14 + 0x10 * s, 4);
    seg_size[s] = le(data + 0x18 + 0x10 * s, 4);
    stored[s] = (flags >> s) & 1 ? le(data + 0x60 + 4 * s, 4) : seg_size[s];
    if (file_off[s] > size || stored[s] > size - file_off[s])
      return load_fail(error, "NSO segment %d is outside the file", s);
  }
  // All sums below are of 32-bit fields in 64 bits: none can wrap.
  if (mem_off[1] < mem_off[0] + seg_size[0] || mem_off[2] < mem_off[1] + seg_size[1])
    return load_fail(error, "NSO segments overlap in memory");
  const uint64_t bss = le(data + 0x3C, 4);
  const uint64_t image_size = mem_off[2] + seg_size[2];
  const uint64_t span = image_size + bss;
  if (span > limit) return load_fail(error, "NSO image span 0x%llx exceeds the limit", (unsigned long long)span);

  out.elf.clear();
  try {
    out.elf.assign(kHeaderArea + image_size, 0);
  } catch (const std::bad_alloc&) {
    return load_fail(error, "NSO image of 0x%llx bytes cannot be allocated", (unsigned long long)image_size);
  }
  uint8_t* const image = out.elf.data() + kHeaderArea;
  for (int s = 0; s < 3; ++s) {
    if (mem_off[s] > image_size || seg_size[s] > image_size - mem_off[s])
      return load_fail(error, "NSO segment %d is outside the image", s);
    const uint8_t* src = data + file_off[s];
    if ((flags >> s) & 1) {
      if (!lz4_decode_segment(src, stored[s], image + mem_off[s], seg_size[s]))
        return load_fail(error, "NSO segment %d: LZ4 stream is corrupt (compressed 0x%x, expected 0x%x bytes)", s,
                         unsigned(stored[s]), unsigned(seg_size[s]));
    } else if (seg_size[s]) {
      std::memcpy(image + mem_off[s], src, seg_size[s]);
    }
  }

  // MOD0: the word at image offset 4 points at it; it points at the dynamic section.
  out.dynamic_offset = 0;
  uint64_t dynamic_size = 0;
  if (seg_size[0] >= 8 && image_size >= 8) {
    const uint64_t mod0 = le(image + 4, 4);
    if (mod0 <= image_size - 8 && le(image + mod0, 4) == kMod0Magic) {
      const int64_t dyn = int64_t(mod0) + int32_t(le(image + mod0 + 4, 4));
      if (dyn > 0 && image_size >= 16 && uint64_t(dyn) <= image_size - 16) {
        out.dynamic_offset = uint64_t(dyn);
        for (uint64_t at = out.dynamic_offset; at + 16 <= image_size; at += 16) {
          dynamic_size += 16;
          if (le(image + at, 8) == 0) break;
        }
      }
    }
  }
  if (!out.dynamic_offset)
    logf(LogLevel::warning, "loader", "NSO %s has no MOD0 / dynamic section: loaded without relocations or symbols",
         name.c_str());

  std::vector<uint8_t>& e = out.elf;
  static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(e.data(), ident, sizeof ident);
  put(e, 16, 3, 2);    // ET_DYN
  put(e, 18, 183, 2);  // AArch64
  put(e, 20, 1, 4);
  put(e, 32, 64, 8);  // e_phoff
  put(e, 52, 64, 2);
  put(e, 54, 56, 2);
  int phnum = 0;
  auto phdr = [&](uint32_t type, uint32_t pflags, uint64_t vaddr, uint64_t filesz, uint64_t memsz, uint64_t align) {
    const size_t o = 64 + 56 * size_t(phnum++);
    put(e, o, type, 4);
    put(e, o + 4, pflags, 4);
    put(e, o + 8, kHeaderArea + vaddr, 8);
    put(e, o + 16, vaddr, 8);
    put(e, o + 24, vaddr, 8);
    put(e, o + 32, filesz, 8);
    put(e, o + 40, memsz, 8);
    put(e, o + 48, align, 8);
  };
  if (seg_size[0]) phdr(1, 5, mem_off[0], seg_size[0], seg_size[0], 4096);
  if (seg_size[1]) phdr(1, 4, mem_off[1], seg_size[1], seg_size[1], 4096);
  if (seg_size[2] || bss) phdr(1, 6, mem_off[2], seg_size[2], seg_size[2] + bss, 4096);
  if (out.dynamic_offset) phdr(2, 6, out.dynamic_offset, dynamic_size, dynamic_size, 8);
  put(e, 56, uint64_t(phnum), 2);
  std::memcpy(out.build_id, data + 0x40, 32);

  logf(LogLevel::info, "loader", "NSO %s: text 0x%x ro 0x%x data 0x%x bss 0x%x, flags 0x%x, dynamic at 0x%llx",
       name.c_str(), unsigned(seg_size[0]), unsigned(seg_size[1]), unsigned(seg_size[2]), unsigned(bss), flags,
       (unsigned long long)out.dynamic_offset);
  return true;
}

}  // namespace nso

Module* module_load_nso_memory(const uint8_t* data, size_t size, const LoadOptions& options, std::string* error) {
  const std::string name = options.name.empty() ? "module" + std::to_string(modules().size()) : options.name;
  nso::Converted image;
  if (!nso::convert(data, size, options.limit, name, image, error)) return nullptr;
  Module* m = module_load_memory(image.elf.data(), image.elf.size(), options, error);
  if (m) m->set_build_id(image.build_id);
  return m;
}

Module* module_load_nso_file(const std::string& path, const LoadOptions& options, std::string* error) {
  LoadOptions opts = options;
  if (opts.name.empty()) {
    const size_t cut = path.find_last_of("/\\");
    opts.name = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    load_fail(error, "cannot open %s", path.c_str());
    return nullptr;
  }
  long long size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  if (size < 1 || uint64_t(size) > kMaxFile) {
    std::fclose(f);
    load_fail(error, "%s has an unreasonable size (%lld)", path.c_str(), size);
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const bool read = fseeko(f, 0, SEEK_SET) == 0 && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!read) {
    load_fail(error, "short read on %s", path.c_str());
    return nullptr;
  }
  return module_load_nso_memory(bytes.data(), bytes.size(), opts, error);
}

}  // namespace zolt
