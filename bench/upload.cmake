# Upload runs against local fake services beside curl doing the same transfers, and the peak memory of
# runs of 50 and 500 replays. The fake services need cpp-httplib's own flags (its types' layout
# depends on them).
pkg_check_modules(UPLOAD_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(upload_bench ${CMAKE_CURRENT_SOURCE_DIR}/upload_bench.cpp)
orbisend_warnings(upload_bench)
target_include_directories(upload_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(upload_bench PRIVATE orbisend_core PkgConfig::UPLOAD_BENCH_HTTPLIB CURL::libcurl Threads::Threads)
