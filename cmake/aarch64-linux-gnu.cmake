# SPDX-License-Identifier: Apache-2.0
# Cross build for the AArch64 board with Debian's g++-aarch64-linux-gnu and
# the arm64 multiarch libraries (libiniparser-dev:arm64, libgtest-dev:arm64,
# libgmock-dev:arm64):
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Tests run under qemu-user (cmake/Aarch64Emulator.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: find_library and find_package look in /usr/lib/aarch64-linux-gnu
# instead of the host's /usr/lib/x86_64-linux-gnu; headers are shared.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

include(${CMAKE_CURRENT_LIST_DIR}/Aarch64Emulator.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNVALE_AARCH64_EMULATOR})
