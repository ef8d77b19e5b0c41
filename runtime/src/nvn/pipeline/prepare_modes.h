// The two headless preparations behind gpl_prepare and prewarm_prepare
// (pipeline.h): the shader prepare mode builds the library parts of every
// program in "programs.bin", the pipeline prepare mode every recorded
// pipeline; each remembers in a state file what is done for this driver.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "nvn/pipeline/prepare_options.h"


namespace zolt::nvn::pipeline {

// The shader prepare mode's run key for a list of `programs` records.
std::string prepare_key(uint64_t programs);
bool prepare_state_ready(const std::string& state_path, const std::string& key);
// Through "<path>.tmp" and a rename.
void write_prepare_state(const std::string& state_path, const std::string& key, const ShaderPrepareResult& result);

std::string pipelines_state_key();
void write_pipelines_state(const std::string& path, const std::string& key, const std::set<uint64_t>& done);

namespace detail {

bool run_gpl_prepare(const ShaderPrepareOptions& options, ShaderPrepareResult* result);
bool run_prewarm_prepare(const PipelinePrepareOptions& options, PipelinePrepareResult* result);

// Build threads: the asked count when above 0, else the hardware's less
// two (1 on 3 or fewer).
int prepare_threads(int32_t asked, unsigned hardware);
// Tests: the hardware thread count the preparations see; 0 is the real one.
void set_hardware_threads(unsigned n);
unsigned hardware_threads();

// The ASCII letters and digits of a driver name, at most 32, or "vulkan".
std::string driver_word(const char* driver_name);
// The state file beside the key file: "pipelines-<word>.state".
std::string pipelines_state_path(const std::string& key_path, const std::string& word);
// The done set of a state file written for `key`; empty for another key.
std::set<uint64_t> read_pipelines_state(const std::string& path, const std::string& key);

// The driver shader cache's key: "metal=<identity or shared>/<OS build>/
// <birth time of the driver's cache folder, or none>".
std::string metal_cache_key_of(const std::string& identity, const std::string& os_build, const std::string& birth);
// Tests: the folder whose birth time enters the key; empty: the real one.
void set_driver_cache_dir(const std::string& dir);

}  // namespace detail

}  // namespace zolt::nvn::pipeline

namespace zolt::platform {
// The stand-in on this host for the per-program shader cache's key.
std::string mac_metal_cache_key();
}  // namespace zolt::platform
