// The pipeline keys the game has needed, kept across runs: the 304-byte
// record of one pipeline, its digest, the key file "pipeline_keys.bin" and
// the seed file "pipeline_seed.nxpk", the in-memory store the prewarm and
// the pipeline prepare mode share, and the turning of a record back into a
// pipeline.
#pragma once

#include <volk.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nvn/pipeline/graphics.h"

namespace zolt::nvn::pipeline {

struct ProgLayout;

// The first word of a compute record.
constexpr uint64_t kComputeMarker = 0xC5C5C5C5C5C5C5C5ull;
// The store and a file read never hold more.
constexpr size_t kRecordCap = 400000;
constexpr char kKeyFileMagic[8] = {'N', 'X', 'P', 'K', 'E', 'Y', 'S', '1'};
constexpr size_t kKeyFileHeader = 16;

// Graphics: the three stage key numbers and the key's state bytes.
// Compute: the marker, the shader's key number, the layout key, zeros.
struct Rec {
  uint64_t vs_key = 0;
  uint64_t fs_key = 0;
  uint64_t gs_key = 0;
  uint8_t state[kKeyBodyBytes] = {};
  bool compute() const { return vs_key == kComputeMarker; }
};
static_assert(sizeof(Rec) == 304 && std::has_unique_object_representations_v<Rec>);

uint64_t digest_of(const uint64_t* words, const uint8_t* state);
inline uint64_t digest_of(const Rec& r) { return digest_of(&r.vs_key, r.state); }

// A shader key read as hexadecimal; 0 for none or a key with another
// character. And back: 16 lower-case digits.
uint64_t shader_key_number(const std::string& key);
std::string shader_key_text(uint64_t number);

// False for a key with a tessellation stage or without a vertex shader.
bool rec_of(const GraphicsKey& key, Rec* out);
// Whether a record read from disk describes state Vulkan may be given.
bool record_usable(const Rec& rec);

// One key or seed file into `out` (up to the record cap). A bad or short
// header (an empty file too) is logged and gives false; the own key file is
// then deleted when it held only the start of this build's header, else
// moved aside to "<path>.bad".
bool read_key_file(const std::string& path, std::vector<Rec>& out, bool own);

// The prewarm state: one lock over the records, shared by the prewarm and
// the pipeline prepare mode.
struct PrewarmStore {
  std::mutex mu;
  bool enabled = false;
  std::string key_path;
  std::vector<Rec> graphics, compute;
  std::unordered_set<uint64_t> digests;
  // Key number -> graphics positions. Not a multimap: libc++ inserts an
  // equal key after every earlier one, so a shader that many records share
  // made loading quadratic.
  std::unordered_map<uint64_t, std::vector<size_t>> shader_index;
  uint64_t recorded = 0;
  uint64_t loaded = 0;
};
PrewarmStore& prewarm_store();

// Lock held for all four.
void append_records(const Rec* recs, size_t n);
void add_rec_locked(const Rec& rec);
void load_file();
size_t merge_seed_locked();
// Empties the store (the key path and enabled stay).
void clear_store_locked();

// A key and layout from a graphics record's shaders in the shader cache.
bool stub_key(const Rec& rec, GraphicsKey& key, const ProgLayout*& layout);
// `found`: the record's shaders (and layout) were there. Graphics records
// return the pipeline through `out`; the caller owns it.
bool build_record(const Rec& rec, bool* found, VkPipeline* out);
// Hands a graphics record to the pipeline library's prebuild.
void queue_parts(const Rec& rec, bool urgent);

namespace detail {
// Tests: a smaller record cap; 0 restores the real one.
void set_record_cap(size_t cap);
size_t record_cap();
}  // namespace detail

}  // namespace zolt::nvn::pipeline
