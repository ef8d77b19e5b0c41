# Guest module loader, NSO images and .nup packages; the loader places the
# modules in the guest address space and binds import resolution to itself.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_LZ4 REQUIRED IMPORTED_TARGET liblz4)
target_sources(brv_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nso.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modules_bind.cpp
)
target_link_libraries(brv_kernel PRIVATE PkgConfig::BRV_LZ4)
