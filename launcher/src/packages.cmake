# .nup packages (reader, import and unpack) and NSP add-on import.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_LAUNCHER_ZSTD REQUIRED IMPORTED_TARGET libzstd)

target_sources(brv_launcher PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/nup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nup_import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nsp.cpp
)
target_link_libraries(brv_launcher PUBLIC PkgConfig::BRV_LAUNCHER_ZSTD)
