# Cross-building tarnwick for 32-bit ARM Linux (Raspberry Pi OS 32-bit,
# Debian armhf) with Debian's g++-arm-linux-gnueabihf:
#
#   dpkg --add-architecture armhf && apt-get update
#   apt-get install g++-arm-linux-gnueabihf libcurl4-openssl-dev:armhf libssl-dev:armhf qemu-user
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE=Release
#
# Tests run the armhf programs through qemu-arm.
set(TARNWICK_CROSS_TRIPLET arm-linux-gnueabihf)
set(TARNWICK_CROSS_PROCESSOR arm)
set(TARNWICK_QEMU_NAME qemu-arm)
# 64-bit file offsets and inode numbers, as on the 64-bit systems (without
# them stat() can fail on large file systems). GCC notes, on 32-bit ARM,
# each place whose argument passing changed in GCC 7.1; everything here is
# built by one compiler, so they do not apply.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
