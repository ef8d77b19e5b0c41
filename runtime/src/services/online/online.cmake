# Online ports: registry, command wrapper and rows, network interface, name
# resolution, TLS, friends, reports, notifications, shop, delivery cache,
# network clock, parental control and word filters; the socket service.
target_sources(brv_services PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/net.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ports.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nifm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ssl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/friends.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bcat.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ntc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pctl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bsd.cpp
)
