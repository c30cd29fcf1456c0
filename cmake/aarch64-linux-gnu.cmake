# Cross-compiles vlq for arm64 Linux (Debian: g++-aarch64-linux-gnu); tests run
# under qemu-user (Debian: qemu-user-static).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(VLQ_TARGET_ROOT /usr/aarch64-linux-gnu CACHE PATH "The target system's libraries and loader")
set(CMAKE_FIND_ROOT_PATH ${VLQ_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config would otherwise offer the host's libraries, which do not link.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:${VLQ_TARGET_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The static build: LD_PRELOAD set for a test's run of the tool then reaches
# the arm64 program's loader, not the emulator's own.
find_program(VLQ_QEMU NAMES qemu-aarch64-static)
if(VLQ_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VLQ_QEMU} -L ${VLQ_TARGET_ROOT})
endif()
