# The native co-op module: platform shims, crypto, wire codec, the node, the
# transport and DNS-SD discovery. Its objects go into brv_net, so the runtime
# library carries them.
set(BRV_COOP_NODE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cplat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ccrypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cauth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cwire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cnode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ctransport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cstation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cdisc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cdisc_dnssd.cpp
  CACHE INTERNAL "")
target_sources(brv_net PRIVATE ${BRV_COOP_NODE_SOURCES})

# Avahi's dns_sd compatibility library serves DNS-SD where it is installed.
find_path(BRV_DNS_SD_INCLUDE dns_sd.h PATH_SUFFIXES avahi-compat-libdns_sd)
find_library(BRV_DNS_SD_LIBRARY NAMES dns_sd)
if(BRV_DNS_SD_INCLUDE AND BRV_DNS_SD_LIBRARY)
  set(BRV_COOP_DNS_SD_LIBS ${BRV_DNS_SD_LIBRARY} CACHE INTERNAL "")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/cdisc_dnssd.cpp PROPERTIES
    COMPILE_DEFINITIONS BRV_HAVE_DNS_SD=1 INCLUDE_DIRECTORIES ${BRV_DNS_SD_INCLUDE})
  target_link_libraries(brv_net PUBLIC ${BRV_DNS_SD_LIBRARY})
else()
  set(BRV_COOP_DNS_SD_LIBS "" CACHE INTERNAL "")
endif()
