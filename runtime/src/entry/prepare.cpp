/*
 * Runs shader or pipeline preparation on a headless device and reports it as text lines plus an
 * exit code. Both modes go through one template, run_prepare, and differ only in their options,
 * the worker they pass and the formatter of the closing line. The template attaches a
 * ProgressPrinter to the options just before the run, so lines printed during the work and the
 * result line go to the same stream. The back end holds a raw pointer to the device, which fixes
 * the order of set-up and tear-down.
 */
#include "entry/prepare.h"

#include <memory>

#include "core/log.h"
#include "entry/init.h"
#include "gfx/device.h"
#include "nvn/backend.h"
#include "win/error.h"

namespace zolt {
namespace detail {
namespace {

constexpr uint64_t kProgressEveryNs = 250000000ull;

uint64_t host_now_ns() { return zwin::mono_ns(); }

// Flushes after each line because output to a pipe is normally block buffered, and a reader there
// would otherwise see the lines late and in bursts.
void print_line(std::FILE* out, const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}


// One preparation: headless device, back end without renderer, the run,
// the result line, then the back end and device go and the runtime stops.
template <typename Options, typename Result, typename Run, typename DoneLine>
int run_prepare(std::FILE* out, Options options, Run run, DoneLine done_line) {
  gfx::DeviceDesc device_desc;
  device_desc.app_name = "zolt";
  device_desc.headless = 1;
  std::string error;
  std::unique_ptr<gfx::Device> device = gfx::Device::create(device_desc, &error);
  if (!device) {
    print_line(out, "prepare: error graphics device: " + error);
    return 1;
  }
  nvn::BackendDesc backend;
  backend.device = device.get();
  if (!nvn::install_backend(backend)) {
    print_line(out, "prepare: error the graphics back end did not start");
    return 1;
  }

  options.progress = ProgressPrinter(out, host_now_ns);
  Result result{};
  const bool ok = run(options, &result);
  if (!ok) {
    print_line(out, "prepare: error " + result.error);
  } else {
    // A ready result replaces the counter line. A cancelled run still counts as ok here, so it
    // prints its counters with " cancelled" at the end and leaves with code 3.
    print_line(out, result.ready ? std::string("prepare: ready") : done_line(result));
  }

  // The back end goes first because it was given the device as a plain pointer; resetting the
  // device earlier would leave that pointer dangling.
  nvn::shutdown_backend();
  device.reset();
  shutdown();
  if (!ok) return 1;
  return result.cancelled ? 3 : 0;
}

}  // namespace

// Time counts from construction, so a run's first line waits a quarter second unless its first
// call already has done >= total.
ProgressPrinter::ProgressPrinter(std::FILE* out, uint64_t (*now_ns)())
    : out_(out), now_ns_(now_ns), last_ns_(now_ns()) {}

bool ProgressPrinter::operator()(uint64_t done, uint64_t total) {
  const uint64_t now = now_ns_();
  // With calls 100, 260 and 400 ms after construction and work left, only the one at 260 ms
  // prints, as 400 is just 140 ms later. A total of 0 prints on each call.
  if (done >= total || now - last_ns_ >= kProgressEveryNs) {
    std::fprintf(out_, "prepare: %llu %llu\n", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total));
    std::fflush(out_);
    last_ns_ = now;
  }
  return true;
}

std::string shader_done_line(const nvn::ShaderPrepareResult& r) {
  return strf("prepare: done programs=%llu prepared=%llu missing=%llu failed=%llu parts=%llu fast=%llu seconds=%.1f%s",
                static_cast<unsigned long long>(r.programs), static_cast<unsigned long long>(r.prepared),
                static_cast<unsigned long long>(r.missing), static_cast<unsigned long long>(r.failed),
                static_cast<unsigned long long>(r.parts), static_cast<unsigned long long>(r.fast), r.seconds,
                r.cancelled ? " cancelled" : "");
}

std::string pipeline_done_line(const nvn::PipelinePrepareResult& r) {
  return strf("prepare: done pipelines=%llu built=%llu missing=%llu failed=%llu slow=%llu added=%llu seconds=%.1f%s",
                static_cast<unsigned long long>(r.pipelines), static_cast<unsigned long long>(r.built),
                static_cast<unsigned long long>(r.missing), static_cast<unsigned long long>(r.failed),
                static_cast<unsigned long long>(r.slow), static_cast<unsigned long long>(r.added), r.seconds,
                r.cancelled ? " cancelled" : "");
}

int prepare_shaders_to(std::FILE* out, bool if_needed, int threads, const std::string& programs) {
  nvn::ShaderPrepareOptions options;
  options.programs = programs;
  options.if_needed = if_needed;
  options.threads = threads;
  return run_prepare<nvn::ShaderPrepareOptions, nvn::ShaderPrepareResult>(
      out, std::move(options), nvn::prepare_shaders, shader_done_line);
}

int prepare_pipelines_to(std::FILE* out, bool if_needed, int threads) {
  nvn::PipelinePrepareOptions options;
  options.if_needed = if_needed;
  options.threads = threads;
  return run_prepare<nvn::PipelinePrepareOptions, nvn::PipelinePrepareResult>(
      out, std::move(options), nvn::prepare_pipelines, pipeline_done_line);
}

}  // namespace detail

int prepare_shaders_main(bool if_needed, int threads, const std::string& programs) {
  return detail::prepare_shaders_to(stdout, if_needed, threads, programs);
}

int prepare_pipelines_main(bool if_needed, int threads) { return detail::prepare_pipelines_to(stdout, if_needed, threads); }

}  // namespace zolt
