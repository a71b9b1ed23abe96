# The micro-benchmarks of the hashing kernels, of the leaf hashing and of looking keys up, the library one-message baseline and the
# references of refill's and verify's file work (the same reading and writing, no hashing), and
# the timer of the answer to a signal (bench/signal_bench.sh).
if(MERKFIX_BUILD_BENCH)
  find_package(benchmark)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "Google Benchmark is missing: the benchmarks need it (Debian: apt-get "
                        "install libbenchmark-dev). make demo and make install do not.")
  endif()
  add_executable(kernels_bench bench/kernels_bench.cc)
  target_link_libraries(kernels_bench PRIVATE merkfix_core benchmark::benchmark)
  add_executable(leaves_bench bench/leaves_bench.cc)
  target_link_libraries(leaves_bench PRIVATE merkfix_core benchmark::benchmark)
  add_executable(lookup_bench bench/lookup_bench.cc)
  target_link_libraries(lookup_bench PRIVATE merkfix_core benchmark::benchmark)
  add_executable(lib_one_message bench/lib_one_message.cc)
  target_link_libraries(lib_one_message PRIVATE merkfix_core)
  add_executable(io_reference bench/io_reference.cc)
  target_link_libraries(io_reference PRIVATE merkfix_core)
  add_executable(read_reference bench/read_reference.cc)
  target_link_libraries(read_reference PRIVATE merkfix_core)
  add_executable(signal_timer bench/signal_timer.cc)
endif()
