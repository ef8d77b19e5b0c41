BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run clean check-asan check-tsan check-arm64

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

run: build
	@scripts/run-launcher.sh $(BUILD)

clean:
	@rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-arm64

# Sanitizer builds in build-asan and build-tsan; options and suppressions are
# in sanitize/. CHECK_LABELS picks test executables (a ctest label regex),
# CHECK_JOBS the parallel cases.
CHECK_JOBS ?= $(JOBS)
# The runtime's kernel, IPC, memory, services and host-layer tests, and the
# threaded areas: the GPU core and replay, textures, pipelines and the
# shader cache's workers, the audio renderer and sinks (the WAV tee's
# writer too), play mode and input, co-op and relay, and the launcher's
# task pool, relay engine and play flow.
RUNTIME_CORE_LABELS := ^(kernel|ipc|svc|memsvc|mem_.*|win_.*|services_.*|savedata|fsp|romfs|volume|volume_crash)_test$$
THREADED_LABELS := ^(nvn_gpu_.*|nvn_replay.*|nvn_texture_.*|nvn_pipeline.*|nvn_shader_cache|audio_sinks|audio_wav|play_.*|net_.*|coop_.*|launcher_(command_core|relay|play))_test$$
TSAN_LABELS := $(RUNTIME_CORE_LABELS)|$(THREADED_LABELS)

check-asan: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DBRV_SANITIZE=address,undefined
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest -j $(CHECK_JOBS) --output-on-failure --timeout 600 $(if $(CHECK_LABELS),-L '$(CHECK_LABELS)')

check-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DBRV_SANITIZE=thread
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	@cd $(BUILD)-tsan && ctest -j $(CHECK_JOBS) --output-on-failure --timeout 600 -L '$(or $(CHECK_LABELS),$(TSAN_LABELS))'


# The runtime, its tests and the test game built for ARM64 in build-arm64,
# every test run under the user-mode emulator with 16 KiB pages (see the
# README). CHECK_LABELS picks test executables as for the sanitizer builds.
check-arm64:
	@scripts/deps.sh arm64
	@cmake -S . -B $(BUILD)-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
	@cmake --build $(BUILD)-arm64 -j $(JOBS)
	@cd $(BUILD)-arm64 && ctest -j $(CHECK_JOBS) --output-on-failure --timeout 900 $(if $(CHECK_LABELS),-L '$(CHECK_LABELS)')
