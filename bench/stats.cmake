# Keeping and summarising the match records of a player with 10,000 matches: what the Progress view and
# `orbisend --stats` read.
add_executable(stats_bench ${CMAKE_CURRENT_SOURCE_DIR}/stats_bench.cpp)
orbisend_warnings(stats_bench)
target_include_directories(stats_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(stats_bench PRIVATE orbisend_core benchmark::benchmark benchmark::benchmark_main)
