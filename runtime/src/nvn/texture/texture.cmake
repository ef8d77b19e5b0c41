# The texture pipeline: guest layouts and block-linear tiling, the registry
# of live textures, and the Vulkan images of guest textures.
target_sources(brv_nvn_texture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tegra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texture_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_formats.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_samplers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_untile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_storage_hash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texprep.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texprep_bg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_ww.cpp
  ${CMAKE_CURRENT_LIST_DIR}/texup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_sparse.cpp ${CMAKE_CURRENT_LIST_DIR}/tex_sparse_vk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_readback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_dump.cpp
)

# The untiling compute shader, compiled to SPIR-V words at build time.
find_program(BRV_TEXTURE_GLSLC glslc REQUIRED)
set(brv_texture_gen ${CMAKE_CURRENT_BINARY_DIR}/generated/nvn/texture)
add_custom_command(
  OUTPUT ${brv_texture_gen}/untile_comp.inc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${brv_texture_gen}
  COMMAND ${BRV_TEXTURE_GLSLC} -O -mfmt=c -o ${brv_texture_gen}/untile_comp.inc
          ${CMAKE_CURRENT_LIST_DIR}/shaders/untile.comp
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shaders/untile.comp
  COMMENT "texture untile shader to SPIR-V"
  VERBATIM)
add_custom_target(brv_texture_shaders DEPENDS ${brv_texture_gen}/untile_comp.inc)
add_dependencies(brv_nvn_texture brv_texture_shaders)
target_include_directories(brv_nvn_texture PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)

# ASTC decoding (astc-encoder), the BC7 encoder (vectorised with Highway)
# and the transcoding calls over them: nothing else of the project, so
# tests and benchmarks take them alone.
add_library(brv_nvn_a2b STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bc7/bc7e.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bc7/bc7_pack.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bc7/bc7_simd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2b.cpp
)
target_include_directories(brv_nvn_a2b PUBLIC ${BRV_NVN_TEXTURE_ROOT})
find_package(Threads REQUIRED)
find_package(astcenc REQUIRED)
find_package(hwy REQUIRED)
target_link_libraries(brv_nvn_a2b PUBLIC Threads::Threads PRIVATE astcenc::astcenc hwy::hwy)
# Highway's NEON target asks for the crypto extension by a pragma, which
# GCC does not give the encoder's implicit constructors; as the file's
# baseline it reaches them too (every ARMv8 core of the target has it).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/bc7/bc7_simd.cpp PROPERTIES COMPILE_OPTIONS "-march=armv8-a+crypto")
endif()
# The instruction-set path the installed astc-encoder was built for: its
# command-line tool, built with the library, names it.
set(brv_astcenc_isa "neon")
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(brv_astcenc_isa "sse2")
  find_program(BRV_ASTCENC astcenc)
  if(BRV_ASTCENC)
    execute_process(COMMAND ${BRV_ASTCENC} -version OUTPUT_VARIABLE brv_astcenc_version ERROR_QUIET)
    if(brv_astcenc_version MATCHES "-bit ([A-Za-z0-9.]+)")
      set(brv_astcenc_isa "${CMAKE_MATCH_1}")
    endif()
  endif()
endif()
set(BRV_ASTCENC_ISA "${brv_astcenc_isa}" CACHE INTERNAL "astc-encoder's instruction-set path")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/a2b.cpp PROPERTIES
  COMPILE_DEFINITIONS "BRV_ASTCENC_ISA=\"${brv_astcenc_isa}\"")
target_link_libraries(brv_nvn_texture PUBLIC brv_nvn_a2b)

# Vulkan records are written {sType} with the rest zero.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/tex_untile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex_sparse.cpp ${CMAKE_CURRENT_LIST_DIR}/tex_sparse_vk.cpp
  PROPERTIES COMPILE_OPTIONS "-Wno-missing-field-initializers")

# The host's texture override: the overlay installs it, preparation asks it.
target_sources(brv_nvn_texture PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tex_override.cpp)

# The BC7 patch interface the per-game module draws its icons with.
add_library(brv_nvn_tex_patch STATIC ${CMAKE_CURRENT_LIST_DIR}/tex_patch.cpp)
brv_area_root(brv_nvn_tex_patch nvn)
target_link_libraries(brv_nvn_tex_patch PUBLIC brv_nvn_a2b brv_nvn)
