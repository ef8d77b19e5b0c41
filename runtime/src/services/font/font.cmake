# Shared fonts: "pl:u" and "pl:s".
target_sources(brv_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/font.cpp)
