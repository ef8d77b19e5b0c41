// The back end up on the shared lavapipe device, with the pipeline layer's
// process-wide decisions taken afresh for each test, SPIR-V fixtures and
// records built from them, and spirv-val over rewritten words.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "gfx/vk_gauges.h"
#include "guest/gpu_kit.h"
#include "nvn/backend.h"
#include "nvn/gpu/nvn_gpu.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/spirv_passes.h"

namespace nvnpipe {

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;
using zolt::nvn::shader_cache::DescriptorBinding;
using zolt::nvn::shader_cache::ShaderInfo;
using zolt::nvn::shader_cache::ShaderStage;

// Reads a compiled fixture into 32-bit words in host byte order. A missing or empty file fails the
// test without stopping it and gives back an empty vector. Bytes past the last whole word are
// dropped: 10 bytes give 2 words.
inline std::vector<uint32_t> load_spv(const std::string& name) {
  std::ifstream in(std::string(BRV_PIPE_FIXTURES) + "/" + name + ".spv", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// spirv-val's verdict on `words`, with its output on failure.
inline ::testing::AssertionResult spirv_valid(const std::vector<uint32_t>& words) {
  // mkstemp overwrites the six X's in place, so this has to be a writable array. Afterwards it
  // holds the real name, which the command and the removal below both use.
  char path[] = "/tmp/nvn_pipe_val_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ::testing::AssertionFailure() << "no temporary file";
  // A short write counts as a failure, so that the validator never judges a truncated module.
  const bool written = ::write(fd, words.data(), words.size() * 4) == static_cast<ssize_t>(words.size() * 4);
  ::close(fd);
  // The validator's error stream is folded into its output, since popen reads standard output only
  // and the message would otherwise be lost.
  const std::string command = std::string(BRV_SPIRV_VAL) + " --target-env vulkan1.3 --allow-localsizeid " + path +
                              " 2>&1";
  std::string output;
  // Starts as a failure: if the write falls short or popen returns null, nothing sets it and the
  // verdict cannot come out as success.
  int status = -1;
  if (FILE* p = written ? popen(command.c_str(), "r") : nullptr) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    status = pclose(p);
  }
  // Removed before the verdict is returned, so neither result leaves the file behind.
  std::remove(path);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "spirv-val: " << output;
}

inline DescriptorBinding binding(uint32_t set, uint32_t number, uint32_t type, bool used = true, uint32_t count = 1) {
  DescriptorBinding b;
  b.set = set;
  b.binding = number;
  b.type = type;
  b.count = count;
  b.used = used;
  return b;
}

inline ShaderInfo record(const char* key, ShaderStage stage, std::vector<DescriptorBinding> bindings = {},
                         uint32_t push = 0) {
  ShaderInfo s;
  s.key = key;
  s.stage = stage;
  // The stage is held twice, in the record and in its reflection, and both have to agree.
  s.reflection.stage = stage;
  s.reflection.bindings = std::move(bindings);
  s.push_constant_bytes = push;
  return s;
}

// Every setting of the layer at its default (the cache file off), to be
// read again; the Vulkan object gauges registered, so they read from 0.
inline void reset_pipeline_settings() {
  zolt::config_set("nvn", "pipeline_cache", "");
  zolt::config_set("nvn", "pipeline_cache_save", "auto");
  zolt::config_set("nvn", "pipeline_cache_moltenvk", "0");
  zolt::config_set("nvn", "ballot_fix", "auto");
  zolt::config_set("nvn", "reduced_precision", "0");
  zolt::config_set("nvn", "init_outputs", "1");
  zolt::config_set("nvn", "spirv_salt", "");
  zolt::config_set("nvn", "dynamic_uniforms", "1024");  // past every device's limit
  // These follow the settings above, so that a decision taken again sees the new values and not
  // the last test's.
  pipeline::detail::forget_module_settings();
  pipeline::detail::forget_cache_decisions();
  zolt::vk_gauge_shader_modules();
  zolt::vk_gauge_pipeline_layouts();
  zolt::vk_gauge_descriptor_set_layouts();
}

// SetUp leaves the back end down, so a test can change settings first and then call bring_up()
// itself.
class PipelineTest : public zolt::gputest::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    reset_pipeline_settings();
  }
  // A failed ASSERT returns from this helper only; the calling test carries on.
  void bring_up() { ASSERT_TRUE(zolt::nvn::bring_up(dev(), nullptr, nullptr, true)); }
  void TearDown() override {
    gpu::tear_down();
    shader_cache::detail::set_spirv_pass_stand_ins({});
    pipeline::detail::set_cache_rename(nullptr);
    GpuTest::TearDown();
  }
};

}  // namespace nvnpipe
