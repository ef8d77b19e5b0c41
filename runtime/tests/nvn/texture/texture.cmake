# The texture pipeline's cases, on the CPU and on lavapipe with the
# validation layer on: one executable, to which the other files of the
# folder add theirs. Every case runs in a process of its own, so the ASTC
# input dump reads its folder afresh in each, and the BC7 cache's writer may
# fork and mount.
# Texture images on lavapipe; layouts, tiling and the registry on the CPU.
brv_add_test(nvn_texture_pipeline_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/images_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/game_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tiling_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp
  LIBS brv_gpu_kit brv_test_guest brv_nvn brv_fixtures ${CMAKE_DL_LIBS}
  TIMEOUT 300)
target_include_directories(nvn_texture_pipeline_test PRIVATE ${BRV_RT_TESTS}/nvn/gpu ${BRV_RT_TESTS}/nvn/texture
  ${BRV_RT_TESTS})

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
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/a2b_test.cpp)
target_link_libraries(nvn_texture_pipeline_test PRIVATE brv_nvn_a2b hwy::hwy)
target_compile_definitions(nvn_texture_pipeline_test PRIVATE BRV_ASTCENC_TOOL="${BRV_ASTCENC_TOOL}"
                           BRV_ASTCENC_ISA="${BRV_ASTCENC_ISA}")

# BC7 output decoded by lavapipe next to the tests' own decoder.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/a2b_gpu_test.cpp)

# The BC7 cache's files and texture preparation, on the CPU.
target_sources(nvn_texture_pipeline_test PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/cache_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prep_test.cpp)

# The ASTC input dump, which reads its folder once per process.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/dump_test.cpp)

# The BC7 cache's writer killed at every step, and on a full disk and a
# read-only folder.
target_sources(nvn_texture_pipeline_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cache_disk_test.cpp)
