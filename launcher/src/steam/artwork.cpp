/*
 * Makes simple PNG images in memory: a plain background with one horizontal band in a second
 * colour. artwork_png builds the whole set on its first call, with colours from look_of and bytes
 * from make_png, and returns references into that set. make_png assembles the file from chunks
 * written by put_chunk.
 */
#include "steam/artwork.h"

#include <zlib.h>

#include <array>
#include <mutex>

namespace launcher {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // PNG integers are big-endian, so the top byte goes first: 256 becomes 00 00 01 00.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The length above counts only the data, while the CRC covers type and data, hence the joined
  // body.
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

struct Look {
  unsigned colour;
  unsigned band;
};

Look look_of(ArtworkKind kind, bool testing) {
  switch (kind) {
    case ArtworkKind::wide: return {0x1B2838, 0xE0A030};
    case ArtworkKind::portrait: return {0x22334A, 0xE0A030};
    case ArtworkKind::hero: return {0x0F1820, 0xC08020};
    case ArtworkKind::logo: return {0x000000, 0xF0F0F0};
    case ArtworkKind::icon: return testing ? Look{0x6A2CA0, 0xF0C040} : Look{0x1B2838, 0xE0A030};
  }
  return {0, 0};
}

}  // namespace

std::string make_png(int width, int height, unsigned rgb, unsigned band_rgb) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    // With a height of 256 the band covers rows 102 to 152.
    const bool band = y >= height * 2 / 5 && y < height * 3 / 5;
    const unsigned c = band ? band_rgb : rgb;
    for (int x = 0; x < width; ++x) {
      raw += static_cast<char>((c >> 16) & 0xFF);
      raw += static_cast<char>((c >> 8) & 0xFF);
      raw += static_cast<char>(c & 0xFF);
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  // packed_size goes in as the buffer's capacity and comes back as the compressed length, which
  // the resize below needs.
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

const std::string& artwork_png(ArtworkKind kind, bool testing) {
  static std::once_flag once;
  static std::array<std::string, 6> images;  // five kinds, then the testing icon
  // Concurrent first callers wait here until all images are built; nothing changes them
  // afterwards, so the returned references stay valid while the program runs.
  std::call_once(once, [] {
    for (const ArtworkFile& f : kArtworkFiles) {
      const Look look = look_of(f.kind, false);
      images[static_cast<std::size_t>(f.kind)] = make_png(f.width, f.height, look.colour, look.band);
    }
    const Look testing_look = look_of(ArtworkKind::icon, true);
    images[5] = make_png(256, 256, testing_look.colour, testing_look.band);
  });
  if (kind == ArtworkKind::icon && testing) return images[5];
  return images[static_cast<std::size_t>(kind)];
}

}  // namespace launcher
