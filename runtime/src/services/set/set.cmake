# Settings: "set" and "set:sys".
target_sources(brv_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
