# Power state: "apm", "apm:am", "apm:p", "apm:sys" and "psm".
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/power_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power.cpp
)
