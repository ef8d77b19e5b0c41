# Album screenshots: photos read back with libpng. Every case runs in a
# process of its own.
target_sources(services_ipc_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/album_test.cpp)
