# The micro-benchmarks of the hashing kernels and the single-message limit.
if(MERKFIX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(kernels_bench bench/kernels_bench.cc)
  target_link_libraries(kernels_bench PRIVATE merkfix_core benchmark::benchmark)
  add_executable(single_limit bench/single_limit.cc)
  target_link_libraries(single_limit PRIVATE merkfix_core)
endif()
