# Shared part of the Linux cross-build toolchains (aarch64-linux-gnu.cmake,
# arm-linux-gnueabihf.cmake): Debian's cross compilers, the target's
# multiarch libraries (dpkg --add-architecture, then the :arm64 or :armhf
# development packages) and qemu-user to run what was built.
#
# Expects TARNWICK_CROSS_TRIPLET (aarch64-linux-gnu) and
# TARNWICK_CROSS_PROCESSOR (aarch64), and the qemu program's name in
# TARNWICK_QEMU_NAME (qemu-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TARNWICK_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${TARNWICK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARNWICK_CROSS_TRIPLET})

# The target's libraries live beside the build machine's ones, under
# /usr/lib/<triplet>; pkg-config must read only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TARNWICK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The multiarch runtime libraries let qemu-user run the programs without a
# separate root; the tests run through it.
find_program(TARNWICK_QEMU NAMES ${TARNWICK_QEMU_NAME} ${TARNWICK_QEMU_NAME}-static)
if(TARNWICK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_QEMU})
endif()
