# The launcher program; its window entry comes with the window shell.
add_executable(brenvia-launcher ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(brenvia-launcher PRIVATE brv_launcher)
