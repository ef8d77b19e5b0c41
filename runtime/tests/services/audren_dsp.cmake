# The renderer's DSP core against references the tests compute themselves:
# command list and buffer, estimators, data sources and the resampler,
# filters, mixes and depop, outputs. The test sources build like the DSP
# (no implicit fused multiply-adds) so their plain references round alike.
set(audren_tests ${CMAKE_CURRENT_LIST_DIR}/audren)
brv_add_test(services_audren_dsp_test
  SOURCES
    ${audren_tests}/list_test.cpp
    ${audren_tests}/estimator_test.cpp
    ${audren_tests}/data_source_test.cpp
    ${audren_tests}/resampler_test.cpp
    ${audren_tests}/mix_test.cpp
    ${audren_tests}/filter_test.cpp
    ${audren_tests}/output_test.cpp
  LIBS brv_services
  TIMEOUT 60)
target_include_directories(services_audren_dsp_test PRIVATE ${PROJECT_SOURCE_DIR}/runtime/tests)
target_compile_options(services_audren_dsp_test PRIVATE -ffp-contract=off)
