# Shader cache tests. The SPIR-V fixtures are compiled here from GLSL with
# glslc, and assembled with spirv-as where a module needs an exact pattern.
find_program(BRV_GLSLC glslc REQUIRED)
find_program(BRV_SPIRV_AS spirv-as REQUIRED)
set(shader_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/shader_cache_spv)
file(MAKE_DIRECTORY ${shader_fixture_dir})
file(GLOB shader_fixture_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shader_cache_fixtures/*)
set(shader_fixture_outputs)
foreach(source IN LISTS shader_fixture_sources)
  get_filename_component(name ${source} NAME)
  set(output ${shader_fixture_dir}/${name}.spv)
  if(name MATCHES "\\.spvasm$")
    set(tool ${BRV_SPIRV_AS} --target-env spv1.3)
  else()
    set(tool ${BRV_GLSLC} -O0 -w)
  endif()
  add_custom_command(OUTPUT ${output} COMMAND ${tool} -o ${output} ${source} DEPENDS ${source} VERBATIM)
  list(APPEND shader_fixture_outputs ${output})
endforeach()
add_custom_target(nvn_shader_cache_fixtures DEPENDS ${shader_fixture_outputs})

set(shader_cache_test_dir ${CMAKE_CURRENT_LIST_DIR})
function(shader_cache_test_target target)
  target_compile_definitions(${target} PRIVATE BRV_SHADER_FIXTURES="${shader_fixture_dir}")
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
  brv_area_headers(${target} nvn)
  add_dependencies(${target} nvn_shader_cache_fixtures)
endfunction()

brv_add_test(nvn_shader_cache_test
  SOURCES
    ${shader_cache_test_dir}/shader_cache_key_test.cpp
    ${shader_cache_test_dir}/shader_cache_reflect_test.cpp
    ${shader_cache_test_dir}/shader_cache_records_test.cpp
    ${shader_cache_test_dir}/shader_cache_cache_test.cpp
    ${shader_cache_test_dir}/shader_cache_threads_test.cpp
    ${shader_cache_test_dir}/shader_cache_pack_test.cpp
    ${shader_cache_test_dir}/shader_cache_preload_test.cpp
    ${shader_cache_test_dir}/shader_cache_dump_test.cpp
  LIBS brv_nvn brv_test_guest brv_fixtures
  TIMEOUT 60)
shader_cache_test_target(nvn_shader_cache_test)

# The test game resolves shaders from a guest thread.
target_sources(nvn_game_test PRIVATE ${shader_cache_test_dir}/shader_cache_game_test.cpp)
shader_cache_test_target(nvn_game_test)

# Reflection of damaged modules under AddressSanitizer, the threaded cache
# under ThreadSanitizer and AddressSanitizer. The cache's own sources are
# compiled into each, instrumented; the runtime core they link is not.
get_property(shader_cache_sources GLOBAL PROPERTY BRV_SHADER_CACHE_SOURCES)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_SHADER_TEST_CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(BRV_SHADER_TEST_ZSTD REQUIRED IMPORTED_TARGET libzstd)
include(CheckCXXSourceCompiles)
foreach(sanitizer IN ITEMS address thread)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=${sanitizer})
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=${sanitizer})
  check_cxx_source_compiles("int main() { return 0; }" BRV_HAVE_SANITIZER_${sanitizer})
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT BRV_HAVE_SANITIZER_${sanitizer} OR NOT shader_cache_sources)
    continue()
  endif()
  set(target nvn_shader_cache_${sanitizer}_test)
  set(sources ${shader_cache_test_dir}/shader_cache_threads_test.cpp)
  if(sanitizer STREQUAL "address")
    list(APPEND sources ${shader_cache_test_dir}/shader_cache_reflect_test.cpp)
  endif()
  brv_add_test(${target} SOURCES ${sources} ${shader_cache_sources} LIBS brv_core brv_fixtures PkgConfig::BRV_SHADER_TEST_CRYPTO PkgConfig::BRV_SHADER_TEST_ZSTD
    TIMEOUT 120 PREFIX "${sanitizer}.")
  shader_cache_test_target(${target})
  brv_target_sanitize(${target} ${sanitizer})
endforeach()

# The shader key check through the replay, in the test game on lavapipe.
target_sources(nvn_game_test PRIVATE ${shader_cache_test_dir}/key_check_game_test.cpp)
# Compiled on their own: they share a helper's name with another file of
# their executable.
brv_test_apart(
  ${shader_cache_test_dir}/shader_cache_dump_test.cpp
  ${shader_cache_test_dir}/shader_cache_threads_test.cpp
)
