# Guest module loader, NSO images and .nup packages.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRV_LZ4 REQUIRED IMPORTED_TARGET liblz4)
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nso.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nup.cpp
)
# Modules are placed in the guest address space of the kernel area.
target_link_libraries(brv_core PUBLIC brv_kernel PRIVATE PkgConfig::BRV_LZ4)
# brv_core and brv_kernel call each other: repeat the pair on link lines.
set_property(TARGET brv_core PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
