target_sources(brv_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/acc.cpp)
