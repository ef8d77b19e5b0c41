# The relay client, the relay server and the LAN search, on 127.0.0.1 only.
brv_add_test(net_relay_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_server_test.cpp LIBS brv_net TIMEOUT 120)
brv_add_test(net_relay_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp LIBS brv_net TIMEOUT 120)

# The client's and the server's threads, teardown from the client's own
# callbacks and hostile input, with the area's sources compiled again under
# ThreadSanitizer and AddressSanitizer.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  foreach(kind IN ITEMS thread address)
    set(t net_relay_client_${kind}_test)
    brv_add_test(${t}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/relay_server_test.cpp
        ${BRV_NET_SOURCES} ${BRV_RELAY_SOURCES}
      LIBS brv_core brv_win coopproto OpenSSL::Crypto
      PREFIX ${kind}.
      TIMEOUT 240)
    brv_area_headers(${t} net)
    brv_target_sanitize(${t} ${kind})
  endforeach()
endif()
brv_add_test(net_relay_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_e2e_test.cpp LIBS brv_net TIMEOUT 120)
