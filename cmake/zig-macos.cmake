# Cross-compiles vlq for macOS on Linux with the Zig compiler, which ships the
# headers and link stubs of macOS's C library: `zig c++ -target <arch>-macos`.
#   -DVLQ_MACOS_ARCH=aarch64 (default) or x86_64
#   -DVLQ_ZIG=/path/to/zig   (default: the one npm installs under .tools/zig
#                             in the source folder, as the README says, else
#                             zig on the PATH)
# Archives are made, and the binary stripped, by LLVM's tools (Debian: llvm),
# which know Mach-O.
# CMake 3.21 or later (linker launchers).
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT VLQ_MACOS_ARCH)
  set(VLQ_MACOS_ARCH aarch64)
endif()
if(VLQ_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR ${VLQ_MACOS_ARCH})
endif()
# The oldest macOS the build declares: calls that came later are not declared.
set(VLQ_MACOS_MIN 11.0)

# No Mach-O binary runs here, and the tests run what they build: they are off
# (on Linux, the portable POSIX build stands in for them; see HACKING.md).
# Said once, though CMake reads this file more than once.
if(NOT VLQ_TESTS_OFF_SAID)
  message(STATUS "macOS cross-build: the tests are off, since no Mach-O binary runs on this system")
  set(VLQ_TESTS_OFF_SAID ON)
endif()
set(VLQ_BUILD_TESTS OFF)

set(VLQ_ZIG_TARGET ${VLQ_MACOS_ARCH}-macos.${VLQ_MACOS_MIN})
include(${CMAKE_CURRENT_LIST_DIR}/zig-common.cmake)
