# Audio statistics for the run summary.
target_sources(brv_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stats.cpp)
