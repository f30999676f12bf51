target_sources(orbisend_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/lenient_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/matches.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playerid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/players.cpp
)
