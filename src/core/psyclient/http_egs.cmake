target_sources(orbisend_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/curl_library.cpp
    ${CMAKE_CURRENT_LIST_DIR}/curl_library.h
    ${CMAKE_CURRENT_LIST_DIR}/egs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/egs.h
    ${CMAKE_CURRENT_LIST_DIR}/egs_json.h
    ${CMAKE_CURRENT_LIST_DIR}/egs_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/egs_records.h
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_client.h
    ${CMAKE_CURRENT_LIST_DIR}/trust_store.cpp
    ${CMAKE_CURRENT_LIST_DIR}/trust_store.h)
