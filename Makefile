BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test run clean check-asan check-tsan check-clang check-clang-ci check-arm64 check-arm64-ci check-sanitize-build check-profiles check-macos-syntax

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
	@rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-clang $(BUILD)-arm64 $(BUILD)-macos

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


# What CI builds for a subset of executables named as `a|b|...`: those
# executables, less the labels guard, layers and portable, which name tests
# of scripts and need no build.
ci_targets = $(filter-out guard layers portable,$(subst |, ,$(1)))

# The target's toolchain: clang with libc++ in build-clang, GoogleTest built
# from source against it, warnings in our own code as errors, every test.
check-clang: deps
	@cmake -S . -B $(BUILD)-clang -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/clang-libcxx.cmake \
	  -DBRV_GTEST_FROM_SOURCE=ON -DBRV_WERROR=ON -DBRV_BENCH=OFF
	@cmake --build $(BUILD)-clang -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))
	@cd $(BUILD)-clang && ctest -j $(CHECK_JOBS) --output-on-failure --timeout 300 $(if $(CHECK_LABELS),-L '$(CHECK_LABELS)')

# What CI builds with clang: the whole product (the runtime library, the
# launcher, the test game), and the tests of the host layer, the kernel, the
# runtime core, the shader and pipeline caches, the launcher's foundations and
# platform layer, the shared code and the guards, where the two standard
# libraries have answered differently; make check-clang builds and runs all.
CLANG_CI_EXECUTABLES := win_core_test|win_system_test|win_system_host_test|core_abi_test|core_entry_test|kernel_test
CLANG_CI_EXECUTABLES := $(CLANG_CI_EXECUTABLES)|nvn_shader_cache_test|nvn_pipeline_test|launcher_foundations_test|launcher_files_test
CLANG_CI_EXECUTABLES := $(CLANG_CI_EXECUTABLES)|launcher_platform_test|coopproto_relay_test|coopproto_room_code_test|inigrammar_test
CLANG_CI_EXECUTABLES := $(CLANG_CI_EXECUTABLES)|test_guard_test|guard|layers|portable
CLANG_CI_TARGETS := brv_rt brenvia-launcher brv-dev-profile brv_test_game
CLANG_CI_TARGETS += $(call ci_targets,$(CLANG_CI_EXECUTABLES))

check-clang-ci:
	@$(MAKE) --no-print-directory check-clang CHECK_LABELS='^($(CLANG_CI_EXECUTABLES))$$' BUILD_TARGETS='$(CLANG_CI_TARGETS)'

# The runtime, its tests and the test game built for ARM64 in build-arm64,
# every test run under the user-mode emulator with 16 KiB pages but those of
# scripts/arm64-unemulated.txt (see the README). CHECK_LABELS picks test
# executables as for the sanitizer builds; check-arm64-ci runs what CI runs.
ARM64_UNEMULATED := $(shell grep -v '^\#' scripts/arm64-unemulated.txt | grep -v '^$$' | paste -sd'|' -)
# The executables whose every case passes under the emulator.
ARM64_CI_EXECUTABLES := audio_wav_test|coop_crypto_test|coop_node_test|coop_plat_test|coop_transport_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|coop_transport_tsan_test|coop_wire_test|coopproto_relay_test|coopproto_room_code_test|core_abi_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|core_entry_test|games_brv_game_test|games_brv_test|games_brv_topics_game_test|gfx_capture_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|gfx_checkpoint_race_test|gfx_device_game_test|gfx_extras_test|gfx_hdr_race_test|gfx_low_latency_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|gfx_renderer_test|gfx_renderer_window_test|guard|hle_libc_test|inigrammar_test|layers
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|media_movie_game_test|media_movie_test|media_video_test|net_coop_ldn_test|net_coop_tsan_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|net_coop_vsock_test|net_relay_client_address_test|net_relay_client_test|net_relay_client_thread_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|net_relay_e2e_test|net_relay_server_test|net_stack_test|net_tsan_test|nvn_front_program_tsan_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|nvn_front_test|nvn_front_texel_tsan_test|nvn_pool_registry_tsan_test|nvn_shader_cache_address_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|nvn_shader_cache_test|nvn_shader_cache_thread_test|nvn_texture_registry_tsan_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|play_engine_race_test|play_input_race_test|play_input_test|play_logic_test|play_overlay_logic_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|play_selftest_test|play_settings_game_test|play_settings_page_test|play_source_race_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|play_window_test|portable|romfs_test|sdl_library_test|services_audren_dsp_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|services_audren_effects_render_test|services_audren_effects_test|services_audren_render_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|services_audren_tsan_test|services_game_test|services_hid_commands_test|services_hid_race_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|services_hid_sample_test|services_hid_seam_test|services_ldn_linkplay_tsan_test|services_ldn_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|services_ldn_two_process_test|services_minor_fatal_game_test|services_online_tsan_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|services_power_race_test|services_time_shm_race_test|services_tz_test|test_guard_test|ui_controls_play_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|ui_controls_test|ui_window_test|volume_crash_test|volume_full_disk_test|volume_test|win_core_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|win_system_host_test|win_system_test
# Whole under the emulator in the last full run (emulated processor without SVE, tests on the host page).
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|audio_sinks_test|diag_test|gfx_test|nvn_gpu_game_test|nvn_replay_frame_test
ARM64_CI_EXECUTABLES := $(ARM64_CI_EXECUTABLES)|play_frame_test|play_overlay_window_test|play_pacing_test|play_settings_e2e_test
ARM64_CI_LABELS := ^($(ARM64_CI_EXECUTABLES))$$
ARM64_CI_TARGETS := $(call ci_targets,$(ARM64_CI_EXECUTABLES))

