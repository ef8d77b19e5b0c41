# Dump check, setup progress reporting, the pinned build tools and the HTTP
# client they download with.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3 REQUIRED)

# Facts of the supported game release and the pinned tool downloads: release
# configuration, set when the launcher is built for a release.
set(BRV_DUMP_GAME_DATA_PROBE "Data/Param" CACHE STRING
    "Game-data folder two levels below romfs/ that the dump check probes")
set(BRV_DUMP_OLDER_BUILD_ID "00000000000000000000000000000000" CACHE STRING
    "First 32 hex digits of the main module build id of the known older game release")
set(BRV_TOOL_PYTHON_URL
    "https://github.com/astral-sh/python-build-standalone/releases/download/20261013/cpython-3.13.16%2B20261013-aarch64-apple-darwin-install_only_stripped.tar.gz"
    CACHE STRING "Address of the pinned Python runtime")
set(BRV_TOOL_LZ4_URL
    "https://files.pythonhosted.org/packages/cp313/l/lz4/lz4-4.4.5-cp313-cp313-macosx_11_0_arm64.whl"
    CACHE STRING "Address of the pinned lz4 wheel")
set(BRV_TOOL_CAPSTONE_URL
    "https://files.pythonhosted.org/packages/py3/c/capstone/capstone-5.0.9-py3-none-macosx_11_0_arm64.whl"
    CACHE STRING "Address of the pinned capstone wheel")
set(BRV_TOOL_ZIG_URL "https://ziglang.org/download/0.17.0/zig-aarch64-macos-0.17.0.tar.xz"
    CACHE STRING "Address of the pinned Zig toolchain")
foreach(tool PYTHON LZ4 CAPSTONE ZIG)
  set(BRV_TOOL_${tool}_SHA256 "" CACHE STRING "SHA-256 (64 lower-case hex digits) of the pinned ${tool} download")
  if(NOT BRV_TOOL_${tool}_SHA256 MATCHES "^[0-9a-f]{64}$")
    message(STATUS "BRV_TOOL_${tool}_SHA256 is not set: setup refuses that download")
  endif()
endforeach()

target_sources(brv_launcher PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buildtools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dumpcheck.cpp
)
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/dumpcheck.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "BRV_DUMP_GAME_DATA_PROBE=\"${BRV_DUMP_GAME_DATA_PROBE}\""
  "BRV_DUMP_OLDER_BUILD_ID=\"${BRV_DUMP_OLDER_BUILD_ID}\"")
set(tool_definitions)
foreach(tool PYTHON LZ4 CAPSTONE ZIG)
  list(APPEND tool_definitions
    "BRV_TOOL_${tool}_URL=\"${BRV_TOOL_${tool}_URL}\""
    "BRV_TOOL_${tool}_SHA256=\"${BRV_TOOL_${tool}_SHA256}\"")
endforeach()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/buildtools.cpp APPEND PROPERTY COMPILE_DEFINITIONS ${tool_definitions})
target_link_libraries(brv_launcher PUBLIC CURL::libcurl OpenSSL::Crypto nlohmann_json::nlohmann_json)
