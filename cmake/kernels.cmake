# The hashing kernels: each kernel file gets its own instruction-set flags
# (never the whole build: the compiler may use wide instructions anywhere it
# is allowed to), and the switches that leave kernels out.
set(MERKFIX_SHANI_SOURCE ${CMAKE_SOURCE_DIR}/src/hash/sha256_shani.cc)
set(MERKFIX_AVX512_SOURCE ${CMAKE_SOURCE_DIR}/src/hash/sha256_x16_avx512.cc)
set(MERKFIX_DISPATCH_SOURCE ${CMAKE_SOURCE_DIR}/src/hash/sha256_dispatch.cc)

if(MERKFIX_LIB_SHA_ONLY)
  # Hash with the library alone: to compare outputs and speed with our kernels.
  list(REMOVE_ITEM MERKFIX_SOURCES ${MERKFIX_SHANI_SOURCE} ${MERKFIX_AVX512_SOURCE})
  set_source_files_properties(${MERKFIX_DISPATCH_SOURCE} PROPERTIES
    COMPILE_DEFINITIONS MERKFIX_LIB_SHA_ONLY)
else()
  set_source_files_properties(${MERKFIX_SHANI_SOURCE} PROPERTIES
    COMPILE_OPTIONS "-msha;-msse4.1;-mssse3")
  if(MERKFIX_NO_AVX512)
    list(REMOVE_ITEM MERKFIX_SOURCES ${MERKFIX_AVX512_SOURCE})
    set_source_files_properties(${MERKFIX_DISPATCH_SOURCE} PROPERTIES
      COMPILE_DEFINITIONS MERKFIX_NO_AVX512)
  else()
    set_source_files_properties(${MERKFIX_AVX512_SOURCE} PROPERTIES
      COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl")
  endif()
endif()
