# Album screenshots: photos read back with libpng. Every case runs in a
# process of its own.
find_package(PNG REQUIRED)
brv_add_test(services_album_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/album_test.cpp
  LIBS brv_test_guest brv_kernel brv_services brv_play brv_tt brv_games PNG::PNG
  TIMEOUT 60)
