# The whole program against a minimal Qt 6 tray program, both started as real processes on a private
# Xvfb display: time from start to the window shown, idle CPU and resident memory.
add_executable(app_minimal_tray ${CMAKE_CURRENT_SOURCE_DIR}/app_minimal_tray.cpp)
orbisend_warnings(app_minimal_tray)
target_link_libraries(app_minimal_tray PRIVATE Qt6::Widgets)
add_executable(app_minimal_tray_curl ${CMAKE_CURRENT_SOURCE_DIR}/app_minimal_tray.cpp)
orbisend_warnings(app_minimal_tray_curl)
target_compile_definitions(app_minimal_tray_curl PRIVATE MINIMAL_WITH_CURL)
target_link_libraries(app_minimal_tray_curl PRIVATE Qt6::Widgets CURL::libcurl)
add_executable(app_minimal_tray_text ${CMAKE_CURRENT_SOURCE_DIR}/app_minimal_tray.cpp)
orbisend_warnings(app_minimal_tray_text)
target_compile_definitions(app_minimal_tray_text PRIVATE MINIMAL_WITH_CURL MINIMAL_WITH_TEXT)
target_link_libraries(app_minimal_tray_text PRIVATE Qt6::Widgets CURL::libcurl)

find_package(PkgConfig REQUIRED)
pkg_check_modules(APP_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# Asking the program's window to close as a window manager does, and finding the tray host.
pkg_check_modules(APP_BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(app_bench ${CMAKE_CURRENT_SOURCE_DIR}/app_bench.cpp)
orbisend_warnings(app_bench)
target_include_directories(app_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(app_bench PRIVATE
    ORBISEND_EXECUTABLE="$<TARGET_FILE:orbisend>"
    ORBISEND_MINIMAL_TRAY="$<TARGET_FILE:app_minimal_tray>"
    ORBISEND_MINIMAL_TRAY_CURL="$<TARGET_FILE:app_minimal_tray_curl>"
    ORBISEND_MINIMAL_TRAY_TEXT="$<TARGET_FILE:app_minimal_tray_text>")
target_link_libraries(app_bench PRIVATE orbisend_core orbisend_test_fakes PkgConfig::APP_BENCH_HTTPLIB PkgConfig::APP_BENCH_XCB)
add_dependencies(app_bench orbisend app_minimal_tray app_minimal_tray_curl app_minimal_tray_text)
