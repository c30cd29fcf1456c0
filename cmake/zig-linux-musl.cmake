# Cross-compiles a static vlq for Linux with the Zig compiler and the musl C
# library it ships: `zig c++ -target <arch>-linux-musl`. The binary needs no C
# library on the system it runs on, so it starts on any Linux of its
# processor, old or minimal; the tarball ships it.
#   -DVLQ_LINUX_ARCH=x86_64 (default) or aarch64
#   -DVLQ_ZIG=/path/to/zig  (default: the one npm installs under .tools/zig
#                            in the source folder, as the README says, else
#                            zig on the PATH)
# Archives are made, and the binary stripped, by LLVM's tools (Debian: llvm).
# CMake 3.21 or later (linker launchers).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT VLQ_LINUX_ARCH)
  set(VLQ_LINUX_ARCH x86_64)
endif()
if(NOT VLQ_LINUX_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "VLQ_LINUX_ARCH is x86_64 or aarch64, not ${VLQ_LINUX_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VLQ_LINUX_ARCH})
# Read by CMakeLists.txt: the tarball is this build's package.
set(VLQ_STATIC_LINUX ON)
# The tests load their fault shim into the tool with LD_PRELOAD, which a
# static binary never reads: they are off, and the benchmarks with them. Both
# run on the builds against the system's C library; .ci/run compares this
# build's runs with the native build's, byte for byte. Said once, though
# CMake reads this file more than once.
if(NOT VLQ_TESTS_OFF_SAID)
  message(STATUS "static Linux build: the tests and the benchmarks are off (they run on a build against the system's C library)")
  set(VLQ_TESTS_OFF_SAID ON)
endif()
set(VLQ_BUILD_TESTS OFF)
set(VLQ_BUILD_BENCH OFF)

set(VLQ_ZIG_TARGET ${VLQ_LINUX_ARCH}-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/zig-common.cmake)
# With the hardening's PIE (CMakeLists.txt), a static position-independent
# executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
