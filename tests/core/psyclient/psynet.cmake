orbisend_add_test(NAME psynet_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
    LIBS orbisend_core orbisend_test_support
    LABELS tsan)
