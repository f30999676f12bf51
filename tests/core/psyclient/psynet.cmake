# Debian's cpp-httplib is a shared library whose feature macros (from pkg-config) fix its types' layout.
find_package(PkgConfig REQUIRED)
pkg_check_modules(PSYNET_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

orbisend_add_test(NAME psynet_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/psynet_primitives_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/psynet_rpc_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/psynet_session_test.cpp
    LIBS orbisend_core orbisend_test_support orbisend_test_fakes PkgConfig::PSYNET_HTTPLIB
    LABELS tsan)

if(ORBISEND_SANITIZE STREQUAL "thread" AND TARGET psynet_test)
    # The fake's Beast server pulls in Asio's fences, about which GCC warns under ThreadSanitizer.
    target_compile_options(psynet_test PRIVATE -Wno-tsan)
endif()
