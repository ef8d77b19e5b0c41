# Test scripts: the script language with its arguments and the game's item
# words, the region table and GUID text, the script runner with its
# game-state statements, peek and poke files, and live mode.
target_sources(brv_tt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/region.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/game_data.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_game.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live.cpp
)
