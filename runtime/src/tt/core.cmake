# Harness core: run control, frame boundary and trace, game probes, the
# deterministic clock, recordings and the harness input source;
# frame-time stepping.
target_sources(brv_tt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/probes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brv_probes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tt_hid.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timestep.cpp
)
