BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run clean check-asan check-tsan check-sanitize-build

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
	@rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan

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

# CI's check that the sanitizer trees still build, far lighter than a
# sanitizer run: each tree configured, the guard's own test built and run
# there with the case-properties guard (both through scripts/sanitize-env.sh),
# and in the AddressSanitizer tree the files of services_game_test compiled
# for their diagnostics as that tree merges them (beside the ELF fixtures,
# which <link.h>'s macros once broke there).
check-sanitize-build: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DBRV_SANITIZE=address,undefined > /dev/null
	@scripts/sanitize-compile.sh $(BUILD)-asan services_game_test
	@cmake --build $(BUILD)-asan -j $(JOBS) --target test_guard_test
	@cd $(BUILD)-asan && ctest -j $(CHECK_JOBS) --output-on-failure -L '^(test_guard_test|guard)$$'
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DBRV_SANITIZE=thread > /dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target test_guard_test
	@cd $(BUILD)-tsan && ctest -j $(CHECK_JOBS) --output-on-failure -L '^(test_guard_test|guard)$$'
