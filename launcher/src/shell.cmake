# The window shell (GTK 3, WebKitGTK 4.1), the embedded web UI, the
# application context and the entry with its run modes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_WEBVIEW REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(BRV_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)
find_program(BRV_NODE node REQUIRED)
find_program(BRV_NPM npm REQUIRED)

set(ui_src ${PROJECT_SOURCE_DIR}/launcher/ui)
set(ui_npm ${CMAKE_BINARY_DIR}/launcher/ui-npm)
set(ui_dist ${CMAKE_BINARY_DIR}/launcher/ui/dist)
set(BRV_UI_DIST_DIR ${ui_dist} CACHE INTERNAL "the web UI's build output")
set(BRV_UI_NODE_MODULES ${ui_npm}/node_modules CACHE INTERNAL "the web UI's npm packages")

# The npm packages of the lock file, installed in the build folder.
add_custom_command(
  OUTPUT ${ui_npm}/node_modules/.brv-installed
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ui_npm}
  COMMAND ${CMAKE_COMMAND} -E copy ${ui_src}/package.json ${ui_src}/package-lock.json ${ui_npm}
  COMMAND ${BRV_NPM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${ui_npm}/node_modules/.brv-installed
  WORKING_DIRECTORY ${ui_npm}
  DEPENDS ${ui_src}/package.json ${ui_src}/package-lock.json
  COMMENT "Installing the web UI's npm packages"
  VERBATIM)

file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS
  ${ui_src}/src/* ${ui_src}/public/* ${ui_src}/index.html ${ui_src}/build.mjs)
add_custom_command(
  OUTPUT ${ui_dist}/.stamp
  COMMAND ${BRV_NODE} ${ui_src}/build.mjs --out ${ui_dist} --modules ${ui_npm}/node_modules
  DEPENDS ${ui_inputs} ${ui_npm}/node_modules/.brv-installed
  COMMENT "Building the web UI"
  VERBATIM)
add_custom_target(brv_ui_dist DEPENDS ${ui_dist}/.stamp)

# Build tool: brotli-compresses the UI into a C++ source with a perfect hash.
add_executable(brv_embed_assets
  ${CMAKE_CURRENT_LIST_DIR}/shell/embed_tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/assets.cpp)
target_include_directories(brv_embed_assets PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(brv_embed_assets PRIVATE PkgConfig::BRV_BROTLI OpenSSL::Crypto)

set(embedded ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${embedded}
  COMMAND brv_embed_assets --dist ${ui_dist} --bridge ${CMAKE_CURRENT_LIST_DIR}/shell/bridge.js
          --icon ${ui_src}/icons/32x32.png --out ${embedded}
  DEPENDS brv_embed_assets ${ui_dist}/.stamp ${CMAKE_CURRENT_LIST_DIR}/shell/bridge.js
          ${ui_src}/icons/32x32.png
  COMMENT "Embedding the web UI"
  VERBATIM)

target_sources(brv_launcher PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_parts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/assets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/page_ipc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell/shell_gtk.cpp
  ${embedded})
target_link_libraries(brv_launcher PUBLIC nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::BRV_WEBVIEW PkgConfig::BRV_BROTLI)
