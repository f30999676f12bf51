# The game supervisor: the CPU cost of one process observation against a bare /proc scan, the rate of the
# log analysis, and the CPU the supervisor uses between two observations.
add_executable(manager_bench ${CMAKE_CURRENT_SOURCE_DIR}/manager_bench.cpp)
orbisend_warnings(manager_bench)
target_link_libraries(manager_bench PRIVATE orbisend_core benchmark::benchmark benchmark::benchmark_main)
