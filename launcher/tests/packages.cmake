# .nup reader, .nup import and unpack, NSP add-on import.
add_library(lpack_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/packages/nsp_writer.cpp)
target_include_directories(lpack_fixtures PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(lpack_fixtures PUBLIC brv_fixtures)

brv_add_test(nup_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nup_reader_test.cpp
  LIBS brv_launcher brv_fixtures
  TIMEOUT 60
  LABELS launcher-packages)

brv_add_test(nup_unpack_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/nup_unpack_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/nup_commands_test.cpp
  LIBS brv_launcher lpack_fixtures
  TIMEOUT 120
  LABELS launcher-packages)
target_include_directories(nup_unpack_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

brv_add_test(nsp_import_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nsp_import_test.cpp
  LIBS brv_launcher lpack_fixtures
  TIMEOUT 60
  LABELS launcher-packages)
target_include_directories(nsp_import_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
