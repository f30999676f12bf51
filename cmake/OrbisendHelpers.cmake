# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(orbisend_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        # GCC 12 reports impossible overlaps in std::string concatenation at -O2/-O3 (GCC bug 105651);
        # the warning points into libstdc++, never at our code.
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(ORBISEND_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# orbisend_add_test(NAME n SOURCES a.cpp ... [LIBS l ...] [LABELS tsan ...] [TIMEOUT seconds])
# One executable per subsystem; every test case becomes a CTest test. With TIMEOUT, CTest ends a case
# that runs longer than that.
function(orbisend_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(ORBISEND_TSAN_ONLY AND NOT "tsan" IN_LIST T_LABELS)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    orbisend_warnings(${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${T_NAME} PRIVATE ORBISEND_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    include(GoogleTest)
    # Only properties with a value: the discovery script drops empty ones, which shifts the pairs.
    set(properties)
    if(T_LABELS)
        list(APPEND properties LABELS "${T_LABELS}")
    endif()
    if(T_TIMEOUT)
        list(APPEND properties TIMEOUT ${T_TIMEOUT})
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
