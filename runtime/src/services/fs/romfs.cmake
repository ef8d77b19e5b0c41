# RomFS image over host folder layers.
target_sources(brv_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/romfs.cpp)
