target_sources(brv_services PRIVATE ${CMAKE_CURRENT_LIST_DIR}/album.cpp)
target_link_libraries(brv_services PRIVATE brv_png)
