# Runtime entry, start-up order, initialisation and shutdown, prepare modes,
# scripted boot presses, host detection.
target_sources(brv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/summary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostdetect.cpp
)

# The entry reaches every area of the runtime, so it is a library of its own
# that only the shared runtime takes in: a test linking brv_core can never
# pull it in, not even through a library template instantiation that one of
# these objects happens to hold (sanitizer builds emit such copies).
add_library(brv_entry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/init.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boot.cpp
)
target_link_libraries(brv_entry PUBLIC brv_core)
