// The pipeline key file as the prewarm loads it at start: no file crashes
// the reader or puts an impossible record in the store, and a record
// appended afterwards always lands whole on a record boundary, whatever
// the file held before (a torn header, half a record, another layout).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fuzz_runtime.h"
#include "nvn/pipeline/pipeline_keys.h"

namespace pipeline = zolt::nvn::pipeline;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = fuzz::own_folder("fuzz-pipeline-keys") / "pipeline_keys.bin";
  std::filesystem::remove(path.string() + ".bad");
  fuzz::write_file(path, data, size);
  pipeline::PrewarmStore& s = pipeline::prewarm_store();
  std::lock_guard<std::mutex> hold(s.mu);
  s.key_path = path.string();
  pipeline::clear_store_locked();
  pipeline::load_file();
  for (const pipeline::Rec& r : s.graphics)
    if (!pipeline::record_usable(r) || r.compute()) fuzz::finding();
  for (const pipeline::Rec& r : s.compute)
    if (!pipeline::record_usable(r) || !r.compute()) fuzz::finding();
  pipeline::Rec added;
  added.vs_key = pipeline::kComputeMarker;
  added.fs_key = 0x1234;
  pipeline::append_records(&added, 1);
  pipeline::clear_store_locked();  // closes the appender
  std::vector<pipeline::Rec> back;
  if (!pipeline::read_key_file(path.string(), back, false) || back.empty() ||
      std::memcmp(&back.back(), &added, sizeof added) != 0)
    fuzz::finding();
  if ((std::filesystem::file_size(path) - pipeline::kKeyFileHeader) % sizeof(pipeline::Rec) != 0) fuzz::finding();
  return 0;
}
