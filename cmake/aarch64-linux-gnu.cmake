# Cross-building tarnwick for 64-bit ARM Linux (Raspberry Pi OS 64-bit,
# Debian arm64) with Debian's g++-aarch64-linux-gnu:
#
#   dpkg --add-architecture arm64 && apt-get update
#   apt-get install g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libssl-dev:arm64 qemu-user
#   cmake -S . -B build-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release
#
# Tests run the arm64 programs through qemu-aarch64.
set(TARNWICK_CROSS_TRIPLET aarch64-linux-gnu)
set(TARNWICK_CROSS_PROCESSOR aarch64)
set(TARNWICK_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
