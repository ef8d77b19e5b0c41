# The renderer's DSP: command list and commands, data sources, resampler,
# upsampler, filters, mixes and outputs. Fused steps are written out with
# std::fma and nothing else may fuse; with the CPU's FMA unit they cost one
# instruction instead of a library call.
include(CheckCXXSourceRuns)
if(NOT DEFINED BRV_AUDREN_HAS_FMA)
  set(CMAKE_REQUIRED_FLAGS -mfma)
  check_cxx_source_runs("int main() { return __builtin_cpu_supports(\"fma\") ? 0 : 1; }" BRV_AUDREN_HAS_FMA)
  unset(CMAKE_REQUIRED_FLAGS)
endif()
set(BRV_AUDREN_DSP_FLAGS -ffp-contract=off CACHE INTERNAL "compile options of the renderer's DSP sources")
if(BRV_AUDREN_HAS_FMA AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(BRV_AUDREN_DSP_FLAGS -ffp-contract=off -mfma CACHE INTERNAL "compile options of the renderer's DSP sources")
endif()

set(brv_audren_dsp_sources
  ${CMAKE_CURRENT_LIST_DIR}/command_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/adpcm_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler_lanes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_source_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_source_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/biquad_filter_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mix_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/depop_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upsampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delay_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effect_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ring_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delay_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb3d_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dynamics_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Utils/fault.cpp
)
target_sources(brv_services PRIVATE ${brv_audren_dsp_sources})
set_source_files_properties(${brv_audren_dsp_sources} PROPERTIES COMPILE_OPTIONS "${BRV_AUDREN_DSP_FLAGS}")
# The resampler's lanes are compiled once per instruction set (Highway's
# foreach_target), which a merged file cannot hold.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/resampler_lanes.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
find_package(hwy REQUIRED)
target_link_libraries(brv_services PRIVATE hwy::hwy)
