BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run clean check-asan check-tsan check-clang

all: build

deps:
	@scripts/deps.sh

# A configured build folder re-configures itself when a CMakeLists.txt
# changes; only a new folder or a changed package list configures here.
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ scripts/packages.txt -nt $(BUILD)/CMakeCache.txt ]; then \
	  cmake -S . -B $(BUILD) -G Ninja; \
	fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300

run: build
	@scripts/run-launcher.sh $(BUILD)

clean:
	@rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-clang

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


# The target's toolchain: clang with libc++ in build-clang, GoogleTest built
# from source against it, warnings in our own code as errors, every test.
check-clang: deps
	@cmake -S . -B $(BUILD)-clang -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake \
	  -DBRV_GTEST_FROM_SOURCE=ON -DBRV_WERROR=ON -DBRV_BENCH=OFF
	@cmake --build $(BUILD)-clang -j $(JOBS)
	@cd $(BUILD)-clang && ctest -j $(CHECK_JOBS) --output-on-failure --timeout 300
