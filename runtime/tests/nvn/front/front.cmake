# The NVN front-end: the entry table, thunks and loader, command buffers and
# records, programs; memory pools, buffers, texture and sampler pools,
# samplers and textures through their thunks with the texture layouts they
# are built on; the device, queue, sync, event and window entry points; and
# one frame recorded through the entry points and submitted to the back end
# on lavapipe. Every case runs in a process of its own, so cases may rely on
# the process-wide tables (entry statistics, handles, pools) starting empty.
brv_add_test(nvn_front_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/front_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_thunk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_loader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_cmdbuf_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_memory_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/texture_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_sampler_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_texture_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_device_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/front_frame_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 120)

# The test game's guest records command lists through the loader, end to end.
target_sources(nvn_gpu_game_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/front_game_test.cpp)

# CPU texel copies of one texture from many threads, under ThreadSanitizer:
# the texture entry points, layouts and tiling are compiled again,
# instrumented, into this test.
brv_add_test(nvn_front_texel_tsan_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/front_texel_tsan_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/front/api_texture.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/gpu/nvn_objects.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/gpu/pool_registry.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/texture/tegra.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/texture/texture_layout.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/gpu/format_table.cpp
  LIBS brv_games brv_gfx
  TIMEOUT 120)
brv_target_sanitize(nvn_front_texel_tsan_test thread)
# Its second copies of the front's units and its stand-ins for the texture
# pipeline clash with the library's under mold's archive rules; the default
# linker keeps the first definition, the test's own, also where a library
# member it pulls for another name defines one of them too.
target_link_options(nvn_front_texel_tsan_test PRIVATE -fuse-ld=bfd -Wl,--allow-multiple-definition)
brv_area_headers(nvn_front_texel_tsan_test nvn)

# Programs set again while a reader walks a recorded program's stages, under
# ThreadSanitizer: the program and state units are compiled again,
# instrumented, into this test (the library's copies are not linked).
brv_add_test(nvn_front_program_tsan_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/front_program_test.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/front/api_program.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/front/api_cmd_state.cpp
  LIBS brv_test_guest brv_nvn
  PREFIX tsan.
  TIMEOUT 120)
brv_target_sanitize(nvn_front_program_tsan_test thread)
