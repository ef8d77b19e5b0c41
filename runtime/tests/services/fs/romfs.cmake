# RomFS image over host folder layers and .nup packages.
brv_add_test(romfs_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/romfs_layout_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/romfs_read_test.cpp
  LIBS brv_services brv_fixtures brv_test_guest
  TIMEOUT 60)
