# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), whose own folder /usr/aarch64-linux-gnu holds the
# C and C++ runtime, and the arm64 libraries unpacked by
# tools/arm64_sysroot.sh (OpenSSL, GoogleTest) in MERKFIX_ARM64_SYSROOT.
# The tests run under qemu-user: the test binary through the emulator named
# here, the processes it starts through the kernel's binfmt_misc entry for
# aarch64. Both take the sysroot as their root (-L here, QEMU_LD_PREFIX set
# by make test-arm64 for the processes), where tools/arm64_sysroot.sh links
# the ARM runtime in as lib: an installed tool, without a run path, finds its
# libraries there as on an arm64 machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT MERKFIX_ARM64_SYSROOT)
  set(MERKFIX_ARM64_SYSROOT "$ENV{MERKFIX_ARM64_SYSROOT}")
endif()
if(NOT MERKFIX_ARM64_SYSROOT)
  get_filename_component(MERKFIX_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot"
                         ABSOLUTE)
endif()
set(MERKFIX_ARM64_RUNTIME /usr/aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH ${MERKFIX_ARM64_SYSROOT} ${MERKFIX_ARM64_RUNTIME})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The library's configuration header sits in the multiarch include folder.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${MERKFIX_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")

find_program(MERKFIX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(MERKFIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MERKFIX_QEMU_AARCH64} -L ${MERKFIX_ARM64_SYSROOT})
endif()
