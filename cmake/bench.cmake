# The micro-benchmarks of the hashing kernels, the single-message limit and the
# floors of refill's and verify's file work.
if(MERKFIX_BUILD_BENCH)
  find_package(benchmark)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "Google Benchmark is missing: the benchmarks need it (Debian: apt-get "
                        "install libbenchmark-dev). make demo and make install do not.")
  endif()
  add_executable(kernels_bench bench/kernels_bench.cc)
  target_link_libraries(kernels_bench PRIVATE merkfix_core benchmark::benchmark)
  add_executable(single_limit bench/single_limit.cc)
  target_link_libraries(single_limit PRIVATE merkfix_core)
  add_executable(io_floor bench/io_floor.cc)
  target_link_libraries(io_floor PRIVATE merkfix_core)
  add_executable(read_floor bench/read_floor.cc)
  target_link_libraries(read_floor PRIVATE merkfix_core)
endif()
