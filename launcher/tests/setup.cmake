# Dump check, setup progress reporting and the pinned build tools.
brv_add_test(setup_status_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setup_status_test.cpp
  LIBS brv_launcher)
target_include_directories(setup_status_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

brv_add_test(dumpcheck_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dumpcheck_test.cpp
  LIBS brv_launcher brv_fixtures)

brv_add_test(buildtools_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/buildtools_download_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/buildtools_install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fixtures/setup/http_server.cpp
  LIBS brv_launcher)
target_include_directories(buildtools_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(buildtools_test PRIVATE
  SETUP_FIXTURES_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures/setup")
