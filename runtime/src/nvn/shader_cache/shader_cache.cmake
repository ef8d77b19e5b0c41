# Shader cache: shader keys and control sections, SPIR-V reflection, shader
# records, the cache folder with its lookup and loading, the preload pack
# and archive segments, preload, rescan and missing-shader dumps, and the
# layout of a compute shader's driver bank, which its records carry.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_NVN_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(BRV_NVN_ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_link_libraries(brv_nvn_shader_cache PUBLIC PkgConfig::BRV_NVN_CRYPTO PkgConfig::BRV_NVN_ZSTD)
set(brv_shader_cache_sources
  ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reflect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shader_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute_table.cpp
)
target_sources(brv_nvn_shader_cache PRIVATE ${brv_shader_cache_sources})
# The sanitizer builds of the tests compile these sources themselves.
set_property(GLOBAL PROPERTY BRV_SHADER_CACHE_SOURCES ${brv_shader_cache_sources})
# The SPIR-V rewrites behind spirv_passes.cpp.
target_sources(brv_nvn_shader_cache PRIVATE ${CMAKE_CURRENT_LIST_DIR}/spirv_module.cpp ${CMAKE_CURRENT_LIST_DIR}/spirv_outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_xfb.cpp ${CMAKE_CURRENT_LIST_DIR}/spirv_int_inputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_passes.cpp ${CMAKE_CURRENT_LIST_DIR}/spirv_init_outputs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spirv_precision.cpp ${CMAKE_CURRENT_LIST_DIR}/spirv_ballot.cpp)
