target_sources(orbisend_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/build_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/deadline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lenient_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/matches.cpp
    ${CMAKE_CURRENT_LIST_DIR}/playerid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/players.cpp
    ${CMAKE_CURRENT_LIST_DIR}/psy_sig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/psynet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/psynet_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/psynet_rpc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/request_id.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secret_mask.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ws_connection.cpp
)

if(ORBISEND_SANITIZE STREQUAL "thread")
    # GCC warns (-Wtsan) at every atomic_thread_fence in Asio; the sanitizer still sees Asio's mutexes.
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ws_connection.cpp
        TARGET_DIRECTORY orbisend_core PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()
