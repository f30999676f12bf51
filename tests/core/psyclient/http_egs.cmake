orbisend_add_test(NAME egs_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/egs_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
    LIBS orbisend_core orbisend_test_support orbisend_test_fakes
    LABELS tsan)
