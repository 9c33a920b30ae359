# SPDX-License-Identifier: Apache-2.0
# How AArch64 binaries run on this machine: under qemu-user, which takes the
# loader from the cross toolchain's C library. That loader also searches
# /lib/aarch64-linux-gnu first, where libc6:arm64 (pulled in by
# libiniparser1:arm64) is a different build of the C library; the mix hangs
# every fork. LD_LIBRARY_PATH keeps the whole C and C++ runtime on the cross
# toolchain's side; only iniparser comes from multiarch.
set(TARNVALE_AARCH64_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
