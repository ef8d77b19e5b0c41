# Texture images on lavapipe with the validation layer on.
brv_add_test(nvn_texture_images_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/images_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn
  TIMEOUT 300)
target_include_directories(nvn_texture_images_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu)

# Layouts, tiling and the registry: pure CPU.
brv_add_test(nvn_texture_layout_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiling_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS brv_nvn
  TIMEOUT 60)

# The registry on several threads at once, under ThreadSanitizer.
brv_add_test(nvn_texture_registry_tsan_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/registry_tsan_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tsan_stand_ins.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/texture/texture_registry.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/gpu/upper_calls.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/texture/tex_hash.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/texture/tex_stages.cpp
    ${PROJECT_SOURCE_DIR}/runtime/src/nvn/gpu/format_table.cpp
  LIBS brv_core brv_gfx
  TIMEOUT 120)
brv_target_sanitize(nvn_texture_registry_tsan_test thread)
brv_area_headers(nvn_texture_registry_tsan_test nvn)

# ASTC decoding, BC7 encoding and the transcoding calls: pure CPU; the
# astc-encoder tool makes the ASTC data and the reference decoding.
find_program(BRV_ASTCENC_TOOL astcenc REQUIRED)
find_package(hwy REQUIRED)
brv_add_test(nvn_texture_a2b_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2b_test.cpp
  LIBS brv_nvn_a2b hwy::hwy
  TIMEOUT 120)
target_compile_definitions(nvn_texture_a2b_test PRIVATE BRV_ASTCENC_TOOL="${BRV_ASTCENC_TOOL}"
                           BRV_ASTCENC_ISA="${BRV_ASTCENC_ISA}")

# BC7 output decoded by lavapipe next to the tests' own decoder.
brv_add_test(nvn_texture_a2b_gpu_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/a2b_gpu_test.cpp
  LIBS brv_gpu_kit brv_nvn
  TIMEOUT 300)

# The BC7 cache's files and texture preparation, on the CPU.
brv_add_test(nvn_texture_prep_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cache_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/prep_test.cpp
  LIBS brv_test_guest brv_nvn ${CMAKE_DL_LIBS}
  TIMEOUT 120)

# The ASTC input dump reads its folder once per process: a process of its own.
brv_add_test(nvn_texture_dump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dump_test.cpp
  LIBS brv_test_guest brv_nvn
  TIMEOUT 60)

# The BC7 cache's writer killed at every step, and on a full disk and a
# read-only folder: a process of its own, since it forks and mounts.
brv_add_test(nvn_texture_cache_disk_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cache_disk_test.cpp
  LIBS brv_test_guest brv_nvn brv_fixtures
  TIMEOUT 180)
