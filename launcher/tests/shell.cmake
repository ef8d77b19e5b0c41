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

# The page in headless Chromium against the built assets.
add_test(NAME shell_page_test
  COMMAND ${BRV_NODE} --test --test-timeout=150000 ${CMAKE_CURRENT_LIST_DIR}/ui/)
set_tests_properties(shell_page_test PROPERTIES TIMEOUT 180 LABELS shell
  ENVIRONMENT "BRV_UI_DIST=${BRV_UI_DIST_DIR};BRV_UI_NODE_MODULES=${BRV_UI_NODE_MODULES};BRV_ARTIFACTS=${BRV_ARTIFACT_DIR}")
