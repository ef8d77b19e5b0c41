# Window shell, embedded web UI, application context, entry and run modes.
add_executable(brv_shell_window_app ${CMAKE_CURRENT_LIST_DIR}/shell_window_app.cpp)
target_link_libraries(brv_shell_window_app PRIVATE brv_launcher)

brv_add_test(shell_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_assets_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shell_ipc_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shell_entry_test.cpp
  LIBS brv_launcher
  TIMEOUT 60
  LABELS shell)
target_compile_definitions(shell_unit_test PRIVATE BRV_EMBED_TOOL="$<TARGET_FILE:brv_embed_assets>")
add_dependencies(shell_unit_test brv_embed_assets)

# The real window under Xvfb, driven through the test hook.
set(BRV_ARTIFACT_DIR ${CMAKE_BINARY_DIR}/artifacts)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(BRV_CAIRO REQUIRED IMPORTED_TARGET cairo)
brv_add_test(shell_window_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_window_test.cpp
  LIBS PkgConfig::BRV_CAIRO nlohmann_json::nlohmann_json
  TIMEOUT 120
  LABELS shell)
target_compile_definitions(shell_window_test PRIVATE
  BRV_SHELL_APP="$<TARGET_FILE:brv_shell_window_app>"
  BRV_ARTIFACT_DIR="${BRV_ARTIFACT_DIR}")
add_dependencies(shell_window_test brv_shell_window_app)

# The page in headless Chromium against the built assets, one test per file;
# a browser is several busy processes, so each file takes three -j slots.
file(GLOB ui_page_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ui/*.test.mjs)
foreach(file ${ui_page_tests})
  get_filename_component(stem ${file} NAME_WE)
  add_test(NAME shell_page_${stem}_test
    COMMAND ${BRV_NODE} --test --test-timeout=240000 ${file})
  set_tests_properties(shell_page_${stem}_test PROPERTIES TIMEOUT 280 PROCESSORS 3 LABELS "shell;ui-pages"
    ENVIRONMENT "BRV_UI_DIST=${BRV_UI_DIST_DIR};BRV_UI_NODE_MODULES=${BRV_UI_NODE_MODULES};BRV_ARTIFACTS=${BRV_ARTIFACT_DIR}")
endforeach()

# The real launcher through a whole setup under Xvfb, with a fixture dump and
# the stand-in build tools.
brv_add_test(launcher_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_e2e_test.cpp
  LIBS brv_launcher brv_fixtures PkgConfig::BRV_CAIRO nlohmann_json::nlohmann_json
  TIMEOUT 240
  PROCESSORS 3
  LABELS ui-e2e)
target_include_directories(launcher_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(launcher_e2e_test PRIVATE
  BRV_LAUNCHER_EXE="$<TARGET_FILE:brenvia-launcher>"
  BRV_ARTIFACT_DIR="${BRV_ARTIFACT_DIR}"
  BUILD_FIXTURES_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures/build")
add_dependencies(launcher_e2e_test brenvia-launcher)
