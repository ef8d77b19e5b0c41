// The road game's sound computed here from what the audio renderer is said
// to do: the ADPCM decoder, the reverb's delay lines and feedback network
// in doubles, the mix of both voices into the final mix and the 16-bit
// device frames. Also the WAV files the tee writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace road {

// Interleaved stereo samples of a 16-bit stereo 48 kHz WAV file; empty with
// `error` set when the file is not one.
std::vector<int16_t> read_wav(const std::string& path, std::string* error);

// The ADPCM voice's samples, decoded.
std::vector<int32_t> decode_adpcm(const std::vector<uint8_t>& bytes, const int16_t coefficients[16], uint32_t samples);

// The first `frames` stereo sample frames the device receives: the 16-bit
// voice on both channels plus the rounded output of the reverb over the
// ADPCM voice, clamped to 16 bits.
std::vector<int16_t> expected_output(size_t frames);

}  // namespace road