check-arm64:
	@scripts/deps.sh arm64
	@cmake -S . -B $(BUILD)-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
	@cmake --build $(BUILD)-arm64 -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))
	@cd $(BUILD)-arm64 && ctest -j $(CHECK_JOBS) --output-on-failure --timeout 900 -E '^($(ARM64_UNEMULATED))$$' $(if $(CHECK_LABELS),-L '$(CHECK_LABELS)')

check-arm64-ci:
	@$(MAKE) --no-print-directory check-arm64 CHECK_LABELS='$(ARM64_CI_LABELS)' BUILD_TARGETS='$(ARM64_CI_TARGETS)'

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

# The GPU tests on the players' drivers' feature sets: lavapipe seen through
# the test-only device-profile layer (tests/vkprofile/) as KosmicKrisp and as
# MoltenVK on an M1, the validation layer above it. The layer's own test,
# then under each profile the picture passes, the replay's GPU draws, the
# textured frame and the whole road. PROFILE=moltenvk (or kosmickrisp) runs
# them under that one; PROFILE_LABELS (ctest -L) and PROFILE_CASES (ctest
# -R) run other tests instead, PROFILE_LABELS=. all of them.
PROFILES := kosmickrisp moltenvk
PROFILE_TARGETS := VkLayer_brv_device_profile vkprofile_layer_test gfx_picture_gpu_test nvn_replay_test nvn_game_test road_test \
  gfx_device_test nvn_texture_pipeline_test nvn_pipeline_test

check-profiles: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(if $(PROFILE_LABELS),VkLayer_brv_device_profile all,$(PROFILE_TARGETS))
	@cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300 -L '^vkprofile_layer_test$$'
	@tests/vkprofile/check-profiles.sh $(BUILD) $(JOBS) '$(or $(PROFILE),$(PROFILES))' \
	  $(if $(PROFILE_LABELS),'$(PROFILE_LABELS)' '$(or $(PROFILE_CASES),.)')

# Every source a macOS build compiles, parsed as macOS would see it (clang,
# libc++, __APPLE__, no _GNU_SOURCE) against the declarations of
# tests/macos/include, in build-macos: the check's own test first, then all.
check-macos-syntax: deps
	@BRV_MACOS_TREE=$(CURDIR)/$(BUILD)-macos JOBS=$(or $(MACOS_JOBS),2) scripts/check-macos-syntax.sh --configure-only
	@BRV_MACOS_TREE=$(CURDIR)/$(BUILD)-macos tests/macos/check_macos_syntax_test.sh scripts/check-macos-syntax.sh
	@BRV_MACOS_TREE=$(CURDIR)/$(BUILD)-macos JOBS=$(or $(MACOS_JOBS),2) scripts/check-macos-syntax.sh
