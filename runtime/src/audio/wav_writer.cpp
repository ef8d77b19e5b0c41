/*
 * Streams 16-bit PCM frames into a WAV file and keeps its size fields nearly current while
 * recording. The header goes out with both sizes zero, and appended frames are added up to the
 * byte limit. After about each second of audio, and again on closing, the sizes are written over
 * the zeros, so a recording that is cut off still states most of its length. data_bytes_ counts
 * only data written in full, and drives the limit, the seeks and the patching.
 */
#include <algorithm>
#include <cstring>

#include "audio/wav.h"
#include "win/file.h"

namespace zolt::audio {
namespace {

// The extensible format's PCM sub-format (KSDATAFORMAT_SUBTYPE_PCM).
constexpr uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_tag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

// Both size fields 0; six channels take the extensible form.
std::vector<uint8_t> header(uint32_t rate, uint32_t channels) {
  const bool extensible = channels == 6;
  std::vector<uint8_t> h;
  put_tag(h, "RIFF");
  put32(h, 0);
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  // The extensible form adds a 2-byte extra size and 22 bytes to the plain 16, giving 40. The
  // whole header is then 68 bytes instead of 44.
  put32(h, extensible ? 40 : 16);
  put16(h, extensible ? 0xFFFE : 1);
  put16(h, static_cast<uint16_t>(channels));
  put32(h, rate);
  put32(h, rate * channels * 2);
  put16(h, static_cast<uint16_t>(channels * 2));
  put16(h, 16);
  if (extensible) {
    put16(h, 22);
    put16(h, 16);
    put32(h, 0x3F);
    h.insert(h.end(), kPcmGuid, kPcmGuid + 16);
  }
  // This chunk comes last, so its size is the header's final four bytes, where patch_header
  // writes.
  put_tag(h, "data");
  put32(h, 0);
  return h;
}

}  // namespace

WavWriter::WavWriter(uint64_t data_limit) : limit_(data_limit) {}

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, uint32_t rate, uint32_t channels) {
  close();
  if (rate == 0 || channels == 0) return false;
  file_ = _wfopen(path.c_str(), L"wb+");
  if (!file_) return false;
  rate_ = rate;
  channels_ = channels;
  frames_ = 0;
  data_bytes_ = 0;
  patched_bytes_ = 0;
  bytes_per_second_ = uint64_t{channels} * 2 * rate;
  const std::vector<uint8_t> h = header(rate, channels);
  header_size_ = h.size();
  if (std::fwrite(h.data(), 1, h.size(), file_) < h.size()) {
    close();
    return false;
  }
  return true;
}

uint64_t WavWriter::append(const int16_t* samples, size_t count) {
  // Samples short of a whole frame are left out: 7 stereo values give 3 frames.
  const uint64_t frames = count / std::max<uint32_t>(channels_, 1);
  if (frames == 0 || !samples || !file_) return 0;
  const uint64_t frame_bytes = uint64_t{channels_} * 2;
  const uint64_t room = limit_ > data_bytes_ ? limit_ - data_bytes_ : 0;
  if (room < frame_bytes) return 0;
  // With 10 bytes of room and 4-byte stereo frames, 2 frames are taken, and the return value tells
  // the caller so.
  const uint64_t n = std::min(room / frame_bytes, frames);
  const size_t values = static_cast<size_t>(n * channels_);
  if (std::fwrite(samples, sizeof(int16_t), values, file_) < values) {
    // The next frames go where these should have: the data stays whole frames.
    std::fseek(file_, static_cast<long>(header_size_ + data_bytes_), SEEK_SET);
    return 0;
  }
  frames_ += n;
  data_bytes_ += n * frame_bytes;
  if (data_bytes_ - patched_bytes_ >= bytes_per_second_) patch_header();
  return n;
}

void WavWriter::patch_header() {
  if (!file_) return;
  uint8_t riff[4], data[4];
  const auto le = [](uint8_t* out, uint64_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // The RIFF size leaves out its own tag and size field: 44 + 1000 - 8 = 1036.
  le(riff, header_size_ + data_bytes_ - 8);
  le(data, data_bytes_);
  // A file that cannot seek (a pipe) keeps its stream intact instead.
  if (std::fseek(file_, 4, SEEK_SET) == 0) {
    std::fwrite(riff, 1, 4, file_);
    std::fseek(file_, static_cast<long>(header_size_ - 4), SEEK_SET);
    std::fwrite(data, 1, 4, file_);
    std::fflush(file_);
    std::fseek(file_, 0, SEEK_END);
  }
  // Moved on even when the seek failed, so a pipe is tried again only after another second of
  // data.
  patched_bytes_ = data_bytes_;
}

void WavWriter::close() {
  if (!file_) return;
  patch_header();
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace zolt::audio
