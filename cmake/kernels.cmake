# The hashing kernels: those of the target processor's family only (by the
# target, not the build machine, so that a cross build takes the right ones),
# each kernel file with its own instruction-set flags (never the whole build:
# the compiler may use those instructions anywhere it is allowed to), and the
# switches that leave kernels out. Any other processor hashes with the library.
set(MERKFIX_X86_SOURCES ${CMAKE_SOURCE_DIR}/src/hash/sha256_cpu_x86.cc
                        ${CMAKE_SOURCE_DIR}/src/hash/sha256_shani.cc
                        ${CMAKE_SOURCE_DIR}/src/hash/sha256_shani_lanes.cc
                        ${CMAKE_SOURCE_DIR}/src/hash/sha256_x16_avx512.cc)
set(MERKFIX_ARM_SOURCES ${CMAKE_SOURCE_DIR}/src/hash/sha256_cpu_arm.cc
                        ${CMAKE_SOURCE_DIR}/src/hash/sha256_armv8.cc)
set(MERKFIX_SHANI_SOURCES ${CMAKE_SOURCE_DIR}/src/hash/sha256_shani.cc
                          ${CMAKE_SOURCE_DIR}/src/hash/sha256_shani_lanes.cc)
set(MERKFIX_AVX512_SOURCE ${CMAKE_SOURCE_DIR}/src/hash/sha256_x16_avx512.cc)
set(MERKFIX_ARMV8_SOURCE ${CMAKE_SOURCE_DIR}/src/hash/sha256_armv8.cc)
set(MERKFIX_DISPATCH_SOURCE ${CMAKE_SOURCE_DIR}/src/hash/sha256_dispatch.cc)

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" MERKFIX_PROCESSOR)
if(MERKFIX_PROCESSOR MATCHES "^(x86_64|amd64)$")
  set(MERKFIX_KERNELS x86)
elseif(MERKFIX_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(MERKFIX_KERNELS arm)
else()
  set(MERKFIX_KERNELS none)
endif()
if(MERKFIX_LIB_SHA_ONLY)
  # Hash with the library alone: to compare outputs and speed with our kernels.
  set(MERKFIX_KERNELS none)
endif()

set(MERKFIX_DISPATCH_DEFINITIONS "MERKFIX_PROCESSOR=\"${CMAKE_SYSTEM_PROCESSOR}\"")
if(MERKFIX_LIB_SHA_ONLY)
  list(APPEND MERKFIX_DISPATCH_DEFINITIONS MERKFIX_LIB_SHA_ONLY)
endif()
if(NOT MERKFIX_KERNELS STREQUAL "x86")
  list(REMOVE_ITEM MERKFIX_SOURCES ${MERKFIX_X86_SOURCES})
endif()
if(NOT MERKFIX_KERNELS STREQUAL "arm")
  list(REMOVE_ITEM MERKFIX_SOURCES ${MERKFIX_ARM_SOURCES})
endif()

if(MERKFIX_KERNELS STREQUAL "x86")
  list(APPEND MERKFIX_DISPATCH_DEFINITIONS MERKFIX_PROCESSOR_KERNELS)
  set_source_files_properties(${MERKFIX_SHANI_SOURCES} PROPERTIES
    COMPILE_OPTIONS "-msha;-msse4.1;-mssse3")
  if(MERKFIX_NO_AVX512)
    list(REMOVE_ITEM MERKFIX_SOURCES ${MERKFIX_AVX512_SOURCE})
    set_source_files_properties(${CMAKE_SOURCE_DIR}/src/hash/sha256_cpu_x86.cc PROPERTIES
      COMPILE_DEFINITIONS MERKFIX_NO_AVX512)
  else()
    set_source_files_properties(${MERKFIX_AVX512_SOURCE} PROPERTIES
      COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl")
  endif()
elseif(MERKFIX_KERNELS STREQUAL "arm")
  list(APPEND MERKFIX_DISPATCH_DEFINITIONS MERKFIX_PROCESSOR_KERNELS)
  set_source_files_properties(${MERKFIX_ARMV8_SOURCE} PROPERTIES
    COMPILE_OPTIONS "-march=armv8-a+crypto")
endif()
set_source_files_properties(${MERKFIX_DISPATCH_SOURCE} PROPERTIES
  COMPILE_DEFINITIONS "${MERKFIX_DISPATCH_DEFINITIONS}")
message(STATUS "merkfix: SHA-256 kernels for ${CMAKE_SYSTEM_PROCESSOR}: ${MERKFIX_KERNELS}")
