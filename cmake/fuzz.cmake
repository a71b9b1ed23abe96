# libFuzzer targets, one per reader, with AddressSanitizer and
# UndefinedBehaviorSanitizer: configure with clang++-14 and -DMERKFIX_FUZZ=ON.
# In this build die throws instead of ending the process (MERKFIX_FUZZING),
# so that a target can run a mode in-process again and again.
if(NOT MERKFIX_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "MERKFIX_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-14")
endif()

set(MERKFIX_FUZZ_SANITIZERS address,undefined)
target_compile_definitions(merkfix_core PUBLIC MERKFIX_FUZZING)
target_compile_options(merkfix_core PRIVATE
  -fsanitize=fuzzer-no-link,${MERKFIX_FUZZ_SANITIZERS} -fno-omit-frame-pointer
  -fno-sanitize-recover=all)
# Whatever links the library needs the sanitizer runtimes.
target_link_options(merkfix_core INTERFACE -fsanitize=${MERKFIX_FUZZ_SANITIZERS})

foreach(target proto refill cli diff)
  add_executable(${target}_fuzz ${CMAKE_SOURCE_DIR}/fuzz/${target}_fuzz.cc)
  target_include_directories(${target}_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_compile_options(${target}_fuzz PRIVATE
    -fsanitize=fuzzer,${MERKFIX_FUZZ_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(${target}_fuzz PRIVATE -fsanitize=fuzzer,${MERKFIX_FUZZ_SANITIZERS})
  target_link_libraries(${target}_fuzz PRIVATE merkfix_core)
endforeach()
